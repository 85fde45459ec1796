#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fwu {

/// Every response: no sniffing of JSON as HTML, no framing, nothing kept.
inline constexpr const char* kPlainPolicy = "default-src 'none'; frame-ancestors 'none'";

/// A fresh script nonce for the page's Content-Security-Policy (16 random bytes in base64).
std::string nonce();

/// What a request is, as far as the page's rules go: its method, target, version and every
/// header line as it was received (names as sent, in order).
struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  bool folded = false;  ///< a header line continued on the next (obs-fold)
};

/// An answer made before any path is looked at.
struct HttpAnswer {
  int status = 200;
  std::string text;                                        ///< the body, a line of plain text
  std::vector<std::pair<std::string, std::string>> extra;  ///< headers beyond the plain ones
};

/// Whether `request` is one the page answers (a GET or HEAD without a body, unambiguous, named
/// for this host when `loopback`); if not, the refusal: 400 for what a proxy could read
/// otherwise (two Host or Content-Length headers, a name with a space, a folded line, a
/// Transfer-Encoding), 421 for another host's name, 405 for another method, 413 for a body.
bool screen_request(const HttpRequest& request, bool loopback, HttpAnswer& refusal);

/// The headers that every response carries (CSP, nosniff, no-store, no referrer).
std::vector<std::pair<std::string, std::string>> plain_headers();

/// Whether the host part of a Host header ("localhost:8090", "[::1]:8090") names this machine's
/// loopback.
bool loopback_name(const std::string& host_header);

}  // namespace fwu
