// The application's window and alert services, as the page uses them:
// a modal alert, the banner layout of the window, and the theme's background.
(function () {
  'use strict';

  function post(name, body) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers[name]) return false;
    handlers[name].postMessage(body);
    return true;
  }

  // "rgb(250, 251, 252)" -> "#FAFBFC"; null for anything else.
  function hexColour(css) {
    var m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\)$/.exec(css || '');
    if (!m || (m[4] !== undefined && Number(m[4]) === 0)) return null;
    return '#' + [m[1], m[2], m[3]].map(function (c) {
      return ('0' + Number(c).toString(16)).slice(-2);
    }).join('').toUpperCase();
  }

  function showBanner(text) {
    var banner = document.getElementById('banner');
    if (!banner) return;
    document.getElementById('banner-text').textContent = text;
    if (banner.hidden) {
      banner.hidden = false;
      post('resizeWindow', 'home-with-banner');
    }
  }

  function hideBanner() {
    var banner = document.getElementById('banner');
    if (!banner || banner.hidden) return;
    banner.hidden = true;
    post('resizeWindow', 'home');
  }

  window.inkoraWindow = {
    // A modal alert of the application; false when the page runs without it.
    alert: function (title, message) {
      return post('showAlert', JSON.stringify({ title: String(title), message: String(message) }));
    },
    showBanner: showBanner,
    hideBanner: hideBanner,
    // The window takes the page's own background, so no other colour shows around it.
    applyThemeBackground: function () {
      var colour = hexColour(window.getComputedStyle(document.body).backgroundColor);
      if (colour) post('setWindowBackground', colour);
    }
  };

  document.addEventListener('DOMContentLoaded', function () {
    var dismiss = document.getElementById('banner-dismiss');
    if (dismiss) dismiss.addEventListener('click', hideBanner);
  });
})();
