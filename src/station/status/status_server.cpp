#include "station/status/status_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/errno_text.h"
#include "base/stop.h"
#include "station/status/connection_pool.h"
#include "station/status/http_rules.h"
#include "station/status/status_feed.h"
#include "station/status/status_json.h"

namespace fwu {

// The page, built into the program (status_page.html, through status_page.cpp.in).
extern const char* const kStatusPageHtml;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Events are gathered for a tenth of a second: a block acknowledged changes a row many times a
// second, and a page shows no more than a terminal does.
constexpr auto kFrame = std::chrono::milliseconds(100);
// An idle events client is looked at this often (gone: its thread is freed), and sent a
// comment line after kHeartbeat, for the proxies and the clients that went away without a word.
constexpr auto kProbe = std::chrono::seconds(1);
constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr int kSendBuffer = 128 * 1024;
// A request is its request line and headers: nothing it sends may take more.
constexpr size_t kMaxHeaderBytes = 16 * 1024;

// One events client: what is queued for it, up to kStatusQueueBytes.
struct EventClient {
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t bytes = 0;
  bool overflowed = false;  // events were dropped: it is told to reload
  std::chrono::steady_clock::time_point written = std::chrono::steady_clock::now();
  std::condition_variable woken;
};

class StatusServer : public StatusPage {
 public:
  explicit StatusServer(const ReportContext& context) : feed_(context) {}

  ~StatusServer() override { stop(); }

  Error start(const StatusAddress& address) {
    loopback_ = address.host.starts_with("127.") || address.host == "::1";
    configure();
    errno = 0;
    const bool bound = address.port == 0 ? (port_ = server_.bind_to_any_port(address.host)) > 0
                                         : server_.bind_to_port(address.host, address.port);
    if (!bound) {
      const int error = errno;
      return Error("cannot listen on " + status_url(address) +
                   (error ? ": " + errno_text(error) : std::string()));
    }
    if (address.port != 0) port_ = address.port;
    try {
      pool_.emplace();
      listener_ = std::thread([this] {
        server_.listen_after_bind();
        listener_ended_ = true;
      });
      publisher_.emplace([this](StopToken stop) { publish_frames(stop); });
    } catch (const std::system_error& e) {
      stop();
      return Error("cannot serve " + status_url(address) + ": " + errno_text(e.code().value()));
    }
    return Error();
  }

  int port() const override { return port_; }

  size_t queued_bytes() const override {
    std::lock_guard lock(clients_mutex_);
    size_t bytes = 0;
    for (const auto& c : clients_) bytes += c->bytes;
    return bytes;
  }

  size_t event_clients() const override {
    std::lock_guard lock(clients_mutex_);
    return clients_.size();
  }

  // The console's calls, from the station's threads: a copy under a short lock, no more. The
  // page shows units by their rows and records; the steps and the station's lines are the
  // console's.
  void unit_started(const DeviceRow& row) override { unit_changed(row); }
  void unit_changed(const DeviceRow& row) override { feed_.unit_changed(row); }
  void unit_step(std::string_view, const UnitStep&) override {}
  void note(std::string_view) override {}
  // The lost records are in the counters (the tally); the text is the console's.
  void error(std::string_view) override {}
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    feed_.unit_finished(row, tally);
  }
  void finish(const std::vector<DeviceRow>&, const StationTally& tally) override {
    feed_.finish(tally);
    publish();
  }

