// Opening what lies outside the page: every link goes to the desktop through
// "openBrowser", so the page's own view never navigates away. A deep link
// ("inkora:") is answered with whether the desktop could open it.
(function () {
  'use strict';

  var inkora = window.inkora;
  // What to do with the answer to the deep link under way. One at a time: an
  // answer does not say which link it belongs to.
  var waiting = null;

  function openURL(url) { return inkora.post('openBrowser', String(url)); }

  // Opens the deep link, or the web address (when there is one) if the desktop
  // could not; `done` then learns whether the deep link opened. Returns
  // 'started', 'busy' while another deep link is under way, or 'unavailable'
  // when the desktop opens nothing for the page.
  function openDeeplink(deeplink, webAddress, done) {
    if (waiting) return 'busy';
    if (!openURL(deeplink)) return 'unavailable';
    waiting = function (opened) {
      if (!opened && webAddress) openURL(webAddress);
      done(opened);
    };
    return 'started';
  }

  inkora._onDeeplinkResult = function (opened) {
    inkora.post('log', 'deep link ' + (opened === true ? 'opened' : 'not opened'));
    var answer = waiting;
    waiting = null;
    if (answer) answer(opened === true);
  };

  function openLink(event) {
    var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link || link.getAttribute('href').charAt(0) === '#') return;
    event.preventDefault();
    openURL(link.href);
  }

  document.addEventListener('click', openLink);
  document.addEventListener('auxclick', openLink);

  inkora.openURL = openURL;
  inkora.openDeeplink = openDeeplink;
})();
