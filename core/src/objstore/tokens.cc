/*
 * Obtains bearer tokens for Azure and Google storage and reads Google credentials documents into
 * token sources. Parsing a document yields a GoogleTokenSource that owns its strings and decoded
 * key bytes; the fetch functions then pick the branch for the variant held, build a request, send
 * it and read the answer into a BearerToken with an optional expiry. This code caches no token, so
 * a fetch from a networked source asks its endpoint again. The caller supplies `now`, which sets
 * both the times in a signed assertion and the expiry computed from a lifetime.
 */
#include "kestrum/objstore/tokens.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/aws/files.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/trim.h"

namespace kestrum::objstore {

namespace {

constexpr uint64_t kTokenAnswerLimit = 262144;
constexpr int64_t kMetadataTimeLimitMs = 2000;

Error invalid_input(std::string message) {
  return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy(message)));
}

// A missing key and a value of another kind look the same to the caller. The text is copied, so it
// outlives the document.
std::optional<std::string> json_text(const json::DocumentNode& doc, std::string_view key) {
  const json::DocumentNode* n = doc.find(key);
  if (!n || n->kind() != json::NodeKind::String) return std::nullopt;
  return std::string(n->as_string().view());
}

// Cuts an error body down for a message: "denied\r\nmore" gives "denied". The lossy conversion
// comes first because a body may hold arbitrary bytes.
std::string first_line(std::string_view body) {
  Text lossy = Text::from_lossy(body);
  std::string_view text = lossy.view();
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string base64url(std::string_view bytes) {
  // Bytes FB FF encode to "+/8=" and leave this function as "-_8": the URL alphabet without
  // padding, which JWT segments use.
  std::string out = auth::base64_encode(bytes);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A body that is not JSON or has no access_token string is an error, but a lifetime that is
// absent, negative or of another kind just leaves expires_at unset. With `now` at 1000 s, an
// expires_in of 3600, as number or string, gives 4600 s. `trim_lifetime` matters for the string
// form alone.
Result<BearerToken> parse_token_answer(std::string_view body, env::Instant now, bool trim_lifetime) {
  Result<json::DocumentNode> doc = json::parse_json_document(body, json::DocumentLimits{});
  if (!doc) return invalid_input("expected an access token: " + doc.error().message());
  std::optional<std::string> token = doc->kind() == json::NodeKind::Object ? json_text(*doc, "access_token") : std::nullopt;
  if (!token) return invalid_input("expected access_token in the token answer");
  BearerToken out{std::move(*token), std::nullopt};
  std::optional<uint64_t> lifetime;
  if (const json::DocumentNode* e = doc->find("expires_in")) {
    switch (e->kind()) {
      case json::NodeKind::String: {
        std::string_view text = e->as_string().view();
        lifetime = string::read_decimal_u64(trim_lifetime ? string::trim_unicode_white_space(text) : text);
        break;
      }
      case json::NodeKind::U64: lifetime = e->as_u64(); break;
      case json::NodeKind::I64:
        if (e->as_i64() >= 0) lifetime = static_cast<uint64_t>(e->as_i64());
        break;
      default: break;
    }
  }
  // The comparison comes before the addition so that the sum cannot overflow; a lifetime too large
  // to add leaves the expiry unset.
  if (lifetime && *lifetime < static_cast<uint64_t>(INT64_MAX - now.seconds))
    out.expires_at = env::Instant{now.seconds + static_cast<int64_t>(*lifetime), now.nanos};
  return out;
}

// Pairs become "a=1&b=2" in the given order. Encoding keeps an "&" or "=" inside a secret from
// ending its pair. fetch_azure_token also uses the result as a URL query.
std::string encode_token_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += "&";
    out += auth::uri_encode(name, false) + "=" + auth::uri_encode(value, false);
  }
  return out;
}

