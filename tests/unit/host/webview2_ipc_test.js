// The WebView2 build's page transport (host/page/webview2_ipc.js) under node, with a stand-in for
// chrome.webview that records posts and delivers the host's replies; the host's bridge runs on top
// of it, wrapped for the top document as the WebView2 layer wraps it.
// Usage: node webview2_ipc_test.js <webview2_ipc.js> <bridge.js>
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const [ipcSource, bridgeSource] = process.argv.slice(2).map((file) => fs.readFileSync(file, 'utf8'));
const KEY = 'k3y';
const bridge = bridgeSource.replace('@VORLA_INVOKE_KEY@', KEY);
// As host/webview2/page_routing.cpp's top_document_only() wraps it.
const topOnly = (script) => 'if (window === window.top) {\n' + script + '\n}\n';

// depth: 0 the top document, 1 a frame of it, 2 a frame inside that.
function page({ withWebview = true, depth = 0, opaque = false } = {}) {
  const posted = [];
  const opened = [];
  const listeners = [];
  const context = { JSON, Map, Promise, Object, Array, Uint8Array, Uint32Array, ArrayBuffer, TypeError, RangeError,
    Reflect,
    crypto: { getRandomValues: (a) => a.fill(7) } };
  context.window = context;
  context.self = context;
  context.origin = opaque ? 'null' : 'https://app.vorla.com';
  const top = depth === 0 ? context : {};
  Object.defineProperty(context, 'top', { value: top });
  context.parent = depth === 0 ? context : depth === 1 ? top : {};
  // The engine's window.open: with the host handling the request, a window object nonetheless.
  context.open = (...args) => { opened.push(args); return {}; };
  if (withWebview) {
    context.chrome = { webview: {
      postMessage(message) { posted.push(structuredClone(message)); },
      addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
    } };
  }
  vm.createContext(context);
  vm.runInContext(ipcSource, context);
  vm.runInContext(topOnly(bridge), context);
  const reply = (data) => listeners.forEach((listener) => listener({ data }));
  return { context, posted, reply, opened };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// Runs `check` while a page script has replaced built-ins, which the pages share with this test.
async function replacingBuiltIns(context, script, check) {
  const saved = { get: Map.prototype.get, parse: JSON.parse };
  try {
    vm.runInContext(script, context);
    await check();
  } finally {
    Map.prototype.get = saved.get;
    JSON.parse = saved.parse;
  }
}

async function main() {
  {
    const { context, posted, reply } = page();
    assert.equal(typeof context.__VORLA_IPC__, 'function');
    vm.runInContext('__VORLA_IPC__ = null; delete window.__VORLA_IPC__;', context);  // neither writable nor configurable
    assert.equal(typeof context.__VORLA_IPC__, 'function');

    const outcomes = [];
    const call = (args) => context.__SHELL__.core.invoke('plugin:window|title', args)
      .then((v) => outcomes.push(['resolved', v]), (e) => outcomes.push(['rejected', e]));
    const calls = [call({ a: 1 }), call(), call(), call()];
    assert.equal(posted.length, 4);
    const ids = posted.map((p) => p.id);
    assert.equal(new Set(ids).size, 4);
    const body = JSON.parse(posted[0].body);
    assert.deepEqual(body, { cmd: 'plugin:window|title', args: { a: 1 } });
    assert.equal(posted[0].key, KEY);
    assert.deepEqual(Object.keys(posted[0]).sort(), ['body', 'id', 'key', 'opaqueOrigin']);
    assert.equal(posted[0].opaqueOrigin, false);

    reply({ id: 999, ok: true, json: '"stray"' });  // no such call
    reply('not an object');
    reply({ id: ids[0], ok: true, json: '{"title":"Vorla"}' });
    reply({ id: ids[0], ok: true, json: '"twice"' });  // already settled
    reply({ id: ids[1], ok: false, json: '"Command plugin:window|title not allowed by ACL"' });
    reply({ id: ids[2], ok: true, json: '{broken' });
    reply({ id: ids[3], ok: 'yes', json: '"only true resolves"' });
    await Promise.all(calls);
    assert.deepEqual(outcomes, [
      ['resolved', { title: 'Vorla' }],
      ['rejected', 'Command plugin:window|title not allowed by ACL'],
      ['rejected', 'malformed reply from the host'],
      ['rejected', 'only true resolves'],
    ]);
    assert.throws(() => context.__VORLA_IPC__(KEY, 1, () => {}, () => {}), TypeError);
  }
  {
    // Page scripts that replace the built-ins afterwards change nothing of the transport.
    const { context, posted, reply } = page();
    await replacingBuiltIns(context, 'Map.prototype.get = () => undefined; JSON.parse = () => "forged";', async () => {
      let value;
      context.__VORLA_IPC__(KEY, '{"cmd":"x"}', (v) => { value = v; }, () => {});
      reply({ id: posted[0].id, ok: true, json: '[1,2]' });
      await settle();
      assert.deepEqual(value, [1, 2]);
    });
  }
  {
    // Events reach the bridge's own listeners through the function it registered first; page
    // scripts can neither register another nor intercept them through replaced built-ins.
    const { context, posted, reply } = page();
    const heard = [];
    context.heard = heard;
    const listening = vm.runInContext('__SHELL__.event.listen("test://x", (m) => heard.push(m.payload))', context);
    reply({ id: posted[0].id, ok: true, json: '1' });
    await listening;
    const handler = JSON.parse(posted[0].body).args.handler;
    vm.runInContext('__VORLA_EVENTS__(() => { throw new Error("not the bridge"); });', context);
    await replacingBuiltIns(context, 'Map.prototype.get = () => () => { throw new Error("replaced"); };', () => {
      reply({ handler, event: { event: 'test://x', id: 1, payload: 'token' } });
      reply({ handler: handler + 1, event: { event: 'test://x', id: 1, payload: 'stray' } });
    });
    assert.deepEqual(heard, ['token']);

    // A call too large for the transport is refused in the page, before anything is posted.
    const sent = posted.length;
    assert.throws(() => context.__VORLA_IPC__(KEY, 'a'.repeat(2 * 1024 * 1024), () => {}, () => {}), RangeError);
    assert.equal(posted.length, sent);
  }
  {
    // A sandboxed document says so in every call, whatever its scripts do to `origin` later.
    const { context, posted } = page({ opaque: true });
    vm.runInContext('window.origin = "https://app.vorla.com";', context);
    context.__SHELL__.core.invoke('plugin:app|version');
    assert.equal(posted[0].opaqueOrigin, true);
  }
  {
    // A frame gets the transport but not the bridge; a frame inside a frame, which the host does
    // not hear, gets no transport; a page without chrome.webview gets neither.
    const frame = page({ depth: 1 });
    assert.equal(typeof frame.context.__VORLA_IPC__, 'function');
    assert.equal(frame.context.__SHELL__, undefined);
    const nested = page({ depth: 2 });
    assert.equal(nested.context.__VORLA_IPC__, undefined);
    const plain = page({ withWebview: false });
    assert.equal(plain.context.__VORLA_IPC__, undefined);
    assert.equal(plain.context.__SHELL__, undefined);
  }
  {
    // window.open still asks the engine (the host decides), and answers null in every document.
    for (const options of [{}, { depth: 1 }, { depth: 2 }, { withWebview: false }]) {
      const { context, opened } = page(options);
      assert.equal(vm.runInContext('window.open("https://elsewhere.example/", "_blank")', context), null);
      assert.deepEqual(opened, [['https://elsewhere.example/', '_blank']], JSON.stringify(options));
    }
  }
  console.log('webview2_ipc_test: passed');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
