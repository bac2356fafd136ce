// A stand-in for the e-signature service, on the local test HTTP server: its
// authorization server metadata (RFC 8414), an authorization endpoint that
// "signs the user in" at once and redirects to the application's
// inkoraprinter: redirect URI with a code, a token endpoint that gives a
// token only for that code with the PKCE verifier whose S256 challenge the
// authorization got (RFC 7636), and the GraphQL upload endpoint, which
// creates an envelope for each upload that carries a token it gave.
//
//   SigningServiceStandIn service;
//   service.address();            // the issuer: "http://127.0.0.1:PORT"
//   service.refuseNextTokenRequest();
//   service.uploads();            // the upload requests, as received
#pragma once

#include "support/test_http_server.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class SigningServiceStandIn {
 public:
  static constexpr const char* kClientId = "inkora-print-e2e";
  static constexpr const char* kRedirectUri = "inkoraprinter:/oauth/callback";

  SigningServiceStandIn();

  std::string address() const { return server_.url(""); }
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string metadataUrl() const { return url("/.well-known/oauth-authorization-server"); }
  // Where the metadata says an envelope opens on the web ("{id}" for its id).
  std::string envelopeWebUrl() const { return "https://example.invalid/app/envelope/{id}"; }

  // What the metadata's authorization_response_iss_parameter_supported says:
  // true (at first), false, or nothing at all (nullopt).
  void setIssParameterSupported(std::optional<bool> supported);
  // The "iss" of the authorizations' redirects from now on: the issuer (at
  // first), another server's, or none.
  enum class ReplyIss { Issuer, Another, None };
  void answerAuthorizationsWithIss(ReplyIss iss);
  // The next authorization redirects with a state other than the one it was given.
  void answerNextAuthorizationWithAnotherState();
  // The next token request is answered 400 invalid_grant.
  void refuseNextTokenRequest();
  // Every token given so far is refused from now on (401 on upload).
  void revokeTokens();
  // The next upload of a valid token is answered with this status and body.
  void failNextUpload(int status, const std::string& body);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  std::vector<RecordedRequest> uploads() const { return requestsTo("/graphql"); }
  // The access tokens given, in order.
  std::vector<std::string> tokensGiven() const;
  // Why requests were refused, one line each, for failure messages.
  std::string complaints() const;

  // base64url(SHA-256(text)) without padding: an S256 code challenge.
  static std::string s256(const std::string& text);

  // Shell text for a recording "browser" (RecordingSchemeHandlers' thenRun)
  // that plays the user: for an http URL it fetches the page, as a browser
  // would the authorization page, and hands the redirect it answers with to
  // the application, as the desktop would an inkoraprinter: link. It also
  // appends the redirect to redirects.txt beside itself.
  static std::string browserPlayingTheUser(const std::filesystem::path& application);

 private:
  struct Grant {
    std::string code, challenge, clientId, redirectUri;
    bool used = false;
  };

  TestHttpReply answer(const RecordedRequest& request);
  TestHttpReply authorize(const RecordedRequest& request);
  TestHttpReply token(const RecordedRequest& request);
  TestHttpReply upload(const RecordedRequest& request);
  TestHttpReply refuse(int status, const std::string& error, const std::string& why);

  TestHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
  std::vector<std::string> tokens_;
  std::vector<std::string> revoked_;
  std::vector<std::string> complaints_;
  std::optional<bool> issParameterSupported_ = true;
  ReplyIss replyIss_ = ReplyIss::Issuer;
  bool anotherState_ = false;
  bool refuseToken_ = false;
  int failUploadStatus_ = 0;
  std::string failUploadBody_;
  int envelopes_ = 0;
};
