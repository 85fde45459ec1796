#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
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

/// How many finished units the page and GET /status list.
inline constexpr size_t kStatusRecent = 50;
/// How many failed and interrupted units they list (the older ones are counted).
inline constexpr size_t kStatusFailures = 500;
/// What an events client may have queued beyond the whole state it started with before its
/// events are dropped and it is told to reload (a client that does not read never holds more).
inline constexpr size_t kStatusQueueBytes = 256 * 1024;

/// What the page's server lets a client have. At a cap, the oldest connection of the same
/// address (or of all, at the cap in all) that has no request being answered is closed for the
/// new one: a slow sender, an idle connection or an idle event stream, never a GET / being
/// answered.
struct StatusLimits {
  /// A request's line and headers must be complete within this, from its first byte (a
  /// connection idle between requests is closed then too).
  std::chrono::milliseconds request_time{3000};
  /// A connection that neither sends nor takes a byte for this long is closed.
  unsigned idle_seconds = 5;
  size_t connections = 128;  ///< in all
  size_t connections_per_address = 32;
  size_t streams = 32;  ///< event streams, in all
  size_t streams_per_address = 8;
  /// A connection's memory: the request's line and headers and what is being sent; a request
  /// that needs more is answered 431 (or 414) and closed.
  size_t connection_bytes = 32 * 1024;
  /// An idle event stream gets a comment line this often (so that a client gone is noticed).
  std::chrono::milliseconds heartbeat{15000};
};

/// The station's read-only status page: GET / (the page), GET /status (JSON), GET /events
/// (Server-Sent Events), GET /metrics (Prometheus), served on a thread of its own. As a StationView
/// it is fed the console's calls: each only updates its state under a short lock, never waits on a
/// client.
class StatusPage : public StationView {
 public:
  /// The port it listens on (the one chosen, when asked for port 0).
  virtual int port() const = 0;
  /// The bytes that events clients have queued now, all clients together.
  virtual size_t queued_bytes() const = 0;
  /// How many events clients are connected now.
  virtual size_t event_clients() const = 0;
  /// A record that the station wrote before serving (a unit an earlier station left
  /// interrupted), ended at `when`: listed as the finished units are, counted by its result.
  virtual void unit_recorded(const DeviceRow& row, std::time_t when) = 0;
};

/// Listens on `address` and starts serving; `context` names the station and the image in the
/// records, as the report's lines do. The error names the address and the reason (in use, not
/// an address of this host, no thread to be had).
Error start_status_page(const StatusAddress& address, const ReportContext& context,
                        std::unique_ptr<StatusPage>& page, const StatusLimits& limits = {});

}  // namespace fwu
