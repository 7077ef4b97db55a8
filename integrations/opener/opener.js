// The link opener's page namespace.
(function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  Object.defineProperty(shell, 'opener', {
    value: window.__SHELL_INTERNALS__.commands('opener', ['open_url', 'reveal_item_in_dir']),
  });
})();
