// The page's side of the bridge to the application: the messages it posts,
// and window.inkora, the object whose callbacks the application calls. Each
// answer goes back to whoever asked; the rest of the page uses only
// InkoraPage.bridge.
(function () {
  'use strict';

  var page = window.InkoraPage = {};

  function handler(name) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers[name] ? handlers[name] : null;
  }

  // Posts one message; false when the application serves no such message.
  function post(name, body) {
    var target = handler(name);
    if (!target) return false;
    target.postMessage(body);
    return true;
  }

  function log(text) { post('log', String(text)); }

  // The callbacks that carry news rather than answers, one listener each.
  var listeners = {};
  function listen(name, listener) { listeners[name] = listener; }
  function deliver(name, args) {
    if (listeners[name]) listeners[name].apply(null, args);
  }

  // "httpGet": every answer carries the id of its request.
  var nextGetId = 1;
  var gets = new Map();  // id -> done(text, error)

  function httpGet(url, done) {
    var id = 'get-' + nextGetId++;
    if (!post('httpGet', JSON.stringify({ id: id, url: url }))) return false;
    gets.set(id, done);
    return true;
  }

  // "postToken": an answer names no request, so there is one at a time.
  var tokenDone = null;

  function tokenRequestUnderWay() { return tokenDone !== null; }

  function postToken(endpoint, body, done) {
    if (tokenDone) return false;
    if (!post('postToken', JSON.stringify({ endpoint: endpoint, body: body }))) return false;
    tokenDone = done;
    return true;
  }

  // "openBrowser": web addresses get no answer; a deep link's answer names no
  // link either, so there is one deep link at a time.
  var deeplinkDone = null;

  function openURL(url) { return post('openBrowser', String(url)); }

  function deeplinkUnderWay() { return deeplinkDone !== null; }

  function openDeeplink(url, done) {
    if (deeplinkDone) return false;
    if (!openURL(url)) return false;
    deeplinkDone = done;
    return true;
  }

  function parseObject(text) {
    try {
      var value = JSON.parse(text);
      return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch (e) {
      return null;
    }
  }

  function textOrNull(value) { return typeof value === 'string' ? value : null; }

  window.inkora = {
    // An inkoraprinter: URL handed to the application.
    handleCallback: function (url) { deliver('callback', [String(url)]); },
    _onNewPrintedFile: function (path, label) {
      if (typeof path === 'string' && path !== '') deliver('newPrintedFile', [path, String(label)]);
    },
    _onUploadResult: function (json) {
      var result = parseObject(json);
      if (result && typeof result.path === 'string') deliver('uploadResult', [result]);
    },
    _onDeeplinkResult: function (opened) {
      log('deep link ' + (opened === true ? 'opened' : 'not opened'));
      var done = deeplinkDone;
      deeplinkDone = null;
      if (done) done(opened === true);
    },
    _onHttpGetResponse: function (id, text, error) {
      var done = gets.get(id);
      if (!done) return;
      gets.delete(id);
      done(textOrNull(text), textOrNull(error));
    },
    _onTokenResponse: function (text, error) {
      var done = tokenDone;
      tokenDone = null;
      if (done) done(textOrNull(text), textOrNull(error));
    }
  };

  page.bridge = {
    post: post,
    log: log,
    listen: listen,
    parseObject: parseObject,
    httpGet: httpGet,
    postToken: postToken,
    tokenRequestUnderWay: tokenRequestUnderWay,
    openURL: openURL,
    openDeeplink: openDeeplink,
    deeplinkUnderWay: deeplinkUnderWay
  };
})();
