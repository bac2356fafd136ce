// Starts the page: the version, the window's colour, the keys that act on the
// whole page, and last the folder watcher, whose announcements fill the list.
(function () {
  'use strict';

  var page = window.InkoraPage;

  var version = typeof window.__INKORA_APP_VERSION__ === 'string' ? window.__INKORA_APP_VERSION__ : 'unknown';
  document.getElementById('app-version').textContent = 'Version ' + version;

  // Escape closes what is in front: the settings, a confirmation, the banner.
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    if (page.settings.isOpen()) page.settings.close();
    else if (!page.documents.cancelConfirmation()) page.windowState.hideBanner();
    event.preventDefault();
  });

  page.windowState.applyThemeBackground();
  page.bridge.log('Page ready, version ' + version);
  page.bridge.post('startFileWatcher', '');
})();
