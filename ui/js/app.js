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

    item.appendChild(name);
    item.appendChild(status);
    item.appendChild(tag);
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

  var pendingGets = new Map();  // id -> callback(text, error)
  var pendingToken = [];        // callbacks(text, error), answered in order

  window.inkora = {
    // An inkoraprinter: URL given to the application.
    handleCallback: function (url) {
      log('callback ' + String(url));
    },
    _onNewPrintedFile: function (path, label) {
      addDocument(path, label);
    },
    _onUploadResult: function (json) {
      var result;
      try { result = JSON.parse(json); } catch (e) { return; }
      if (!result || typeof result.path !== 'string') return;
      if (typeof result.envelopeId === 'string') setStatus(result.path, 'Uploaded', false);
      else if (typeof result.error === 'string') setStatus(result.path, result.error, true);
    },
    _onDeeplinkResult: function (opened) {
      log('deep link ' + (opened ? 'opened' : 'not opened'));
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
    documents: function () { return Array.from(documents.keys()); }
  };

  var version = typeof window.__INKORA_APP_VERSION__ === 'string' ? window.__INKORA_APP_VERSION__ : 'unknown';
  document.getElementById('app-version').textContent = 'version ' + version;
  updateCount();

  log('Page ready, version ' + version);
  post('startFileWatcher', '');
})();
