/*
 * Turns an ADDR:PORT text into a numeric host and a port, and such a pair back into an http URL.
 * The brackets of an IPv6 host come off on the way in and go back on in the URL.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/numbers.h"
#include "station/status/status_server.h"

namespace fwu {

Error parse_status_address(const std::string& text, StatusAddress& address) {
  // The last colon splits: "[::1]:80" gives "[::1]" and "80", while a bare "::1" gives host ":"
  // and is refused as IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("not ADDR:PORT");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  uint64_t number = 0;
  if (Error e = parse_whole(port, 0, 65535, number); !e.ok()) return Error("port " + e.text());
  if (host.empty()) {
    host = "127.0.0.1";
  } else if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error("an IPv6 address without its ]");
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return Error("not an IPv6 address");
  } else {
    // Names are not looked up: a name may stand for several addresses, and the one bound is
    // to be exactly the one given.
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1) {
      return Error("not a numeric IPv4 address (IPv6 in brackets: [::1]:PORT)");
    }
  }
  // Written only after each check has passed, so an error leaves the caller's address untouched.
  address.host = host;
  address.port = static_cast<int>(number);
  return Error();
}

std::string status_url(const StatusAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port) + "/";
}

}  // namespace fwu
