/*
 * Finds the session's certificate bundle and gives back its path, never its content, after reading
 * the file once to see that a certificate is in it. The strict loader reports each failure as an
 * error, and the lenient one wraps it and turns that error into a logged warning and no path. The
 * check covers only PEM framing and base64, and the DER bytes are not parsed as X.509.
 */
#include "kestrum/aws/ca_bundle.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "kestrum/auth/digest.h"
#include "kestrum/aws/files.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::aws {

namespace {

Error denied(std::string message) {
  return Error::io(IoError::custom(IoKind::PermissionDenied, Text::from_lossy(message)));
}

// Whether the PEM text holds a CERTIFICATE block whose body decodes.
bool holds_certificate(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  size_t from = 0;
  while ((from = pem.find(kBegin, from)) != std::string_view::npos) {
    size_t body = from + kBegin.size();
    size_t end = pem.find(kEnd, body);
    // A begin marker with no end marker after it ends the search, as no later block could be
    // closed either.
    if (end == std::string_view::npos) return false;
    std::string base64;
    for (char c : pem.substr(body, end - body))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.push_back(c);
    // A block that is empty or does not decode is passed over, so one readable certificate further
    // down is enough.
    if (auto der = auth::base64_decode(base64); der && !der->empty()) return true;
    from = end + kEnd.size();
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> load_ca_bundle(const AwsSession& session) {
  std::optional<std::string> path = session.ca_bundle_path();
  if (!path) return std::optional<std::string>();
  std::optional<std::string> text = read_whole_file(*path);
  if (!text) return denied(fmt::format("could not read the certificate bundle {}: {}", *path, std::strerror(errno)));
  if (!holds_certificate(*text)) return denied(fmt::format("the certificate bundle {} holds no certificate", *path));
  return path;
}

std::optional<std::string> identity_ca_bundle(const AwsSession& session) {
  Result<std::optional<std::string>> bundle = load_ca_bundle(session);
  // A session that names no bundle also returns here, with none and without a warning.
  if (bundle) return *bundle;
  KS_LOG(log::Level::Warn, log::targets::kAwsSession, "{}; the identity services are reached with the platform's roots",
         bundle.error().message());
  return std::nullopt;
}

}  // namespace kestrum::aws
