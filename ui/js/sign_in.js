// Signing in with the e-signature service in the user's browser: OAuth 2.0
// authorization code with PKCE (RFC 7636, S256), as a desktop application
// does it (RFC 8252). The service's sign-in details come from its
// authorization server metadata (RFC 8414), read through "httpGet"; the
// browser comes back with an inkoraprinter: URL through handleCallback; the
// code is exchanged through "postToken". The token lives in this page's
// memory only: it is never stored, and signing out forgets it.
(function () {
  'use strict';

  var bridge = InkoraPage.bridge;
  var settings = InkoraPage.settings;
  var windowState = InkoraPage.windowState;

  var REDIRECT_URI = 'inkoraprinter:/oauth/callback';
  var METADATA_PATH = '/.well-known/oauth-authorization-server';
  var BANNER = 'account';

  // 'signedOut', 'discovering', 'browser' (waiting for the browser's reply),
  // 'exchanging' (the code for a token) or 'signedIn'.
  var state = 'signedOut';
  var attempt = 0;       // counts sign-ins, so an answer for an abandoned one is dropped
  var pending = null;    // while 'browser': { state, verifier, clientId, service }
  var session = null;    // while 'signedIn': { token, expiresAt, service }
  var service = null;    // the metadata last read: kept after signing out, it holds no secret
  var expiryTimer = null;

  var statusText = document.getElementById('account-status');
  var signInButton = document.getElementById('sign-in');
  var cancelButton = document.getElementById('cancel-sign-in');
  var signOutButton = document.getElementById('sign-out');

  function hostOf(address) {
    try { return new URL(address).host; } catch (e) { return address; }
  }

  function render() {
    var hadFocus = [signInButton, cancelButton, signOutButton].indexOf(document.activeElement) >= 0;
    var texts = {
      signedOut: 'Not signed in',
      discovering: 'Connecting\u2026',
      browser: 'Continue in your browser\u2026',
      exchanging: 'Signing in\u2026',
      signedIn: session ? 'Signed in to ' + hostOf(session.service.issuer) : ''
    };
    statusText.textContent = texts[state];
    statusText.title = texts[state];
    statusText.classList.toggle('signed-in', state === 'signedIn');
    signInButton.hidden = state !== 'signedOut';
    cancelButton.hidden = state === 'signedOut' || state === 'signedIn';
    signOutButton.hidden = state !== 'signedIn';
    if (hadFocus) {
      var visible = [signInButton, cancelButton, signOutButton].filter(function (b) { return !b.hidden; })[0];
      (visible || document.getElementById('open-settings')).focus();
    }
  }

  function setState(next) {
    state = next;
    render();
  }

  // The account's banner: the text, with "Sign in".
  function askToSignIn(text) {
    windowState.showBanner({ key: BANNER, text: text, actionLabel: 'Sign in', onAction: signIn });
  }

  // Ends the sign-in under way with the reason; the alert goes with news that
  // comes while the user is likely looking at the browser.
  function fail(reason, withAlert) {
    pending = null;
    attempt++;
    setState('signedOut');
    askToSignIn(reason);
    if (withAlert) windowState.alert('Sign-in failed', reason);
    bridge.log('Sign-in failed: ' + reason);
  }

  function base64url(bytes) {
    var binary = '';
    for (var i = 0; i < bytes.length; ++i) binary += String.fromCharCode(bytes[i]);
    return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function randomText(byteCount) {
    var bytes = new Uint8Array(byteCount);
    window.crypto.getRandomValues(bytes);
    return base64url(bytes);
  }

  // RFC 8414, section 3.1: the well-known path goes between the host and the issuer's path.
  function metadataAddress(issuer) {
    var url = new URL(issuer);
    var path = url.pathname === '/' ? '' : url.pathname.replace(/\/+$/, '');
    return url.origin + METADATA_PATH + path;
  }

  function endpoint(metadata, name) {
    return typeof metadata[name] === 'string' && settings.secureWebAddress(metadata[name]) ? metadata[name] : null;
  }

  // The service's metadata as the page needs it, or the text of what is wrong with it.
  function readMetadata(text, issuer) {
    var metadata = bridge.parseObject(text);
    if (!metadata) return 'its sign-in details are not a JSON object';
    if (typeof metadata.issuer !== 'string' || metadata.issuer.replace(/\/+$/, '') !== issuer)
      return 'its sign-in details name another service';
    var found = {
      issuer: issuer,
      authorizationEndpoint: endpoint(metadata, 'authorization_endpoint'),
      tokenEndpoint: endpoint(metadata, 'token_endpoint'),
      uploadEndpoint: endpoint(metadata, 'inkora_graphql_endpoint'),
      envelopeWebAddress: typeof metadata.inkora_envelope_web_url === 'string' &&
        metadata.inkora_envelope_web_url.indexOf('{id}') >= 0 ? metadata.inkora_envelope_web_url : null,
      issInEveryReply: metadata.authorization_response_iss_parameter_supported === true
    };
    if (!found.authorizationEndpoint || !found.tokenEndpoint || !found.uploadEndpoint)
      return 'its sign-in details lack a secure authorization, token or upload address';
    var methods = metadata.code_challenge_methods_supported;
    if (!Array.isArray(methods) || methods.indexOf('S256') < 0)
      return 'it does not offer the secure sign-in of desktop applications (PKCE with S256)';
    return found;
  }

  function signIn() {
    if (state !== 'signedOut') return;
    var values = settings.values();
    if (values.address === '') {
      settings.open('Enter the e-signature service\u2019s address to sign in.', 'address');
      return;
    }
    if (values.clientId === '') {
      settings.open('Enter the client id that the service gave for this application.', 'clientId');
      return;
    }
    if (!window.crypto || !window.crypto.subtle || !window.crypto.getRandomValues) {
      fail('This window cannot make the secure sign-in (no Web Crypto).', false);
      return;
    }
    windowState.hideBanner(BANNER);
    var mine = ++attempt;
    var issuer = values.address;
    var address = metadataAddress(issuer);
    setState('discovering');
    bridge.log('Sign-in: reading ' + address);
    var sent = bridge.httpGet(address, function (text, error) {
      if (mine !== attempt) return;
      if (error !== null) {
        fail('Cannot reach the e-signature service at ' + hostOf(issuer) + ': ' + error + '.', false);
        return;
      }
      var found = readMetadata(text, issuer);
      if (typeof found === 'string') {
        fail('Cannot sign in at ' + hostOf(issuer) + ': ' + found + '.', false);
        return;
      }
      service = found;
      openBrowser(mine, found, values.clientId);
    });
    if (!sent) fail('Signing in is not available in this window.', false);
  }

  function openBrowser(mine, found, clientId) {
    var verifier = randomText(32);  // 43 characters
    var stateValue = randomText(16);
    window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)).then(function (digest) {
      if (mine !== attempt) return;
      var url = new URL(found.authorizationEndpoint);
      url.searchParams.append('response_type', 'code');
      url.searchParams.append('client_id', clientId);
      url.searchParams.append('redirect_uri', REDIRECT_URI);
      url.searchParams.append('code_challenge', base64url(new Uint8Array(digest)));
      url.searchParams.append('code_challenge_method', 'S256');
      url.searchParams.append('state', stateValue);
      if (!bridge.openURL(url.href)) {
        fail('The browser cannot be opened from this window.', false);
        return;
      }
      pending = { state: stateValue, verifier: verifier, clientId: clientId, service: found };
      setState('browser');
      bridge.log('Sign-in: browser opened at ' + url.origin + url.pathname);
    }, function () {
      if (mine === attempt) fail('This window cannot make the secure sign-in.', false);
    });
  }

  // The browser's reply: an inkoraprinter: URL.
  function handleCallback(url) {
    var base = url.split(/[?#]/)[0];
    if (base !== REDIRECT_URI) {
      bridge.log('Ignored link ' + base);
      return;
    }
    var params;
    try { params = new URL(url).searchParams; } catch (e) { params = new URLSearchParams(); }
    bridge.log('Sign-in: reply received');
    if (state !== 'browser' || !pending || params.get('state') !== pending.state) {
      // Not the reply to the sign-in under way: a stale or a forged one.
      windowState.showBanner({
        key: BANNER,
        text: 'A sign-in reply came that this window did not ask for; it was ignored.',
        actionLabel: state === 'signedOut' ? 'Sign in' : '',
        onAction: signIn
      });
      bridge.log('Sign-in: reply ignored, its state does not match');
      return;
    }
    var asked = pending;
    pending = null;
    // RFC 9207: a reply that names another server, or none where the server
    // says it names itself in every reply, is not the service's.
    var iss = params.get('iss');
    if (iss === null ? asked.service.issInEveryReply : iss.replace(/\/+$/, '') !== asked.service.issuer) {
      fail('The sign-in reply came from another service.', true);
      return;
    }
    if (params.has('error')) {
      var description = params.get('error_description');
      fail('The service did not sign you in: ' + (description ? description + ' (' + params.get('error') + ')'
                                                               : params.get('error')) + '.', true);
      return;
    }
    var code = params.get('code');
    if (!code) {
      fail('The sign-in reply holds no authorization code.', true);
      return;
    }
    exchange(asked, code);
  }

  function exchange(asked, code) {
    var mine = attempt;
    var form = new URLSearchParams();
    form.append('grant_type', 'authorization_code');
    form.append('code', code);
    form.append('redirect_uri', REDIRECT_URI);
    form.append('client_id', asked.clientId);
    form.append('code_verifier', asked.verifier);
    if (bridge.tokenRequestUnderWay()) {
      fail('The service is still answering an earlier sign-in; sign in again in a moment.', true);
      return;
    }
    setState('exchanging');
    var sent = bridge.postToken(asked.service.tokenEndpoint, form.toString(), function (text, error) {
      if (mine !== attempt) return;
      if (error !== null) {
        tokenRefused(error);
        return;
      }
      var reply = bridge.parseObject(text) || {};
      var token = reply.access_token;
      // RFC 6750's token characters: nothing that could end a header line.
      if (typeof token !== 'string' || !/^[\x21-\x7E]+$/.test(token) ||
          (reply.token_type !== undefined && String(reply.token_type).toLowerCase() !== 'bearer')) {
        fail('The service\u2019s sign-in reply holds no usable access token.', true);
        return;
      }
      var lifetime = typeof reply.expires_in === 'number' && reply.expires_in > 0 ? reply.expires_in : null;
      startSession(asked.service, token, lifetime);
    });
    if (!sent) fail('Signing in is not available in this window.', true);
  }

  // "HTTP 400: {...}" from the token relay, or the description of a transport error.
  function tokenRefused(error) {
    var http = /^HTTP (\d+): ([\s\S]*)$/.exec(error);
    if (!http) {
      fail('Cannot reach the e-signature service: ' + error + '.', true);
      return;
    }
    var reply = bridge.parseObject(http[2]) || {};
    var what = typeof reply.error_description === 'string' && reply.error_description !== ''
      ? reply.error_description : typeof reply.error === 'string' ? reply.error : 'no reason given';
    var code = typeof reply.error === 'string' && reply.error !== what ? ', ' + reply.error : '';
    fail('The service refused the sign-in: ' + what + ' (HTTP ' + http[1] + code + ').', true);
  }

  function startSession(found, token, lifetime) {
    session = { token: token, service: found, expiresAt: lifetime ? Date.now() + lifetime * 1000 : null };
    clearTimeout(expiryTimer);
    if (lifetime) {
      expiryTimer = setTimeout(function () { signOut('the sign-in has expired'); },
                               Math.min(lifetime * 1000, 0x7FFFFFFF));
    }
    setState('signedIn');
    windowState.hideBanner(BANNER);
    bridge.log('Signed in to ' + hostOf(found.issuer));
  }

  // Forgets the token, or the sign-in under way.
  function signOut(reason) {
    if (state === 'signedOut') return;
    var wasSignedIn = state === 'signedIn';
    session = null;
    pending = null;
    attempt++;
    clearTimeout(expiryTimer);
    setState('signedOut');
    bridge.log((wasSignedIn ? 'Signed out' : 'Sign-in cancelled') + (reason ? ': ' + reason : ''));
  }

  function token() {
    if (!session) return null;
    if (session.expiresAt !== null && Date.now() >= session.expiresAt) {
      signOut('the sign-in has expired');
      return null;
    }
    return session.token;
  }

  signInButton.addEventListener('click', signIn);
  cancelButton.addEventListener('click', function () { signOut(); });
  signOutButton.addEventListener('click', function () { signOut(); });
  bridge.listen('callback', handleCallback);
  settings.onChange(function (change) {
    if (change.serviceChanged) {
      service = null;
      signOut('the service settings changed');
    }
  });
  render();

  InkoraPage.account = {
    signIn: signIn,
    askToSignIn: askToSignIn,
    signOut: signOut,
    token: token,
    // Where uploads go: the service signed in to.
    uploadEndpoint: function () { return session ? session.service.uploadEndpoint : null; },
    // The envelope on the service's web app, when the service names one.
    envelopeWebAddress: function (envelopeId) {
      if (!service || !service.envelopeWebAddress) return null;
      var url = settings.secureWebAddress(service.envelopeWebAddress.split('{id}').join(encodeURIComponent(envelopeId)));
      return url ? url.href : null;
    }
  };
})();
