// The printed documents: the list the folder watcher feeds, newest first;
// per document its upload for signing, its opening to sign and its deletion;
// and "Clear all". File names come from whoever prints: they are only ever
// set as text.
(function () {
  'use strict';

  var bridge = InkoraPage.bridge;
  var windowState = InkoraPage.windowState;
  var account = InkoraPage.account;
  var settings = InkoraPage.settings;

  var LABELS = { sign_myself: 'Sign myself', request_signature: 'Request signature' };
  // The printer's file names: JOB_NUMBER_YYYYMMDD_HHMMSS.pdf, with "-2", "-3"... before ".pdf"
  // when that name was taken.
  var PRINTED_NAME = /^(.*)_\d+_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})(?:-\d+)?\.pdf$/i;
  // Documents printed from this second on are new; those of earlier runs are not.
  var pageStarted = Math.floor(Date.now() / 1000) * 1000;

  var list = document.getElementById('document-list');
  var empty = document.getElementById('documents-empty');
  var count = document.getElementById('document-count');
  var clearAll = document.getElementById('clear-all');
  var clearConfirm = document.getElementById('clear-confirm');
  var documents = new Map();  // path -> document
  var announced = 0;

  function fileName(path) {
    var parts = path.split('/');
    return parts[parts.length - 1] || path;
  }

  // What the file name tells: the job's name and when it was printed.
  function describeFile(path) {
    var name = fileName(path);
    var m = PRINTED_NAME.exec(name);
    if (!m) return { title: name.replace(/\.pdf$/i, '') || name, printedAt: null };
    var printedAt = new Date(+m[2], +m[3] - 1, +m[4], +m[5], +m[6], +m[7]);
    return { title: m[1] || 'Untitled', printedAt: isNaN(printedAt.getTime()) ? null : printedAt };
  }

  function timeText(date) {
    if (!date) return '';
    var now = new Date();
    var time = date.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
    if (date.toDateString() === now.toDateString()) return time;
    var day = { day: 'numeric', month: 'short' };
    if (date.getFullYear() !== now.getFullYear()) day.year = 'numeric';
    return date.toLocaleDateString([], day) + ', ' + time;
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(className, text, onClick) {
    var node = element('button', 'button ' + className, text);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
  }

  function updateCount() {
    count.textContent = String(documents.size);
    empty.hidden = documents.size > 0;
    list.hidden = documents.size === 0;
    clearAll.disabled = documents.size === 0;
    if (documents.size === 0) showClearConfirm(false);
  }

  // Newest first: by the time in the file name, else by when it was announced.
  function sortKey(doc) { return [doc.printedAt ? doc.printedAt.getTime() : doc.announcedAt, doc.order]; }

  function comesBefore(a, b) {
    var ka = sortKey(a), kb = sortKey(b);
    return ka[0] !== kb[0] ? ka[0] > kb[0] : ka[1] > kb[1];
  }

  function addDocument(path, label) {
    var known = Object.prototype.hasOwnProperty.call(LABELS, label) ? label : 'sign_myself';
    var described = describeFile(path);
    var doc = {
      path: path,
      label: known,
      title: described.title,
      printedAt: described.printedAt,
      announcedAt: Date.now(),
      order: ++announced,
      envelopeId: null,
      uploading: false
    };

    var row = element('li', 'document');
    row.dataset.path = path;
    row.dataset.label = known;
    var text = element('div', 'document-text');
    var line = element('div', 'document-line');
    var name = element('span', 'document-name', doc.title);
    name.title = fileName(path);
    line.appendChild(name);
    if (doc.printedAt) line.appendChild(element('span', 'document-time', timeText(doc.printedAt)));
    var meta = element('div', 'document-meta');
    meta.appendChild(element('span', 'tag tag-' + known, LABELS[known]));
    doc.status = element('span', 'document-status');
    meta.appendChild(doc.status);
    text.appendChild(line);
    text.appendChild(meta);

    var actions = element('div', 'document-actions');
    doc.uploadButton = button('primary document-upload', 'Upload for signing', function () { upload(doc); });
    doc.signButton = button('primary document-sign', 'Open to sign', function () { openToSign(doc); });
    doc.signButton.hidden = true;
    var remove = button('quiet danger document-delete', 'Delete', function () { deleteDocument(doc); });
    remove.setAttribute('aria-label', 'Delete ' + doc.title);
    actions.appendChild(doc.uploadButton);
    actions.appendChild(doc.signButton);
    actions.appendChild(remove);
    row.appendChild(text);
    row.appendChild(actions);
    doc.row = row;

    var before = Array.prototype.find.call(list.children, function (other) {
      return comesBefore(doc, documents.get(other.dataset.path));
    });
    list.insertBefore(row, before || null);
    documents.set(path, doc);
    updateCount();
    return doc;
  }

  function setStatus(doc, text, kind) {
    doc.status.textContent = text;
    doc.status.title = text;
    doc.status.className = 'document-status' + (kind ? ' ' + kind : '');
  }

  function showActions(doc) {
    doc.uploadButton.hidden = doc.envelopeId !== null;
    doc.uploadButton.disabled = doc.uploading;
    doc.uploadButton.textContent = doc.uploading ? 'Uploading\u2026' : 'Upload for signing';
    doc.signButton.hidden = doc.envelopeId === null;
    doc.signButton.disabled = bridge.deeplinkUnderWay();
  }

  function isNew(doc) { return doc.printedAt !== null && doc.printedAt.getTime() >= pageStarted; }

  function onNewPrintedFile(path, label) {
    var doc = documents.get(path);
    if (doc) {
      // A new job under the name of one deleted outside the page: its own document.
      doc.envelopeId = null;
      doc.uploading = false;
      setStatus(doc, '', '');
      showActions(doc);
      bridge.log('Printed document again (' + doc.label + '): ' + path);
    } else {
      doc = addDocument(path, label);
      bridge.log('Printed document (' + doc.label + '): ' + path);
    }
    if (settings.values().bringForward && isNew(doc)) {
      windowState.bringForward();
      bridge.log('Window brought forward for ' + path);
    }
  }

  function upload(doc) {
    var token = account.token();
    if (token === null) {
      setStatus(doc, 'Sign in to upload', 'error');
      account.askToSignIn('Sign in to the e-signature service to upload documents for signing.');
      bridge.log('Upload needs a sign-in: ' + doc.path);
      return;
    }
    var message = {
      path: doc.path,
      token: token,
      endpoint: account.uploadEndpoint(),
      envelopeName: doc.title,
      envelopeFlowType: doc.label
    };
    if (!bridge.post('uploadPrintedFile', JSON.stringify(message))) {
      setStatus(doc, 'Uploading is not available', 'error');
      return;
    }
    doc.uploading = true;
    showActions(doc);
    setStatus(doc, 'Uploading\u2026', '');
    windowState.hideBanner('upload:' + doc.path);
    bridge.log('Upload requested: ' + doc.path);
  }

  // The application's words for a failed upload, as the user reads them.
  function uploadError(error) {
    if (error === 'Cannot read file') return 'the file can no longer be read';
    if (error === '') return 'the service gave no reason';
    return error;
  }

  function onUploadResult(result) {
    var doc = documents.get(result.path);
    var outcome = typeof result.envelopeId === 'string' ? 'Envelope ' + result.envelopeId : String(result.error);
    bridge.log('Upload status ' + result.path + ': ' + outcome);
    if (!doc) return;
    doc.uploading = false;
    if (typeof result.envelopeId === 'string') {
      doc.envelopeId = result.envelopeId;
      setStatus(doc, 'Envelope ' + result.envelopeId, 'ok');
      windowState.hideBanner('upload:' + doc.path);
      var hadFocus = doc.uploadButton === document.activeElement;
      showActions(doc);
      if (hadFocus) doc.signButton.focus();
    } else if (result.error === 'native_handled') {
      // Too large to sign: the application said so in its own alert and removed the file.
      removeRow(doc);
    } else if (result.error === 'HTTP 401') {
      account.signOut('the service no longer accepts the sign-in');
      setStatus(doc, 'Sign in again', 'error');
      showActions(doc);
      account.askToSignIn('The e-signature service no longer accepts your sign-in. Sign in again, then upload.');
    } else {
      var reason = uploadError(String(result.error));
      setStatus(doc, 'Failed: ' + reason, 'error');
      showActions(doc);
      windowState.showBanner({
        key: 'upload:' + doc.path, text: 'Upload of \u201c' + doc.title + '\u201d failed: ' + reason + '.',
        actionLabel: 'Try again', onAction: function () { if (documents.get(doc.path) === doc) upload(doc); }
      });
    }
  }

  function refreshSignButtons() { documents.forEach(showActions); }

  // The envelope in the Inkora app through its deep link, else on the
  // service's web app when the service names its address.
  function openToSign(doc) {
    if (doc.envelopeId === null || bridge.deeplinkUnderWay()) return;
    var envelopeId = doc.envelopeId;
    var started = bridge.openDeeplink('inkora:envelope/' + encodeURIComponent(envelopeId), function (opened) {
      refreshSignButtons();
      var outcome;
      if (opened) {
        outcome = 'Opened in Inkora';
      } else {
        var web = account.envelopeWebAddress(envelopeId);
        outcome = web && bridge.openURL(web) ? 'Opened on the web' : 'Inkora could not be opened';
      }
      bridge.log('Signing ' + doc.path + ': ' + outcome);
      if (documents.get(doc.path) !== doc) return;
      setStatus(doc, outcome, outcome === 'Inkora could not be opened' ? 'error' : 'ok');
      if (outcome === 'Inkora could not be opened') {
        windowState.showBanner({
          key: 'open:' + doc.path,
          text: 'The Inkora app could not open \u201c' + doc.title + '\u201d, and the service names no web address for it.'
        });
      }
    });
    if (!started) {
      setStatus(doc, 'Opening is not available', 'error');
      return;
    }
    setStatus(doc, 'Opening in Inkora\u2026', '');
    refreshSignButtons();
  }

  function removeRow(doc) {
    var focusNext = doc.row.contains(document.activeElement);
    var next = doc.row.nextElementSibling || doc.row.previousElementSibling;
    doc.row.remove();
    documents.delete(doc.path);
    windowState.hideBanner('upload:' + doc.path);
    windowState.hideBanner('open:' + doc.path);
    updateCount();
    if (focusNext) {
      var target = next && next.querySelector('button:not([hidden]):not(:disabled)');
      (target || document.getElementById('documents-title')).focus();
    }
  }

  // The application does not answer: the list drops what the page asked to
  // remove; a file that later takes the same path is announced again.
  function deleteDocument(doc) {
    if (!bridge.post('deletePrintedFile', doc.path)) {
      setStatus(doc, 'Deleting is not available', 'error');
      return;
    }
    bridge.log('Delete requested: ' + doc.path);
    removeRow(doc);
  }

  function showClearConfirm(shown) {
    var wasShown = !clearConfirm.hidden;
    clearConfirm.hidden = !shown;
    clearAll.hidden = shown;
    if (shown) document.getElementById('clear-cancel').focus();
    else if (wasShown && clearConfirm.contains(document.activeElement)) clearAll.focus();
  }

  // Every listed document is a PDF of a queue folder: what a clear removes.
  function clearDocuments() {
    if (!bridge.post('clearPrintedFiles', '')) return;
    var listed = documents.size;
    showClearConfirm(false);
    Array.from(documents.values()).forEach(removeRow);
    document.getElementById('documents-title').focus();
    bridge.log('Clear requested (' + listed + ' listed)');
  }

  clearAll.addEventListener('click', function () {
    document.getElementById('clear-question').textContent =
      documents.size === 1 ? 'Delete the printed document?' : 'Delete all ' + documents.size + ' printed documents?';
    showClearConfirm(true);
  });
  document.getElementById('clear-cancel').addEventListener('click', function () { showClearConfirm(false); });
  document.getElementById('clear-confirm-yes').addEventListener('click', clearDocuments);

  bridge.listen('newPrintedFile', onNewPrintedFile);
  bridge.listen('uploadResult', onUploadResult);
  updateCount();

  InkoraPage.documents = {
    // Escape: a confirmation that is showing goes away; true when one did.
    cancelConfirmation: function () {
      if (clearConfirm.hidden) return false;
      showClearConfirm(false);
      return true;
    }
  };
})();
