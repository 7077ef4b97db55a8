// Links that would open a new browser tab go to the system's default handler instead of a
// second web view. Listens on the window, after the page's own handlers have had their say.
(function () {
  'use strict';

  var PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var name = path[i].nodeName;
      if (typeof name === 'string' && name.toUpperCase() === 'A') return path[i];
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (PROTOCOLS.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.__SHELL_INTERNALS__.invoke('plugin:opener|open_url', { url: url.href });
  });
})();
