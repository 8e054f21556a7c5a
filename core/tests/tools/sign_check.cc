// Signs requests read from standard input and writes the headers that the
// signer answers, for the Python tests to compare with another signer.
//
// Input: one request a line, fields separated by tabs, each field in
// hexadecimal: service, region, access key id, secret, session token (empty
// for none), seconds since the epoch, method, host, path, payload hash, then
// name/value pairs: "Q" or "H" (hex too) followed by the name and the value.
// Output: per request, one "name\tvalue" line per answered header, then an
// empty line.
#include <iostream>
#include <string>
#include <vector>

#include "kestrum/auth/sigv4.h"

namespace {

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(unhex(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

int main() {
  using namespace kestrum;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> f = split_fields(line);
    if (f.size() < 10) return 2;
    std::optional<std::string> token;
    if (!f[4].empty()) token = f[4];
    auth::SigV4Signer signer(f[2], f[3], f[1], token, f[0]);
    auth::HeaderList query, headers;
    for (size_t i = 10; i + 2 < f.size(); i += 3) {
      (f[i] == "Q" ? query : headers).emplace_back(f[i + 1], f[i + 2]);
    }
    env::Instant now{std::stoll(f[5]), 0};
    for (const auto& [name, value] : auth::sign_request_sigv4(signer, f[6], f[7], f[8], query, headers, f[9], now))
      std::cout << name << '\t' << value << '\n';
    std::cout << '\n';
  }
  return 0;
}
