// A plain use of the HTTP relays: fetch a URL through "httpGet" and post a form
// to a token endpoint through "postToken", showing what came back.
(function () {
  'use strict';

  var inkora = window.inkora;
  if (!inkora) return;

  function log(text) { inkora.post('log', String(text)); }

  function show(element, text, isError) {
    element.textContent = text;
    element.classList.toggle('error', !!isError);
  }

  var nextId = 1;

  function setUpGet() {
    var form = document.getElementById('relay-get-form');
    var url = document.getElementById('relay-get-url');
    var result = document.getElementById('relay-get-result');
    if (!form || !url || !result) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var id = 'get-' + nextId++;
      show(result, 'Fetching\u2026', false);
      var sent = inkora.httpGet(id, url.value.trim(), function (text, error) {
        if (typeof error === 'string') {
          show(result, error, true);
          log('HTTP GET ' + id + ' failed: ' + error);
        } else {
          show(result, String(text), false);
          log('HTTP GET ' + id + ': ' + String(text).length + ' characters');
        }
      });
      if (!sent) show(result, 'HTTP GET is not available', true);
    });
  }

  function setUpToken() {
    var form = document.getElementById('relay-token-form');
    var endpoint = document.getElementById('relay-token-endpoint');
    var body = document.getElementById('relay-token-body');
    var send = document.getElementById('relay-token-send');
    var result = document.getElementById('relay-token-result');
    if (!form || !endpoint || !body || !send || !result) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      // Token answers name no request: one at a time keeps each with its own.
      send.disabled = true;
      show(result, 'Posting\u2026', false);
      var sent = inkora.postToken(endpoint.value.trim(), body.value, function (text, error) {
        send.disabled = false;
        if (typeof error === 'string') {
          // The text may carry the endpoint's whole reply: the log gets only its status.
          var status = /^HTTP \d+/.exec(error);
          show(result, error, true);
          log('Token request failed' + (status ? ': ' + status[0] : ''));
          return;
        }
        // The reply holds tokens: shown by its size and field names, logged by its size.
        var size = 'Token reply received: ' + String(text).length + ' characters';
        var fields = [];
        try {
          var parsed = JSON.parse(text);
          if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) fields = Object.keys(parsed);
        } catch (e) { /* not JSON: the size says enough */ }
        show(result, size + (fields.length ? ' (' + fields.join(', ') + ')' : ''), false);
        log(size);
      });
      if (!sent) {
        send.disabled = false;
        show(result, 'Token requests are not available', true);
      }
    });
  }

  setUpGet();
  setUpToken();
})();
