// The settings and their dialog. They are kept in the page's local storage:
// the e-signature service's address, the client id under which the service
// knows this application, and whether a new document brings the window
// forward. Nothing secret is ever stored.
(function () {
  'use strict';

  var bridge = InkoraPage.bridge;
  var KEYS = { address: 'inkora.serviceAddress', clientId: 'inkora.clientId', bringForward: 'inkora.bringForward' };
  // Left by earlier versions of the page, the token among them: never read, removed.
  var FORMER_KEYS = ['inkora.token', 'inkora.endpoint', 'inkora.web'];

  function read(key) {
    try { return window.localStorage.getItem(key) || ''; } catch (e) { return ''; }
  }

  try {
    FORMER_KEYS.forEach(function (key) { window.localStorage.removeItem(key); });
  } catch (e) { /* no storage: nothing was left in it either */ }

  var values = {
    address: read(KEYS.address),
    clientId: read(KEYS.clientId),
    bringForward: read(KEYS.bringForward) === '1'
  };

  function store(next) {
    try {
      window.localStorage.setItem(KEYS.address, next.address);
      window.localStorage.setItem(KEYS.clientId, next.clientId);
      window.localStorage.setItem(KEYS.bringForward, next.bringForward ? '1' : '0');
      return true;
    } catch (e) {
      return false;
    }
  }

  function isLoopback(host) {
    return host === 'localhost' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
  }

  // A web address that may carry a sign-in or a document: https, or plain
  // http to this computer only. The parsed URL, or null.
  function secureWebAddress(text) {
    var url;
    try { url = new URL(String(text)); } catch (e) { return null; }
    if (url.username || url.password) return null;
    if (url.protocol === 'https:' || (url.protocol === 'http:' && isLoopback(url.hostname))) return url;
    return null;
  }

  // The service's address as the user writes it: no trailing slash.
  function normalAddress(text) {
    return String(text).trim().replace(/\/+$/, '');
  }

  var changeListeners = [];

  // The dialog.
  var dialog = document.getElementById('settings');
  var form = document.getElementById('settings-form');
  var address = document.getElementById('settings-address');
  var clientId = document.getElementById('settings-client-id');
  var bringForward = document.getElementById('settings-bring-forward');
  var error = document.getElementById('settings-error');
  var behind = ['top', 'banner', 'documents'].map(function (id) { return document.getElementById(id); });
  var returnFocus = null;

  function showError(text, field) {
    error.textContent = text || '';
    [address, clientId].forEach(function (input) { input.setAttribute('aria-invalid', String(input === field)); });
    if (field) field.focus();
  }

  // Opens the dialog; `message` says what is missing, `field` ('address' or
  // 'clientId') gets the focus.
  function open(message, field) {
    returnFocus = document.activeElement;
    address.value = values.address;
    clientId.value = values.clientId;
    bringForward.checked = values.bringForward;
    behind.forEach(function (element) { element.inert = true; });
    dialog.hidden = false;
    showError(message, field === 'clientId' ? clientId : address);
    bridge.log('Settings opened');
  }

  function close() {
    if (dialog.hidden) return;
    dialog.hidden = true;
    behind.forEach(function (element) { element.inert = false; });
    showError('');
    if (returnFocus && returnFocus.focus && document.contains(returnFocus)) returnFocus.focus();
    returnFocus = null;
  }

  function isOpen() { return !dialog.hidden; }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var next = {
      address: normalAddress(address.value),
      clientId: clientId.value.trim(),
      bringForward: bringForward.checked
    };
    if (next.address !== '' && !secureWebAddress(next.address)) {
      showError('Enter the service\u2019s address as https://\u2026 (plain http only for this computer).', address);
      return;
    }
    if (next.address !== '' && (/[?#]/.test(next.address))) {
      showError('The service\u2019s address has no query or fragment.', address);
      return;
    }
    var serviceChanged = next.address !== values.address || next.clientId !== values.clientId;
    if (!store(next)) {
      showError('The settings could not be saved.', null);
      InkoraPage.windowState.alert('Settings not saved', 'The settings could not be stored on this computer.');
      bridge.log('Settings not saved');
      return;
    }
    values = next;
    bridge.log('Settings saved');
    close();
    changeListeners.forEach(function (listener) { listener({ serviceChanged: serviceChanged }); });
  });

  document.getElementById('settings-cancel').addEventListener('click', close);
  document.getElementById('open-settings').addEventListener('click', function () { open(); });

  InkoraPage.settings = {
    values: function () { return values; },
    open: open,
    close: close,
    isOpen: isOpen,
    onChange: function (listener) { changeListeners.push(listener); },
    secureWebAddress: secureWebAddress
  };
})();