// Returns the raw body of an answer below 300 for the caller to parse. A status of 300 or more
// becomes a remote error with the body's first line; a failed send and an oversized body become
// invalid-input errors. The URL is masked before it enters a message.
Result<std::string> post_token_request(http::HttpAgent& agent, std::string_view url, std::string_view content_type,
                                       std::string_view body, Word store) {
  http::HeaderList headers{{"content-type", std::string(content_type)}};
  if (store.view() == "az") headers.emplace_back("accept", "application/json");
  auto answer = agent.send(http::HttpExchange{"POST", url, headers, body}, kTokenAnswerLimit);
  if (!answer) {
    // Depends on the agent's wording: if that prefix changed, an oversized answer would be
    // reported as a refusal.
    if (answer.error().text.starts_with("answer body over"))
      return invalid_input("could not read the token answer: " + answer.error().text);
    return invalid_input(fmt::format("the token endpoint {} refused: {}", mask_location_text(url), answer.error().text));
  }
  if (answer->status >= 300)
    return remote_error(store, "GetAccessToken", answer->status, "TokenError", first_line(answer->body),
                        mask_location_text(url));
  return std::move(answer->body);
}

Result<BearerToken> fetch_azure_token(const AzureTokenSource& source, http::HttpAgent& agent, env::Instant now) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  // A fixed token needs no request and gets no expiry, as nothing here states one.
  if (const auto* fixed = std::get_if<std::string>(&source)) return BearerToken{*fixed, std::nullopt};
  if (const auto* secret = std::get_if<AzureClientSecret>(&source)) {
    std::string form = encode_token_form({{"client_id", secret->client_id},
                                          {"client_secret", secret->client_secret},
                                          {"scope", std::string(kAzureStorageScope)},
                                          {"grant_type", "client_credentials"}});
    KS_ASSIGN_OR_RETURN(std::string body, post_token_request(agent, secret->token_url, kForm, form, "az"));
    return parse_token_answer(body, now);
  }
  if (const auto* assertion = std::get_if<AzureClientAssertion>(&source)) {
    // The file is read at each fetch, so a token replaced on disk is picked up by the next one.
    // Its text is trimmed below, since a final newline would otherwise become part of the
    // assertion.
    std::optional<std::string> text = aws::read_whole_file(assertion->token_file);
    if (!text)
      return invalid_input(fmt::format("could not read the federated token file {}: {}", assertion->token_file,
                                       std::strerror(errno)));
    std::string form = encode_token_form(
        {{"client_id", assertion->client_id},
         {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
         {"client_assertion", std::string(string::trim_unicode_white_space(*text))},
         {"scope", std::string(kAzureStorageScope)},
         {"grant_type", "client_credentials"}});
    KS_ASSIGN_OR_RETURN(std::string body, post_token_request(agent, assertion->token_url, kForm, form, "az"));
    return parse_token_answer(body, now);
  }
  // std::get throws if the variant holds anything else, so a new kind of source needs its own
  // branch above.
  const auto& identity = std::get<AzureManagedIdentity>(source);
  std::optional<Text> endpoint = env::lookup_setting(identity.environment, "IDENTITY_ENDPOINT");
  std::optional<Text> header = env::lookup_setting(identity.environment, "IDENTITY_HEADER");
  // Both settings must be present to use the endpoint they name; with one alone the request goes
  // to metadata_endpoint. The same condition picks the api-version and the x-identity-header
  // below, so the three must change together.
  std::string url = endpoint && header ? std::string(endpoint->view()) : identity.metadata_endpoint;
  http::HeaderList query{{"api-version", endpoint && header ? "2019-08-01" : "2018-02-01"},
                         {"resource", std::string(kAzureStorageResource)}};
  if (identity.client_id) query.emplace_back("client_id", *identity.client_id);
  http::HeaderList headers{{"metadata", "true"}};
  if (endpoint && header) headers.emplace_back("x-identity-header", std::string(header->view()));
  // This branch uses its own agent with 2-second limits instead of `agent`: on a host without an
  // identity service a connection may hang rather than fail.
  http::AgentSettings quick;
  quick.connect_timeout_ms = 2000;
  quick.request_timeout_ms = 2000;
  http::HttpAgent bounded(std::move(quick));
  std::string full = url + "?" + encode_token_form({query.begin(), query.end()});
  auto answer = bounded.send(http::HttpExchange{"GET", full, headers, std::nullopt}, kTokenAnswerLimit);
  if (!answer) {
    if (answer.error().text.starts_with("answer body over"))
      return invalid_input("could not read the identity answer: " + answer.error().text);
    return invalid_input(fmt::format("the Azure identity endpoint at {} answered no token: {}", mask_location_text(url),
                                     answer.error().text));
  }
  return parse_token_answer(answer->body, now);
}

