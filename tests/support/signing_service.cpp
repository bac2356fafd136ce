/*
 * Answers as an OAuth authorization server with PKCE plus an upload endpoint. Each request reaches
 * answer(), which routes by method and path while holding the mutex. authorize() stores a grant
 * with its challenge and redirects with a code. token() spends each code once, checks the verifier
 * and issues a token, and upload() accepts only issued tokens that were not revoked. The setters
 * change later replies, and refusals are kept for complaints().
 */
#include "support/signing_service.h"
#include "support/shell_text.h"
#include "support/url_text.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>

namespace {

// A missing field reads as empty, so the checks below treat it like an empty value.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

std::string randomText(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  // sizeof counts the terminating null, hence the minus one: 62 letters and digits to choose from.
  for (size_t i = 0; i < length; ++i) out += kAlphabet[device() % (sizeof kAlphabet - 1)];
  return out;
}

bool isVerifier(const std::string& text) {
  // The PKCE verifier form: 43 to 128 characters, each a letter, a digit or one of -._~.
  if (text.size() < 43 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

TestHttpReply json(int status, const std::string& reason, const nlohmann::json& body) {
  return {status, reason, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, body.dump(),
          std::chrono::milliseconds(0), false};
}

}  // namespace

SigningServiceStandIn::SigningServiceStandIn() {
  // Every request the server receives goes through answer(), which takes the mutex before
  // deciding.
  server_.setResponder([this](const RecordedRequest& request) { return answer(request); });
}

// A 32-byte SHA-256 digest is 44 base64 characters ending in one '='. After + becomes -, / becomes
// _ and the padding is dropped, 43 URL-safe characters remain, the length authorize() requires.
std::string SigningServiceStandIn::s256(const std::string& text) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string out = base64;
  g_free(base64);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  out.erase(std::find(out.begin(), out.end(), '='), out.end());
  return out;
}

// For an http URL, curl fetches only the headers and the Location value is appended to
// redirects.txt beside the handler script. The application then runs with that location as its
// argument. Other URLs, or a reply with no Location, end the script with nothing more done.
std::string SigningServiceStandIn::browserPlayingTheUser(const std::filesystem::path& application) {
  return "case \"$1\" in http://*)\n"
         "  location=$(curl -s -o /dev/null -D - \"$1\" | tr -d '\\r' | sed -n 's/^[Ll]ocation: //p')\n"
         "  [ -n \"$location\" ] || exit 0\n"
         "  printf '%s\\n' \"$location\" >> \"$(dirname \"$0\")/redirects.txt\"\n"
         "  exec " + ShellQuoted(application.string()) + " \"$location\" ;;\n"
         "esac";
}

void SigningServiceStandIn::setIssParameterSupported(std::optional<bool> supported) {
  std::lock_guard lock(mutex_);
  issParameterSupported_ = supported;
}

void SigningServiceStandIn::answerAuthorizationsWithIss(ReplyIss iss) {
  std::lock_guard lock(mutex_);
  replyIss_ = iss;
}

// One-shot: the first authorization after this clears the flag.
void SigningServiceStandIn::answerNextAuthorizationWithAnotherState() {
  std::lock_guard lock(mutex_);
  anotherState_ = true;
}

void SigningServiceStandIn::refuseNextTokenRequest() {
  std::lock_guard lock(mutex_);
  refuseToken_ = true;
}

// Copies the tokens given so far; tokens issued after this call still work.
void SigningServiceStandIn::revokeTokens() {
  std::lock_guard lock(mutex_);
  revoked_ = tokens_;
}

// A status of 0 means no failure is pending; upload() clears it after one use.
void SigningServiceStandIn::failNextUpload(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  failUploadStatus_ = status;
  failUploadBody_ = body;
}

std::vector<RecordedRequest> SigningServiceStandIn::requestsTo(const std::string& path) const {
  std::vector<RecordedRequest> found;
  for (const RecordedRequest& request : server_.requests())
    if (request.target.substr(0, request.target.find('?')) == path) found.push_back(request);
  return found;
}

std::vector<std::string> SigningServiceStandIn::tokensGiven() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::string SigningServiceStandIn::complaints() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& line : complaints_) out += "stand-in refused: " + line + "\n";
  return out;
}

// Runs with mutex_ already held by answer(). 401 gets the reason Unauthorized, and every other
// status gets Bad Request.
TestHttpReply SigningServiceStandIn::refuse(int status, const std::string& error, const std::string& why) {
  complaints_.push_back(std::to_string(status) + " " + error + ": " + why);
  return json(status, status == 401 ? "Unauthorized" : "Bad Request", {{"error", error}, {"error_description", why}});
}

TestHttpReply SigningServiceStandIn::answer(const RecordedRequest& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && path == "/.well-known/oauth-authorization-server") {
    // The endpoints come from url() and envelopeWebUrl(), so the client finds them here.
    nlohmann::json metadata = {{"issuer", address()},
                               {"authorization_endpoint", url("/authorize")},
                               {"token_endpoint", url("/token")},
                               {"response_types_supported", {"code"}},
                               {"grant_types_supported", {"authorization_code"}},
                               {"code_challenge_methods_supported", {"S256"}},
                               {"token_endpoint_auth_methods_supported", {"none"}},
                               {"inkora_graphql_endpoint", url("/graphql")},
                               {"inkora_envelope_web_url", envelopeWebUrl()}};
    if (issParameterSupported_)
      metadata["authorization_response_iss_parameter_supported"] = *issParameterSupported_;
    return json(200, "OK", metadata);
  }
  if (request.method == "GET" && path == "/authorize") return authorize(request);
  if (request.method == "POST" && path == "/token") return token(request);
  if (request.method == "POST" && path == "/graphql") return upload(request);
  complaints_.push_back("404 " + request.method + " " + request.target);
  return {404, "Not Found", {}, "", std::chrono::milliseconds(0), false};
}