 private:
  void configure() {
    server_.new_task_queue = [this] { return new PoolQueue(*pool_); };
    // Not httplib's SO_REUSEPORT: a second station on the same port is refused, not served
    // beside the first. The send buffer (which accepted sockets inherit) bounds what the kernel
    // keeps for a client that does not read.
    server_.set_socket_options([](int sock) {
      const int yes = 1, buffer = kSendBuffer;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    });
    server_.set_read_timeout(3, 0);
    server_.set_write_timeout(5, 0);
    server_.set_keep_alive_timeout(2);
    server_.set_payload_max_length(0);
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(res.status == 404 ? "not found\n" : "refused\n",
                        "text/plain; charset=utf-8");
      }
      plain_headers(res);
    });
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { page(res); });
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      plain_headers(res);
      std::string state;
      feed_.with_state([&](const Json& j) { state = dumped(j) + "\n"; });
      res.set_content(state, "application/json");
    });
    server_.Get("/events",
                [this](const httplib::Request&, httplib::Response& res) { events(res); });
  }

  // Everything that is not a bounded GET, before any routing.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    size_t bytes = req.target.size();
    for (const auto& [name, value] : req.headers) bytes += name.size() + value.size() + 4;
    const bool closing = req.get_header_value("Connection") == "close";
    if (!pool_admits_this_connection()) {
      refuse(res, 503, "too many clients");
      res.set_header("Retry-After", "5");
    } else if (loopback_ && !loopback_name(req.get_header_value("Host"))) {
      // A page on loopback is for this machine's browsers: a name that is not a loopback one
      // is another site's, rebound to 127.0.0.1 to read the station through the user's browser.
      refuse(res, 421, "not this host");
    } else if (req.method != "GET") {
      refuse(res, 405, "only GET");
      res.set_header("Allow", "GET");
    } else if (bytes > kMaxHeaderBytes) {
      refuse(res, 431, "request too large");
    } else if ((req.has_header("Content-Length") &&
                req.get_header_value("Content-Length") != "0") ||
               req.has_header("Transfer-Encoding")) {
      refuse(res, 413, "no body is taken");
    } else {
      return R::Unhandled;
    }
    // httplib says it itself then.
    if (closing) res.headers.erase("Connection");
    plain_headers(res);
    return R::Handled;
  }

  void page(httplib::Response& res) {
    const std::string n = nonce();
    std::string html = kStatusPageHtml;
    for (size_t at = 0; (at = html.find("NONCE", at)) != std::string::npos; at += n.size()) {
      html.replace(at, 5, n);
    }
    res.set_header("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + n +
                                                  "'; style-src 'nonce-" + n +
                                                  "'; connect-src 'self'; base-uri 'none'; "
                                                  "form-action 'none'; frame-ancestors 'none'");
    plain_headers(res);
    res.set_content(html, "text/html; charset=utf-8");
  }

  void events(httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
    feed_.with_state([&](const Json& j) {
      // The whole state first: a page that connects (or reconnects) is complete at once.
      // Beyond the bound if need be: it is what the client is to start from.
      auto state = std::make_shared<const std::string>("retry: 2000\ndata: " + dumped(j) + "\n\n");
      std::lock_guard lock(clients_mutex_);
      client->queue.push_back(std::move(state));
      clients_.push_back(client);
    });
    plain_headers(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) { return stream(*client, sink); },
        [this, client](bool) {
          std::lock_guard lock(clients_mutex_);
          clients_.remove(client);
        });
  }

  // One write to an events client: what is queued, a reload when events were dropped, or a
  // heartbeat. The write may wait on the client; nothing else waits on it.
  bool stream(EventClient& client, httplib::DataSink& sink) {
    std::string out;
    bool last = false, stopping = false;
    {
      std::unique_lock lock(clients_mutex_);
      const bool woken = client.woken.wait_for(
          lock, kProbe, [&] { return stopping_ || client.overflowed || !client.queue.empty(); });
      if (!woken) {
        lock.unlock();
        if (!sink.is_writable()) return false;
        if (Clock::now() - client.written < kHeartbeat) return true;
        out = ": still here\n\n";
        lock.lock();
      }
      stopping = stopping_;
      if (stopping_) {
        last = true;
      } else if (client.overflowed) {
        // It missed events: it reconnects and gets the whole state again.
        out = "event: reload\ndata: {}\n\n";
        last = true;
      }
      for (const auto& e : client.queue) out += *e;
      client.queue.clear();
      client.bytes = 0;
    }
    if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    client.written = Clock::now();
    if (stopping) {
      sink.done();  // the connection ends with the server
      return true;
    }
    // Not sink.done() for a reload: httplib would keep the connection for another request,
    // and the client would wait on a stream that has ended.
    return !last;
  }

  void queue_locked(EventClient& client, std::shared_ptr<const std::string> event) {
    if (client.overflowed) return;
    if (client.bytes + event->size() > kStatusQueueBytes) {
      client.queue.clear();
      client.bytes = 0;
      client.overflowed = true;
    } else {
      client.bytes += event->size();
      client.queue.push_back(std::move(event));
    }
    client.woken.notify_one();
  }

  void publish_frames(const StopToken& stop) {
    while (!stop.sleep_for(kFrame)) publish();
  }

  void publish() {
    feed_.publish([this](const StatusFeed::Events& events) {
      std::lock_guard lock(clients_mutex_);
      for (const auto& e : events) {
        for (const auto& c : clients_) queue_locked(*c, e);
      }
    });
  }

  void stop() {
    publisher_.reset();
    {
      std::lock_guard lock(clients_mutex_);
      stopping_ = true;
      for (const auto& c : clients_) c->woken.notify_all();
    }
    // httplib's stop() does nothing until the listener has begun to listen: a page stopped
    // right after its start would leave the listener in accept() for good.
    while (listener_.joinable() && !server_.is_running() && !listener_ended_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
    if (listener_.joinable()) listener_.join();
    if (pool_) pool_->shutdown();
  }

  httplib::Server server_;
  int port_ = 0;
  bool loopback_ = false;  // bound to a loopback address: only loopback names are served

  StatusFeed feed_;

  // The events clients: guards what follows, up to the threads.
  mutable std::mutex clients_mutex_;
  std::list<std::shared_ptr<EventClient>> clients_;
  bool stopping_ = false;

  std::optional<ConnectionPool> pool_;
  std::thread listener_;
  std::atomic<bool> listener_ended_{false};
  std::optional<StopThread> publisher_;
};

}  // namespace

Error start_status_page(const StatusAddress& address, const ReportContext& context,
                        std::unique_ptr<StatusPage>& page) {
  auto server = std::make_unique<StatusServer>(context);
  if (Error e = server->start(address); !e.ok()) return e;
  page = std::move(server);
  return Error();
}

}  // namespace fwu