// A full https URL is returned unchanged; other text, an http URL included, is taken as the
// account and encoded into the path. The "-" takes the place of the project, which Google infers
// from the account.
std::string impersonation_url(std::string_view target) {
  if (target.starts_with("https://")) return std::string(target);
  return fmt::format("{}/v1/projects/-/serviceAccounts/{}:generateAccessToken", kGoogleIamCredentials,
                     auth::uri_encode(target, false));
}

namespace {

// Chooses the source by the document's `type` and calls itself for the document nested in an
// impersonated one, as deep as the nesting goes. `doc` must not be null and need only live for the
// call.
Result<GoogleTokenSource> google_credentials_of(const json::DocumentNode* doc) {
  bool object = doc->kind() == json::NodeKind::Object;
  auto require = [&](std::string_view key) -> Result<std::string> {
    std::optional<std::string> v = object ? json_text(*doc, key) : std::nullopt;
    if (!v) return invalid_input(fmt::format("expected {} in a Google credentials document", key));
    return std::move(*v);
  };
  std::optional<std::string> type = object ? json_text(*doc, "type") : std::nullopt;
  // A document that is not an object ends here too, so the lookups below can rely on having one.
  if (!type) return invalid_input("expected a type in a Google credentials document");
  std::string token_uri = json_text(*doc, "token_uri").value_or(std::string(kGoogleTokenUri));
  if (type == "service_account") {
    GoogleServiceAccount a;
    KS_ASSIGN_OR_RETURN(a.client_email, require("client_email"));
    KS_ASSIGN_OR_RETURN(std::string pem, require("private_key"));
    // Keeps the decoded bytes, not the PEM text. Whether they hold an RSA key is first tested when
    // an assertion is signed, so a wrong key type passes this step.
    KS_ASSIGN_OR_RETURN(a.private_key, decode_pem_private_key(pem));
    a.key_id = json_text(*doc, "private_key_id");
    a.token_uri = token_uri;
    return a;
  }
  if (type == "impersonated_service_account") {
    const json::DocumentNode* source = doc->find("source_credentials");
    if (!source) return invalid_input("expected source_credentials in an impersonated credentials document");
    // Held through a pointer because its source is again a GoogleTokenSource, and a variant cannot
    // contain itself by value. It is filled while mutable and handed out as const.
    auto impersonated = std::make_shared<GoogleImpersonated>();
    KS_ASSIGN_OR_RETURN(impersonated->url, require("service_account_impersonation_url"));
    // Delegates may be an array or an object whose values are taken; entries that are not strings
    // are skipped. {"a":"x","b":3} gives one delegate, "x".
    if (const json::DocumentNode* d = doc->find("delegates")) {
      if (d->kind() == json::NodeKind::Array) {
        for (const json::DocumentNode& item : d->as_array())
          if (item.kind() == json::NodeKind::String) impersonated->delegates.emplace_back(item.as_string().view());
      } else if (d->kind() == json::NodeKind::Object) {
        for (const json::DocumentMember& m : d->as_object())
          if (m.value.kind() == json::NodeKind::String) impersonated->delegates.emplace_back(m.value.as_string().view());
      }
    }
    KS_ASSIGN_OR_RETURN(impersonated->source, google_credentials_of(source));
    return GoogleTokenSource(std::shared_ptr<const GoogleImpersonated>(std::move(impersonated)));
  }
  if (type == "authorized_user") {
    GoogleAuthorizedUser u;
    KS_ASSIGN_OR_RETURN(u.client_id, require("client_id"));
    KS_ASSIGN_OR_RETURN(u.client_secret, require("client_secret"));
    KS_ASSIGN_OR_RETURN(u.refresh_token, require("refresh_token"));
    u.token_uri = token_uri;
    return u;
  }
  return invalid_input(fmt::format("a Google credentials document of type {} is not one this client obtains a token "
                                   "from; name a service account, an authorized user, or an access token",
                                   *type));
}

}  // namespace

