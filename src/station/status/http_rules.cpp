#include "station/status/http_rules.h"

#include <cctype>
#include <random>

namespace fwu {

std::string nonce() {
  std::random_device device;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(device() & 0xFF);
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) text += kDigits[(v >> k) & 63];
  }
  return text;
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A header name is a token: a space or a control in it is a line a proxy may read otherwise.
bool token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != name.npos) {
      return false;
    }
  }
  return true;
}

bool refused(HttpAnswer& answer, int status, std::string text,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
  answer = {status, std::move(text), std::move(extra)};
  return false;
}

}  // namespace

bool screen_request(const HttpRequest& request, bool loopback, HttpAnswer& refusal) {
  size_t hosts = 0, lengths = 0;
  std::string host, length;
  bool chunked = false;
  if (request.folded) return refused(refusal, 400, "malformed header");
  for (const auto& [name, value] : request.headers) {
    // A folded line's value keeps its line break; a bare CR or LF in a value is one too.
    if (!token(name) || value.find_first_of("\r\n") != std::string::npos) {
      return refused(refusal, 400, "malformed header");
    }
    if (same_name(name, "Host")) ++hosts, host = value;
    if (same_name(name, "Content-Length")) ++lengths, length = value;
    if (same_name(name, "Transfer-Encoding")) chunked = true;
  }
  if (hosts > 1 || lengths > 1) return refused(refusal, 400, "ambiguous request");
  if (request.version == "HTTP/1.1" && hosts == 0) return refused(refusal, 400, "no Host");
  if (loopback && !loopback_name(host)) {
    // A page on loopback is for this machine's browsers: a name that is not a loopback one
    // is another site's, rebound to 127.0.0.1 to read the station through the user's browser.
    return refused(refusal, 421, "not this host");
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return refused(refusal, 405, "only GET", {{"Allow", "GET, HEAD"}});
  }
  // Both a length and a chunked body: the one a proxy reads may not be the one we would.
  if (chunked && lengths) return refused(refusal, 400, "ambiguous request");
  if (chunked || (lengths && length != "0")) return refused(refusal, 413, "no body is taken");
  return true;
}

std::vector<std::pair<std::string, std::string>> plain_headers() {
  return {{"Content-Security-Policy", kPlainPolicy},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"}};
}

bool loopback_name(const std::string& host_header) {
  std::string host = host_header;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 127.x by number only: "127.example.com" is a name anybody may point anywhere.
  const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
         (numeric && host.starts_with("127."));
}

}  // namespace fwu
