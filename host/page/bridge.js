// The page interface of the window host: `__SHELL__` and `__SHELL_INTERNALS__`.
// Installed first in the top-level document of every page. Every function below that reaches the
// native side goes through invoke(), so the access table decides it.
(function () {
  'use strict';
  const post = window.__VORLA_IPC__;
  const registerEvents = window.__VORLA_EVENTS__;
  if (typeof post !== 'function' || window.__SHELL__) return;

  const KEY = '@VORLA_INVOKE_KEY@';
  // Page scripts run after this one and may replace globals or add to Object.prototype: the call
  // goes only into an object without a prototype, through the JSON.stringify of this moment. The
  // key travels beside it, so the host can check it before reading anything the page wrote.
  const stringify = JSON.stringify;

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const call = { __proto__: null, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        call.bytes = Array.from(view);
      } else {
        call.args = args;
      }
      post(KEY, stringify(call), resolve, reject);
    });
  }

  // Event handlers by the id the native side knows them under. Page scripts may replace Map's
  // methods later: the bridge uses the ones of this moment.
  const handlers = new Map();
  const apply = Reflect.apply;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  function newHandlerId() {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return words[0] * 0x200000 + (words[1] & 0x1fffff);  // a safe integer
  }
  function deliverEvent(handler, message) {
    const callback = apply(mapGet, handlers, [handler]);
    if (callback) apply(callback, undefined, [message]);
  }
  // Events for this document come only through this function.
  if (typeof registerEvents === 'function') registerEvents(deliverEvent);

  async function listen(event, callback, options = {}) {
    const handler = newHandlerId();
    apply(mapSet, handlers, [handler, callback]);
    const id = await invoke('plugin:event|listen', { event, target: options.target ?? null, handler });
    return () => {
      apply(mapDelete, handlers, [handler]);
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }
  async function once(event, callback, options) {
    const unlisten = await listen(event, (message) => { unlisten(); callback(message); }, options);
    return unlisten;
  }
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload: payload ?? null });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });

  // A namespace whose functions each issue one command of `group`; names become camelCase.
  function commands(group, names) {
    const namespace = {};
    for (const name of names) {
      const camel = name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
      namespace[camel] = (args = {}) => invoke(`plugin:${group}|${name}`, args);
    }
    return Object.freeze(namespace);
  }

  class LogicalSize { constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; } }
  class PhysicalSize { constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; } }
  class LogicalPosition { constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; } }
  class PhysicalPosition { constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; } }

  const windowCommands = [
    'activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows',
    'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable',
    'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized',
    'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible', 'monitor_from_point',
    'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier',
    'start_dragging', 'theme', 'title',
  ];

  // Integrations' page scripts add their namespaces to __SHELL__ with `commands`.
  const internals = Object.freeze({ invoke, deliverEvent, commands });
  const shell = {
    core: Object.freeze({ invoke }),
    app: commands('app', ['bundle_type', 'host_version', 'identifier', 'name', 'register_listener',
      'remove_listener', 'supports_multiple_windows', 'version']),
    dpi: Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition }),
    event: Object.freeze({ listen, once, emit, emitTo }),
    image: commands('image', ['from_bytes', 'from_path', 'new', 'rgba', 'size']),
    menu: commands('menu', ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled',
      'items', 'new', 'popup', 'prepend', 'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu',
      'set_as_window_menu', 'set_checked', 'set_enabled', 'set_icon', 'set_text', 'text']),
    mocks: Object.freeze({}),
    path: commands('path', ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize',
      'resolve', 'resolve_directory']),
    tray: commands('tray', ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_menu', 'set_title',
      'set_tooltip', 'set_visible']),
    webview: commands('webview', ['get_all_webviews', 'internal_toggle_devtools', 'webview_position',
      'webview_size']),
    webviewWindow: commands('window', windowCommands),
    window: commands('window', windowCommands),
  };

  const constant = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, '__SHELL_INTERNALS__', constant(internals));
  Object.defineProperty(window, '__SHELL__', constant(shell));
})();