// Joins the lines that are not markers into one base64 text. A line beginning with five dashes is
// dropped whatever its label says, and bare base64 without markers is accepted as well.
Result<std::string> decode_pem_private_key(std::string_view pem) {
  std::string body;
  while (!pem.empty()) {
    size_t nl = pem.find('\n');
    std::string_view line = pem.substr(0, nl);
    pem = nl == std::string_view::npos ? std::string_view() : pem.substr(nl + 1);
    if (line.empty() || (line.size() >= 5 && line.starts_with("-----"))) continue;
    // Every white-space character goes, inside a line too.
    Text lossy = Text::from_lossy(line);
    std::string_view rest = lossy.view();
    // Steps by whole UTF-8 characters, where bytes of the form 10xxxxxx continue the one before. A
    // no-break space is the two bytes C2 A0, which must be tested together to be recognised as
    // white space.
    for (size_t at = 0; at < rest.size();) {
      size_t width = 1;
      while (at + width < rest.size() && (static_cast<unsigned char>(rest[at + width]) & 0xC0) == 0x80) ++width;
      std::string_view ch = rest.substr(at, width);
      if (!string::trim_unicode_white_space(ch).empty()) body.append(ch);
      at += width;
    }
  }
  std::optional<std::string> bytes = auth::base64_decode(body);
  if (!bytes) return invalid_input("expected a PEM-wrapped private key: the body is not standard base64");
  return std::move(*bytes);
}

Result<GoogleTokenSource> parse_google_credentials(std::string_view document) {
  Result<json::DocumentNode> doc = json::parse_json_document(document, json::DocumentLimits{});
  if (!doc) return invalid_input("expected a Google credentials document: " + doc.error().message());
  return google_credentials_of(&*doc);
}

namespace {

// Call it on the thread of the failed OpenSSL call, before other OpenSSL work, as the error queue
// is per thread. It reports the oldest entry and clears the rest, so a later failure does not pick
// up a leftover.
std::string library_text() {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

// The RSA key of a PKCS#8 document whose algorithm is rsaEncryption.
Result<EVP_PKEY*> load_pkcs8_rsa_key(const std::string& der) {
  auto refuse = [](std::string why) { return invalid_input("expected an RSA private key: " + why); };
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  // On success this moves `at` past the bytes it read, which is how trailing data is detected
  // below.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
  if (!info) return refuse(library_text());
  if (at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return refuse("bytes follow the key document");
  }
  const ASN1_OBJECT* algorithm = nullptr;
  const X509_ALGOR* parameters = nullptr;
  // `algorithm` points into `info`, so it has to be examined before `info` is freed.
  PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &parameters, info);
  // An RSA-PSS key has a different identifier and is refused here, although it is RSA too.
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return refuse("the key document holds no rsaEncryption key");
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return refuse(library_text());
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return refuse("the key document holds no rsaEncryption key");
  }
  // Ownership passes to the caller, who must call EVP_PKEY_free.
  return key;
}

}  // namespace

// Builds the JWT "header.claims.signature" as text, signed with RS256 (RSA over SHA-256). The
// account's strings and the scope go through write_json_string, so a quote in them cannot break
// the JSON.
Result<std::string> sign_service_account_assertion(const GoogleServiceAccount& account, std::string_view scope,
                                                   env::Instant now) {
  if (now.seconds < 0) return invalid_input("expected a clock reading at or after the Unix epoch");
  int64_t issued = now.seconds;
  // One hour of validity: issued at 1000 gives an expiry of 4600. Near the top of int64_t the sum
  // is capped instead of overflowing.
  int64_t expires = issued > INT64_MAX - 3600 ? INT64_MAX : issued + 3600;
  std::string header = R"({"alg":"RS256")";
  if (account.key_id) {
    header += ",\"kid\":";
    json::write_json_string(header, *account.key_id);
  }
  header += R"(,"typ":"JWT"})";
  std::string claims = "{\"aud\":";
  json::write_json_string(claims, account.token_uri);
  claims += fmt::format(",\"exp\":{},\"iat\":{},\"iss\":", expires, issued);
  json::write_json_string(claims, account.client_email);
  claims += ",\"scope\":";
  json::write_json_string(claims, scope);
  claims += "}";
  std::string input = base64url(header) + "." + base64url(claims);

  // A failure to load the key returns while there is nothing to free. Between here and the two
  // frees there must be no early return, or the key and the context would leak.
  KS_ASSIGN_OR_RETURN(EVP_PKEY* key, load_pkcs8_rsa_key(account.private_key));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  size_t length = 0;
  // The first EVP_DigestSign has no buffer and asks for the maximum length; the second writes the
  // signature and sets the real length, hence the second resize. A 2048-bit key gives 256 bytes,
  // or 342 characters after base64url.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return invalid_input("could not sign the assertion: " + library_text());
  return input + "." + base64url(signature);
}

