// The deep-link integration's page namespace.
(function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  Object.defineProperty(shell, 'deepLink', {
    value: window.__SHELL_INTERNALS__.commands('deep-link', ['get_current', 'is_registered', 'register', 'unregister']),
  });
})();
