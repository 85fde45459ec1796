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

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Once each, whichever of the handlers and the error handler comes first.
void plain_headers(httplib::Response& res) {
  for (const auto& [name, value] : {std::pair{"Content-Security-Policy", kPlainPolicy},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Cache-Control", "no-store"},
                                    {"Referrer-Policy", "no-referrer"}}) {
    if (!res.has_header(name)) res.set_header(name, value);
  }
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
