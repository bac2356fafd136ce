// The window around the page: the banner, and with it the window's banner
// layout; the theme's background colour; bringing the window forward; alerts.
(function () {
  'use strict';

  var bridge = InkoraPage.bridge;
  var banner = document.getElementById('banner');
  var bannerText = document.getElementById('banner-text');
  var bannerAction = document.getElementById('banner-action');
  var bannerDismiss = document.getElementById('banner-dismiss');
  var shown = null;  // the banner showing: { key, text, actionLabel, onAction }

  // One banner at a time; a later one takes the place of the one before.
  // `key` names what it is about, so that only that news can take it away.
  function showBanner(spec) {
    shown = spec;
    bannerText.textContent = spec.text;
    bannerAction.hidden = !spec.actionLabel;
    bannerAction.textContent = spec.actionLabel || '';
    if (banner.hidden) {
      banner.hidden = false;
      bridge.post('resizeWindow', 'home-with-banner');
    }
    bridge.log('Banner: ' + spec.text);
  }

  // Hides the banner; with a key, only a banner about that.
  function hideBanner(key) {
    if (!shown || (key !== undefined && shown.key !== key)) return;
    var hadFocus = banner.contains(document.activeElement);
    shown = null;
    banner.hidden = true;
    bridge.post('resizeWindow', 'home');
    if (hadFocus) document.getElementById('documents-title').focus();
    bridge.log('Banner hidden');
  }

  bannerDismiss.addEventListener('click', function () { hideBanner(); });
  bannerAction.addEventListener('click', function () {
    var spec = shown;
    hideBanner();
    if (spec && spec.onAction) spec.onAction();
  });

  // "rgb(250, 251, 252)" -> "#FAFBFC"; null for a transparent or unknown colour.
  function hexColour(css) {
    var m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\)$/.exec(css || '');
    if (!m || (m[4] !== undefined && Number(m[4]) === 0)) return null;
    return '#' + [m[1], m[2], m[3]].map(function (c) {
      return ('0' + Number(c).toString(16)).slice(-2);
    }).join('').toUpperCase();
  }

  // The window takes the page's background, so nothing else shows around it.
  function applyThemeBackground() {
    var colour = hexColour(window.getComputedStyle(document.body).backgroundColor);
    if (colour) bridge.post('setWindowBackground', colour);
  }

  if (window.matchMedia) {
    var dark = window.matchMedia('(prefers-color-scheme: dark)');
    if (dark.addEventListener) dark.addEventListener('change', applyThemeBackground);
  }

  InkoraPage.windowState = {
    showBanner: showBanner,
    hideBanner: hideBanner,
    applyThemeBackground: applyThemeBackground,
    bringForward: function () { return bridge.post('bringToFront', ''); },
    // A modal alert of the application, for news the user must act on.
    alert: function (title, message) {
      return bridge.post('showAlert', JSON.stringify({ title: String(title), message: String(message) }));
    }
  };
})();
