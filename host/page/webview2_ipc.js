// The page-call transport of the WebView2 build: __VORLA_IPC__(key, body, resolve, reject) over
// chrome.webview, and __VORLA_EVENTS__(deliver), which takes the bridge's event delivery function.
// Installed first in every frame. The host attributes a call to the document that the engine says
// sent it; nothing posted here names a document or an origin. The host posts events only to the
// document that registered the listener, and the engine drops a post once that document has gone.
(function () {
  'use strict';
  // A page's window.open opens nothing in this shell (the host handles every new-window request
  // itself), yet the engine would hand back a window object for it: null, as on Linux, in every frame.
  const open = window.open;
  if (typeof open === 'function') {
    const apply = Reflect.apply;
    window.open = function open_() {
      apply(open, window, arguments);
      return null;
    };
  }

  const webview = window.chrome && window.chrome.webview;
  if (!webview || Object.prototype.hasOwnProperty.call(window, '__VORLA_IPC__')) return;
  // The host hears the top document and first-level frames only: deeper frames get no transport
  // rather than calls that would never be answered.
  if (window !== window.top && window.parent !== window.top) return;

  // Taken now: page scripts run later and may replace any of these.
  const postMessage = webview.postMessage.bind(webview);
  const parse = JSON.parse;
  const pending = new Map();
  const take = Map.prototype.get;
  const forget = Map.prototype.delete;
  const keep = Map.prototype.set;
  // Ids start at a random point: a late post of the previous document of the same origin can be
  // answered into this one, and must not match a call of this one.
  const start = new Uint32Array(2);
  crypto.getRandomValues(start);
  let next = start[0] * 0x100000 + (start[1] & 0xfffff);  // below 2^52: room to count up
  // As much key and body as a call may carry here (the host's MAX_CALL_LENGTH); the host reads
  // any such call and answers it, refused when over its own limit.
  const MAX_CALL_LENGTH = 2 * 1024 * 1024;
  // The engine reports a sender's URL only. A sandboxed document keeps an admitted URL but has an
  // opaque origin; taken before any page script runs, and it can only make a call less admitted.
  const opaqueOrigin = self.origin === 'null';
  let deliver = null;

  webview.addEventListener('message', (event) => {
    const reply = event.data;
    if (reply === null || typeof reply !== 'object') return;
    if (typeof reply.handler === 'number') {
      if (deliver !== null) deliver(reply.handler, reply.event);
      return;
    }
    if (typeof reply.id !== 'number') return;
    const call = take.call(pending, reply.id);
    if (!call) return;
    forget.call(pending, reply.id);
    let value;
    try {
      value = parse(reply.json);
    } catch (e) {
      call.reject('malformed reply from the host');
      return;
    }
    (reply.ok === true ? call.resolve : call.reject)(value);
  });

  function invoke(key, body, resolve, reject) {
    if (typeof key !== 'string' || typeof body !== 'string' || typeof resolve !== 'function' ||
        typeof reject !== 'function') {
      throw new TypeError('__VORLA_IPC__(key, body, resolve, reject) expects two strings and two functions');
    }
    if (key.length + body.length > MAX_CALL_LENGTH) throw new RangeError('page call too large');
    const id = next++;
    keep.call(pending, id, { __proto__: null, resolve, reject });
    postMessage({ __proto__: null, id, key, body, opaqueOrigin });
  }

  // The first function wins: the bridge, which runs before any page script.
  function registerEvents(fn) {
    if (deliver === null && typeof fn === 'function') deliver = fn;
  }

  // Neither writable nor configurable: no page script can replace them before the bridge takes them.
  Object.defineProperty(window, '__VORLA_IPC__', { value: invoke });
  Object.defineProperty(window, '__VORLA_EVENTS__', { value: registerEvents });
})();
