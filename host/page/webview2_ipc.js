// The page-call transport of the WebView2 build: __VORLA_IPC__(key, body, resolve, reject) over
// chrome.webview. Installed first in every frame. The host attributes a call to the document that
// the engine says sent it; nothing posted here names a document or an origin.
(function () {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview || Object.prototype.hasOwnProperty.call(window, '__VORLA_IPC__')) return;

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

  webview.addEventListener('message', (event) => {
    const reply = event.data;
    if (reply === null || typeof reply !== 'object' || typeof reply.id !== 'number') return;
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
    const id = next++;
    keep.call(pending, id, { __proto__: null, resolve, reject });
    postMessage({ __proto__: null, id, key, body });
  }

  // Neither writable nor configurable: no page script can replace it before the bridge takes it.
  Object.defineProperty(window, '__VORLA_IPC__', { value: invoke });
})();
