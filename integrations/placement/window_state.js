// Window placement's page namespace.
(function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  Object.defineProperty(shell, 'windowState', {
    value: window.__SHELL_INTERNALS__.commands('window-state', ['filename', 'restore_state', 'save_window_state']),
  });
})();
