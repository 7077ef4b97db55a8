// Replaces the page's Web Notification API: notifications are shown by the desktop shell.
(function () {
  'use strict';

  function invoke(cmd, args) {
    return window.__SHELL_INTERNALS__.invoke(cmd, args);
  }

  let permission = 'default';

  class Notification {
    constructor(title, options) {
      const shown = options ?? {};
      shown.title = title;
      Object.freeze(shown);
      // Shown whatever the permission says; the outcome is not reported back.
      invoke('plugin:notification|notify', { options: shown });
    }

    static get permission() {
      return permission;
    }

    static set permission(value) {
      throw new Error('Readonly property');
    }

    static async requestPermission() {
      const answer = await invoke('plugin:notification|request_permission', {});
      permission = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
      return answer;
    }
  }

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    enumerable: false,
    configurable: true,
  });

  const shell = window.__SHELL__;
  if (shell && !shell.notification) {
    Object.defineProperty(shell, 'notification', {
      value: window.__SHELL_INTERNALS__.commands('notification', [
        'batch', 'cancel', 'check_permissions', 'create_channel', 'delete_channel', 'get_active', 'get_pending',
        'is_permission_granted', 'list_channels', 'notify', 'permission_state', 'register_action_types',
        'register_listener', 'remove_active', 'request_permission', 'show',
      ]),
    });
  }

  // Settled without asking the host: a page must request permission before it reads "granted".
  permission = permission === 'granted' ? 'granted' : 'denied';
})();
