#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "station/status/http_rules.h"
#include "station/status/status_server.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace fwu {

/// libmicrohttpd's server on one thread of its own, under the page's limits: a request's line
/// and headers bounded as they arrive (the connection's memory) and complete within
/// `StatusLimits::request_time`; connections and event streams capped per address and in all,
/// the oldest that is not being answered giving way to a new one. Every callback, the handler's
/// and the frame's among them, runs on that thread.
class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string type;  ///< Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  ///< beyond the plain ones
    bool stream = false;  ///< an event stream that starts with `body`
  };
  using Events = std::vector<std::shared_ptr<const std::string>>;
  /// A GET's (or HEAD's) answer for `path`, the request having passed screen_request().
  using Handler = std::function<Reply(const std::string& path)>;

  HttpServer(const StatusLimits& limits, Handler handler, std::function<void()> frame);
  ~HttpServer();

  /// Binds `address` and starts the server's thread; the error names the address and why.
  Error start(const StatusAddress& address);
  /// Ends every stream, then the server.
  void stop();
  int port() const { return port_; }

  /// Queues `events` for every stream (on the server's thread, from the frame).
  void broadcast(const Events& events);
  size_t streams() const;
  size_t queued_bytes() const;

  struct Stream;
  struct Peer;

 private:
  void loop();
  void reap(std::chrono::steady_clock::time_point now);
  void heartbeat(std::chrono::steady_clock::time_point now);
  bool admit(MHD_Connection* connection);
  Peer* oldest(const std::string& address, bool streams_only, const Peer* besides);
  void close(Peer& peer);
  bool screen(MHD_Connection* connection, const char* method, const char* version);
  bool answer(MHD_Connection* connection, const char* url, const char* method);
  bool open_stream(MHD_Connection* connection, Peer& peer, const Reply& reply);
  Peer* peer_of(MHD_Connection* connection);
  void queue(Stream& stream, std::shared_ptr<const std::string> event);

  friend struct HttpCallbacks;

  const StatusLimits limits_;
  Handler handler_;
  std::function<void()> frame_;
  bool loopback_ = false;
  int port_ = 0;
  int listen_fd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // The server's thread's alone, but for the counts that other threads read under mutex_.
  std::map<MHD_Connection*, std::unique_ptr<Peer>> peers_;
  mutable std::mutex mutex_;
  std::map<Stream*, std::shared_ptr<Stream>> streams_;
  size_t queued_ = 0;
};

}  // namespace fwu
