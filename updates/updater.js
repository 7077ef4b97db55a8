// The update service's page namespace. The access table grants pages none of these commands.
(function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  Object.defineProperty(shell, 'updater', {
    value: window.__SHELL_INTERNALS__.commands('updater', ['check', 'download', 'install', 'download_and_install']),
  });
})();
