// The page's side of the bridge: window.inkora is what the application calls,
// post() what the page sends. A message whose native side is missing is skipped.
(function () {
  'use strict';

  var LABELS = {
    sign_myself: 'Sign myself',
    request_signature: 'Request signature'
  };

  function handler(name) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers[name] ? handlers[name] : null;
  }

  function post(name, body) {
    var target = handler(name);
    if (!target) return false;
    if (arguments.length < 2) target.postMessage(undefined); else target.postMessage(body);
    return true;
  }

  function log(text) { post('log', String(text)); }

  // The application's window and alert services (js/window_services.js).
  var windowServices = window.inkoraWindow || {
    alert: function () { return false; },
    showBanner: function () {},
    hideBanner: function () {},
    applyThemeBackground: function () {}
  };

  function fileName(path) {
    var parts = String(path).split('/');
    return parts[parts.length - 1] || String(path);
  }

  var documents = new Map();  // path -> list item

  function updateCount() {
    document.getElementById('document-count').textContent = String(documents.size);
    document.getElementById('documents-empty').hidden = documents.size > 0;
  }

  function addDocument(path, label) {
    if (typeof path !== 'string' || path === '' || documents.has(path)) return;
    var known = Object.prototype.hasOwnProperty.call(LABELS, label) ? label : 'sign_myself';
    var item = document.createElement('li');
    item.className = 'document';
    item.dataset.path = path;
    item.dataset.label = known;

    var name = document.createElement('span');
    name.className = 'document-name';
    name.textContent = fileName(path);
    name.title = path;

    var status = document.createElement('span');
    status.className = 'document-status';

    var tag = document.createElement('span');
    tag.className = 'label label-' + known;
    tag.textContent = LABELS[known];

    var upload = document.createElement('button');
    upload.type = 'button';
    upload.className = 'document-upload';
    upload.textContent = 'Upload for signing';
    upload.addEventListener('click', function () { uploadDocument(path); });

    var remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'document-delete';
    remove.textContent = 'Delete';
    remove.addEventListener('click', function () { deleteDocument(path); });

    item.appendChild(name);
    item.appendChild(status);
    item.appendChild(tag);
    item.appendChild(upload);
    item.appendChild(remove);
    document.getElementById('document-list').appendChild(item);
    documents.set(path, item);
    updateCount();
    log('Printed document (' + known + '): ' + path);
  }

  function setStatus(path, text, isError) {
    var item = documents.get(path);
    if (!item) return;
    var status = item.querySelector('.document-status');
    status.textContent = text;
    status.classList.toggle('error', !!isError);
  }

  // Deleting: the application does not answer, so the list drops what the
  // page asked to remove; a file that takes the same path later is announced again.
  function removeFromList(path) {
    var item = documents.get(path);
    if (!item) return;
    item.remove();
    documents.delete(path);
    updateCount();
  }

  function deleteDocument(path) {
    if (!documents.has(path)) return;
    if (!post('deletePrintedFile', path)) {
      setStatus(path, 'Delete is not available', true);
      return;
    }
    removeFromList(path);
    log('Delete requested: ' + path);
  }

  // Every listed document is a PDF of a queue folder, which is what a clear removes.
  function clearDocuments() {
    if (!post('clearPrintedFiles', '')) {
      document.getElementById('clear-status').textContent = 'Clear is not available';
      return;
    }
    var count = documents.size;
    Array.from(documents.keys()).forEach(removeFromList);
    log('Clear requested (' + count + ' listed)');
  }

  function setUpClearAll() {
    var ask = document.getElementById('clear-all');
    var confirmation = document.getElementById('clear-confirm');
    if (!ask || !confirmation) return;
    function showConfirmation(shown) {
      confirmation.hidden = !shown;
      ask.hidden = shown;
    }
    ask.addEventListener('click', function () {
      document.getElementById('clear-status').textContent = '';
      showConfirmation(true);
    });
    document.getElementById('clear-cancel').addEventListener('click', function () { showConfirmation(false); });
    document.getElementById('clear-confirm-yes').addEventListener('click', function () {
      showConfirmation(false);
      clearDocuments();
    });
  }

  // The e-signature service's endpoint and token, and the web address of its
  // app (where a document is signed when the Inkora app cannot open it), kept
  // in local storage.
  var SETTINGS = { endpoint: 'inkora.endpoint', token: 'inkora.token', web: 'inkora.web' };

  function setting(name) {
    try { return window.localStorage.getItem(SETTINGS[name]) || ''; } catch (e) { return ''; }
  }

  function saveSettings(endpoint, token, web) {
    try {
      window.localStorage.setItem(SETTINGS.endpoint, endpoint);
      window.localStorage.setItem(SETTINGS.token, token);
      if (typeof web === 'string') window.localStorage.setItem(SETTINGS.web, web);
      return true;
    } catch (e) {
      return false;
    }
  }

  function setUploading(path, busy) {
    var item = documents.get(path);
    if (item) item.querySelector('.document-upload').disabled = busy;
  }

  function uploadDocument(path) {
    var item = documents.get(path);
    if (!item) return;
    var endpoint = setting('endpoint');
    if (endpoint === '') {
      setStatus(path, 'Set the service endpoint in Settings', true);
      windowServices.alert('No service endpoint', 'Set the service endpoint in Settings, then upload again.');
      return;
    }
    var name = fileName(path).replace(/\.pdf$/i, '');
    var message = {
      path: path,
      token: setting('token'),
      endpoint: endpoint,
      envelopeName: name,
      envelopeFlowType: item.dataset.label
    };
    if (!post('uploadPrintedFile', JSON.stringify(message))) {
      setStatus(path, 'Upload is not available', true);
      return;
    }
    setUploading(path, true);
    setStatus(path, 'Uploading\u2026', false);
    log('Upload requested: ' + path);
  }

  // The web app's address, when one is set (http or https only).
  function webAddress() {
    var web = setting('web');
    return /^https?:\/\//i.test(web) ? web : '';
  }

  function showWebLink() {
    var link = document.getElementById('web-link');
    var web = webAddress();
    link.hidden = web === '';
    link.setAttribute('href', web === '' ? '#' : web);
  }

  // The signing step: the envelope in the Inkora app through its deep link, or
  // on the web when the desktop cannot open the link.
  function openForSigning(path, envelopeId) {
    var id = encodeURIComponent(envelopeId);
    var web = '';
    if (webAddress() !== '') {
      try { web = new URL('envelope/' + id, webAddress()).href; } catch (e) { web = ''; }
    }
    var state = window.inkora.openDeeplink('inkora:envelope/' + id, web, function (opened) {
      var text = opened ? 'Opened in Inkora' : web ? 'Opened on the web' : 'Inkora could not be opened';
      setStatus(path, text, !opened && !web);
      log('Signing ' + path + ': ' + text);
    });
    if (state === 'started') setStatus(path, 'Opening\u2026', false);
    else setStatus(path, state === 'busy' ? 'Another document is being opened' : 'Opening is not available', true);
  }

  function offerSigning(path, envelopeId) {
    var item = documents.get(path);
    if (!item || item.querySelector('.document-sign')) return;
    var sign = document.createElement('button');
    sign.type = 'button';
    sign.className = 'document-sign';
    sign.textContent = 'Open for signing';
    sign.addEventListener('click', function () { openForSigning(path, envelopeId); });
    // Signing is the next step: the envelope exists, a second upload would make another.
    item.querySelector('.document-upload').hidden = true;
    item.appendChild(sign);
  }

  function showUploadResult(result) {
    setUploading(result.path, false);
    var text;
    if (typeof result.envelopeId === 'string') {
      text = 'Envelope ' + result.envelopeId;
      setStatus(result.path, text, false);
      offerSigning(result.path, result.envelopeId);
    } else if (result.error === 'native_handled') {
      // The application told the user itself; the file is gone.
      text = '';
      setStatus(result.path, text, false);
    } else {
      text = String(result.error);
      setStatus(result.path, text, true);
      windowServices.showBanner('Upload of ' + fileName(result.path) + ' failed: ' + text);
    }
    log('Upload status ' + result.path + ': ' + text);
  }

  function setUpSettings() {
    var endpoint = document.getElementById('settings-endpoint');
    var token = document.getElementById('settings-token');
    var web = document.getElementById('settings-web');
    var saved = document.getElementById('settings-saved');
    if (!endpoint || !token) return;
    endpoint.value = setting('endpoint');
    token.value = setting('token');
    web.value = setting('web');
    showWebLink();
    document.getElementById('settings-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var ok = saveSettings(endpoint.value.trim(), token.value, web.value.trim());
      showWebLink();
      saved.textContent = ok ? 'Saved' : 'Could not save';
      log(ok ? 'Settings saved' : 'Settings not saved');
      if (!ok) windowServices.alert('Settings not saved', 'The endpoint and token could not be stored.');
    });
  }

  var pendingGets = new Map();  // id -> callback(text, error)
  var pendingToken = [];        // callbacks(text, error), answered in order

  window.inkora = {
    // An inkoraprinter: URL given to the application.
    handleCallback: function (url) {
      log('callback ' + String(url));
    },
    _onNewPrintedFile: function (path, label) {
      // Every announcement is reported, also one for a path already listed
      // (a new job under the name of a deleted one).
      if (typeof path === 'string' && documents.has(path)) {
        setStatus(path, '', false);
        log('Printed document again (' + label + '): ' + path);
        return;
      }
      addDocument(path, label);
    },
    _onUploadResult: function (json) {
      var result;
      try { result = JSON.parse(json); } catch (e) { return; }
      if (!result || typeof result.path !== 'string') return;
      if (typeof result.envelopeId === 'string' || typeof result.error === 'string') showUploadResult(result);
    },
    _onHttpGetResponse: function (id, text, error) {
      var callback = pendingGets.get(id);
      if (!callback) return;
      pendingGets.delete(id);
      callback(text, error);
    },
    _onTokenResponse: function (text, error) {
      var callback = pendingToken.shift();
      if (callback) callback(text, error);
    },

    // For the page's own use.
    post: post,
    httpGet: function (id, url, callback) {
      if (!post('httpGet', JSON.stringify({ id: id, url: url }))) return false;
      pendingGets.set(id, callback);
      return true;
    },
    postToken: function (endpoint, body, callback) {
      if (!post('postToken', JSON.stringify({ endpoint: endpoint, body: body }))) return false;
      pendingToken.push(callback);
      return true;
    },
    documents: function () { return Array.from(documents.keys()); },
    upload: uploadDocument,
    openForSigning: openForSigning,
    remove: deleteDocument,
    saveSettings: saveSettings
  };

  var version = typeof window.__INKORA_APP_VERSION__ === 'string' ? window.__INKORA_APP_VERSION__ : 'unknown';
  document.getElementById('app-version').textContent = 'version ' + version;
  windowServices.applyThemeBackground();
  updateCount();
  setUpSettings();
  setUpClearAll();

  log('Page ready, version ' + version);
  post('startFileWatcher', '');
})();