Result<BearerToken> fetch_google_token(const GoogleTokenSource& source, http::HttpAgent& agent, std::string_view scope,
                                       env::Instant now) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (const auto* account = std::get_if<GoogleServiceAccount>(&source)) {
    KS_ASSIGN_OR_RETURN(std::string jwt, sign_service_account_assertion(*account, scope, now));
    std::string form =
        encode_token_form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}});
    KS_ASSIGN_OR_RETURN(std::string body, post_token_request(agent, account->token_uri, kForm, form, "gs"));
    return parse_token_answer(body, now, false);
  }
  if (const auto* user = std::get_if<GoogleAuthorizedUser>(&source)) {
    std::string form = encode_token_form({{"grant_type", "refresh_token"},
                                          {"client_id", user->client_id},
                                          {"client_secret", user->client_secret},
                                          {"refresh_token", user->refresh_token}});
    KS_ASSIGN_OR_RETURN(std::string body, post_token_request(agent, user->token_uri, kForm, form, "gs"));
    return parse_token_answer(body, now, false);
  }
  if (const auto* impersonated = std::get_if<std::shared_ptr<const GoogleImpersonated>>(&source)) {
    // The source's own token comes first, through a recursive call with the same scope, and then
    // authorizes the request for the impersonated account. A failure at any level ends the fetch.
    KS_ASSIGN_OR_RETURN(BearerToken source_token, fetch_google_token((*impersonated)->source, agent, scope, now));
    std::string body = "{\"delegates\":[";
    for (size_t i = 0; i < (*impersonated)->delegates.size(); ++i) {
      if (i) body += ",";
      json::write_json_string(body, (*impersonated)->delegates[i]);
    }
    body += "],\"lifetime\":\"3600s\",\"scope\":[";
    json::write_json_string(body, scope);
    body += "]}";
    http::HeaderList headers{{"content-type", "application/json"}, {"authorization", "Bearer " + source_token.token}};
    auto answer = agent.send(http::HttpExchange{"POST", (*impersonated)->url, headers, body}, kTokenAnswerLimit);
    if (!answer)
      return invalid_input(fmt::format("the token endpoint {} refused: {}", mask_location_text((*impersonated)->url),
                                       answer.error().text));
    if (answer->status >= 300)
      return remote_error("gs", "GetAccessToken", answer->status, "TokenError", first_line(answer->body),
                          mask_location_text((*impersonated)->url));
    // parse_token_answer does not fit this answer: the token is named accessToken, and expireTime
    // is a point in time, not a lifetime to add to `now`. Without expireTime the token has no
    // expiry.
    Result<json::DocumentNode> doc = json::parse_json_document(answer->body, json::DocumentLimits{});
    if (!doc) return invalid_input("expected an access token: " + doc.error().message());
    std::optional<std::string> token = doc->kind() == json::NodeKind::Object ? json_text(*doc, "accessToken") : std::nullopt;
    if (!token) return invalid_input("expected accessToken in the impersonation answer");
    BearerToken out{std::move(*token), std::nullopt};
    if (auto expire = json_text(*doc, "expireTime")) out.expires_at = aws::parse_instant_text(*expire);
    return out;
  }
  const auto& server = std::get<GoogleMetadataServer>(source);
  std::string host = server.host;
  if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;
  std::string url = host + "/computeMetadata/v1/instance/service-accounts/default/token";
  // Google's metadata server refuses requests that lack this header.
  http::HeaderList headers{{"Metadata-Flavor", "Google"}};
  // The metadata server answers at once where there is one: a host that
  // holds the request open is not one, so the wait is 2 seconds at most.
  auto answer =
      agent.send(http::HttpExchange{"GET", url, headers, std::nullopt, kMetadataTimeLimitMs}, kTokenAnswerLimit);
  if (!answer) {
    if (answer.error().over_limit) {
      return invalid_input(fmt::format("could not read the metadata answer: {}", answer.error().text));
    }
    return invalid_input(fmt::format("the Google metadata server at {} answered no token: {}",
                                     mask_location_text(server.host), answer.error().text));
  }
  if (answer->status >= 300)
    return remote_error("gs", "GetAccessToken", answer->status, "TokenError", first_line(answer->body),
                        mask_location_text(url));
  return parse_token_answer(answer->body, now, false);
}

}  // namespace kestrum::objstore