TestHttpReply SigningServiceStandIn::authorize(const RecordedRequest& request) {
  size_t query = request.target.find('?');
  // With no query string there are no fields, so the first check refuses with
  // unsupported_response_type.
  auto fields = FormFields(query == std::string::npos ? "" : request.target.substr(query + 1));
  const std::string challenge = field(fields, "code_challenge");
  if (field(fields, "response_type") != "code") return refuse(400, "unsupported_response_type", "response_type");
  if (field(fields, "client_id") != kClientId) return refuse(400, "invalid_client", "client_id");
  if (field(fields, "redirect_uri") != kRedirectUri) return refuse(400, "invalid_request", "redirect_uri");
  if (field(fields, "code_challenge_method") != "S256") return refuse(400, "invalid_request", "method");
  // Only the length is checked here (43, see s256()); whether the challenge matches is settled in
  // token().
  if (challenge.size() != 43) return refuse(400, "invalid_request", "code_challenge");
  if (field(fields, "state").empty()) return refuse(400, "invalid_request", "state");

  Grant grant{"code-" + randomText(24), challenge, kClientId, kRedirectUri};
  grants_.push_back(grant);
  std::string state = field(fields, "state");
  // The redirect carries a state the client never sent; later authorizations are normal again.
  if (anotherState_) {
    anotherState_ = false;
    state = "not-" + state;
  }
  std::string location =
      std::string(kRedirectUri) + "?code=" + PercentEncoded(grant.code) + "&state=" + PercentEncoded(state);
  // With any other ReplyIss value, no iss is added.
  if (replyIss_ == ReplyIss::Issuer) location += "&iss=" + PercentEncoded(address());
  if (replyIss_ == ReplyIss::Another) location += "&iss=" + PercentEncoded("https://another.example");
  return {302, "Found", {{"Location", location}}, "", std::chrono::milliseconds(0), false};
}

TestHttpReply SigningServiceStandIn::token(const RecordedRequest& request) {
  if (request.header("Content-Type") != "application/x-www-form-urlencoded")
    return refuse(400, "invalid_request", "content type");
  auto fields = FormFields(request.body);
  if (field(fields, "grant_type") != "authorization_code") return refuse(400, "unsupported_grant_type", "grant_type");
  auto grant = std::find_if(grants_.begin(), grants_.end(),
                            [&](const Grant& g) { return g.code == field(fields, "code"); });
  // Marked used before the remaining checks, so a code is spent even when this exchange is then
  // refused, and replaying it always gets invalid_grant.
  if (grant == grants_.end() || grant->used) return refuse(400, "invalid_grant", "unknown or used code");
  grant->used = true;
  if (field(fields, "client_id") != grant->clientId) return refuse(400, "invalid_client", "client_id");
  if (field(fields, "redirect_uri") != grant->redirectUri) return refuse(400, "invalid_grant", "redirect_uri");
  const std::string verifier = field(fields, "code_verifier");
  // The verifier must have the PKCE form and also hash through s256() to the challenge saved at
  // authorization.
  if (!isVerifier(verifier) || s256(verifier) != grant->challenge)
    return refuse(400, "invalid_grant", "the code verifier does not match the challenge");
  // Checked after the code is spent and verified, so the forced refusal looks like a real expired
  // code.
  if (refuseToken_) {
    refuseToken_ = false;
    return refuse(400, "invalid_grant", "The authorization code has expired.");
  }
  std::string accessToken = "at-" + randomText(32);
  tokens_.push_back(accessToken);
  return json(200, "OK", {{"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

TestHttpReply SigningServiceStandIn::upload(const RecordedRequest& request) {
  std::string authorization = request.header("Authorization").value_or("");
  // Only a "Bearer " prefix counts. A missing or different header gives an empty token, which
  // matches no issued "at-" token.
  std::string given = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
  bool known = std::find(tokens_.begin(), tokens_.end(), given) != tokens_.end();
  bool revoked = std::find(revoked_.begin(), revoked_.end(), given) != revoked_.end();
  // Revocation wins over being known; both cases answer 401 in GraphQL error form.
  if (!known || revoked) {
    complaints_.push_back("401 upload with a token " + std::string(revoked ? "revoked" : "never given"));
    return json(401, "Unauthorized", {{"errors", nlohmann::json::array({{{"message", "Unauthorized"}}})}});
  }
  // A pending failure is sent once, with its body as given and no headers, then cleared.
  if (failUploadStatus_ != 0) {
    TestHttpReply reply{failUploadStatus_, "Failed", {}, failUploadBody_, std::chrono::milliseconds(0), false};
    failUploadStatus_ = 0;
    return reply;
  }
  // Envelope ids count up per service object from ENV-1.
  return json(200, "OK", {{"data", {{"alphaCreateEnvelope", {{"id", "ENV-" + std::to_string(++envelopes_)}}}}}});
}
