// The tests' hand on the real page, loaded after the page's own scripts. The
// test sends it commands as inkoraprinter://e2e/VERB?n=N&... links (a later
// start of the application hands them to handleCallback); every other link
// goes on to the page. Each command is answered with the log line
// "e2e answer N ok PAYLOAD" or "e2e answer N failed REASON". It acts as a user
// would: it clicks only what is shown and enabled, and reads back only what
// the page shows.
(function () {
  'use strict';

  function log(text) { window.webkit.messageHandlers.log.postMessage(String(text)); }

  document.addEventListener('securitypolicyviolation', function (event) {
    log('e2e csp violation ' + event.violatedDirective + ' ' + event.blockedURI);
  });

  function shown(element) {
    return !!element && element.getClientRects().length > 0 && !element.closest('[inert]');
  }

  function text(element) { return element ? element.textContent.replace(/\s+/g, ' ').trim() : null; }

  // The row of the document with that path, or the whole page.
  function scope(params) {
    if (!params.has('row')) return document;
    return Array.prototype.find.call(document.querySelectorAll('#document-list > li'), function (row) {
      return row.dataset.path === params.get('row');
    }) || null;
  }

  function target(params) {
    var within = scope(params);
    if (!within) throw new Error('no row for ' + params.get('row'));
    var found = within.querySelector(params.get('target'));
    if (!found) throw new Error('nothing matches ' + params.get('target'));
    return found;
  }

  function usable(element) {
    if (!shown(element)) throw new Error(describe(element) + ' is not shown');
    if (element.disabled) throw new Error(describe(element) + ' is disabled');
    return element;
  }

  function describe(element) {
    if (!element || element === document.body) return null;
    var row = element.closest && element.closest('#document-list > li');
    var name = element.id ? '#' + element.id : element.tagName.toLowerCase() + ' "' + text(element) + '"';
    return row ? row.querySelector('.document-name').textContent + ' ' + name : name;
  }

  function buttonsIn(element) {
    return Array.prototype.filter.call(element.querySelectorAll('button'), shown).map(function (button) {
      return text(button) + (button.disabled ? ' (disabled)' : '');
    });
  }

  function rect(element) {
    var r = element.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  }

  function state() {
    var banner = document.getElementById('banner');
    var settings = document.getElementById('settings');
    var confirm = document.getElementById('clear-confirm');
    var list = document.getElementById('document-list');
    return {
      account: text(document.getElementById('account-status')),
      accountButtons: buttonsIn(document.querySelector('.account')),
      banner: shown(banner) ? { text: text(document.getElementById('banner-text')), buttons: buttonsIn(banner) } : null,
      settings: shown(settings) ? {
        address: document.getElementById('settings-address').value,
        clientId: document.getElementById('settings-client-id').value,
        bringForward: document.getElementById('settings-bring-forward').checked,
        error: text(document.getElementById('settings-error'))
      } : null,
      count: text(document.getElementById('document-count')),
      empty: shown(document.getElementById('documents-empty')),
      clearAll: buttonsIn(document.querySelector('.documents-head')),
      clearQuestion: shown(confirm) ? text(document.getElementById('clear-question')) : null,
      documents: Array.prototype.map.call(list.children, function (row) {
        var status = row.querySelector('.document-status');
        return {
          path: row.dataset.path,
          name: text(row.querySelector('.document-name')),
          tag: text(row.querySelector('.tag')),
          status: text(status),
          statusKind: status.classList.contains('error') ? 'error' : status.classList.contains('ok') ? 'ok' : '',
          buttons: buttonsIn(row),
          top: rect(row).y
        };
      }),
      listTop: rect(list).y,
      focus: describe(document.activeElement),
      page: { width: window.innerWidth, height: window.innerHeight }
    };
  }

  var verbs = {
    click: function (params) { usable(target(params)).click(); return ''; },
    // Text into a field, or "true"/"false" for a check box, as typing or ticking would.
    fill: function (params) {
      var field = usable(target(params));
      if (field.type === 'checkbox') field.checked = params.get('value') === 'true';
      else field.value = params.get('value');
      field.dispatchEvent(new Event('input', { bubbles: true }));
      return '';
    },
    rect: function (params) { return JSON.stringify(rect(usable(target(params)))); },
    state: function () { return JSON.stringify(state()); },
    // Another layout of the window, to look at the page in it.
    resize: function (params) { window.webkit.messageHandlers.resizeWindow.postMessage(params.get('value')); return ''; }
  };

  var pageCallback = window.inkora.handleCallback;
  window.inkora.handleCallback = function (url) {
    if (String(url).indexOf('inkoraprinter://e2e/') !== 0) return pageCallback.apply(this, arguments);
    var parsed = new URL(url);
    var n = parsed.searchParams.get('n');
    var verb = verbs[parsed.pathname.replace(/^\//, '')];
    try {
      if (!verb) throw new Error('no verb ' + parsed.pathname);
      log('e2e answer ' + n + ' ok ' + verb(parsed.searchParams));
    } catch (e) {
      log('e2e answer ' + n + ' failed ' + e.message);
    }
  };

  log('e2e driver ready');
})();
