#pragma once

#include <httplib.h>

#include <string>

namespace fwu {

/// Every response: no sniffing of JSON as HTML, no framing, nothing kept.
inline constexpr const char* kPlainPolicy = "default-src 'none'; frame-ancestors 'none'";

/// A fresh script nonce for the page's Content-Security-Policy (16 random bytes in base64).
std::string nonce();

/// `res` made a refusal with `status` and `text`; the connection closes after it.
void refuse(httplib::Response& res, int status, const std::string& text);

/// The headers that every response carries (CSP, nosniff, no-store, no referrer), where the
/// handler has not set them.
void plain_headers(httplib::Response& res);

/// Whether the host part of a Host header ("localhost:8090", "[::1]:8090") names this machine's
/// loopback.
bool loopback_name(const std::string& host_header);

}  // namespace fwu
