#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "station/console/view.h"
#include "station/report.h"

namespace fwu {

/// Where the status page listens.
struct StatusAddress {
  std::string host = "127.0.0.1";  ///< a numeric IPv4 or IPv6 address, bound exactly
  int port = 0;                    ///< 0: any free port (StatusPage::port() tells which)
};

/// Reads "ADDR:PORT" into `address`: ADDR a numeric IPv4 address or a bracketed IPv6 one
/// ("[::1]:8090"), empty for 127.0.0.1; PORT 0 to 65535. The error says what is wrong.
Error parse_status_address(const std::string& text, StatusAddress& address);

/// "http://ADDR:PORT/" (IPv6 in brackets).
std::string status_url(const StatusAddress& address);

/// How many clients are served at once; the next ones are answered 503 and closed.
inline constexpr size_t kMaxStatusClients = 32;
/// How many finished units the page and GET /status list.
inline constexpr size_t kStatusRecent = 50;
/// What an events client may have queued before its events are dropped and it is told to
/// reload (a client that does not read never holds more).
inline constexpr size_t kStatusQueueBytes = 256 * 1024;

/// The station's read-only status page: GET / (the page), GET /status (JSON), GET /events
/// (Server-Sent Events), served on threads of its own. As a StationView it is fed the console's
/// calls: each only updates its state under a short lock, never waits on a client.
class StatusPage : public StationView {
 public:
  /// The port it listens on (the one chosen, when asked for port 0).
  virtual int port() const = 0;
  /// The bytes that events clients have queued now, all clients together.
  virtual size_t queued_bytes() const = 0;
  /// How many events clients are connected now.
  virtual size_t event_clients() const = 0;
};

/// Listens on `address` and starts serving; `context` names the station and the image in the
/// records, as the report's lines do. The error names the address and the reason (in use, not
/// an address of this host, no thread to be had).
Error start_status_page(const StatusAddress& address, const ReportContext& context,
                        std::unique_ptr<StatusPage>& page);

}  // namespace fwu
