// Sends window.open calls for external links to the system's handlers and app-relative paths to
// child windows of the shell; everything else goes to the page's own window.open.
(function () {
  'use strict';

  var EXTERNAL = /^(@EXTERNAL_SCHEMES@):/i;
  var pageOpen = window.open;
  var apply = Reflect.apply;

  function send(command, args) {
    // Not awaited: window.open has already answered. A synchronous throw counts as a rejection.
    new Promise(function (resolve) {
      resolve(window.__SHELL__.core.invoke(command, args));
    }).catch(function (error) {
      console.error('Vorla desktop open failed:', error);
    });
  }

  window.open = function open(url) {
    var text = url === null || url === undefined ? '' : String(url);
    var shell = window.__SHELL__;
    if (shell && shell.core) {
      if (EXTERNAL.test(text)) {
        send('open_external', { url: text });
        return null;
      }
      if (text.charAt(0) === '/' && text.charAt(1) !== '/') {
        send('open_child_window', { path: text });
        return null;
      }
    }
    return pageOpen ? apply(pageOpen, window, arguments) : null;
  };
})();
