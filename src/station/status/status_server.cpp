#include "station/status/status_server.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "station/status/http_server.h"
#include "station/status/status_feed.h"
#include "station/status/status_json.h"

namespace fwu {

// The page, built into the program (status_page.html, through status_page.cpp.in).
extern const char* const kStatusPageHtml;

namespace {

using Json = nlohmann::ordered_json;

class StatusServer : public StatusPage {
 public:
  StatusServer(const ReportContext& context, const StatusLimits& limits)
      : feed_(context),
        server_(
            limits, [this](const std::string& path) { return reply(path); },
            [this] { publish(); }) {}

  ~StatusServer() override { server_.stop(); }

  Error start(const StatusAddress& address) { return server_.start(address); }

  int port() const override { return server_.port(); }
  size_t queued_bytes() const override { return server_.queued_bytes(); }
  size_t event_clients() const override { return server_.streams(); }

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
  }
  void unit_recorded(const DeviceRow& row, std::time_t when) override {
    feed_.unit_recorded(row, when);
  }

 private:
  // On the server's thread, as publish() is: a new stream's state and the events after it
  // follow each other with nothing lost or doubled between them.
  HttpServer::Reply reply(const std::string& path) {
    HttpServer::Reply r;
    if (path == "/") {
      const std::string n = nonce();
      r.type = "text/html; charset=utf-8";
      r.body = kStatusPageHtml;
      for (size_t at = 0; (at = r.body.find("NONCE", at)) != std::string::npos; at += n.size()) {
        r.body.replace(at, 5, n);
      }
      r.headers = {{"Content-Security-Policy",
                    "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
                        "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                        "frame-ancestors 'none'"}};
    } else if (path == "/status") {
      r.type = "application/json";
      feed_.with_state([&](const Json& j) { r.body = dumped(j) + "\n"; });
    } else if (path == "/events") {
      r.type = "text/event-stream";
      r.stream = true;
      // The whole state first: a page that connects (or reconnects) is complete at once.
      feed_.with_state([&](const Json& j) { r.body = "retry: 2000\ndata: " + dumped(j) + "\n\n"; });
    } else if (path == "/metrics") {
      r.type = "text/plain; version=0.0.4; charset=utf-8";
      r.body = feed_.metrics();
    } else {
      r.status = 404;
      r.type = "text/plain; charset=utf-8";
      r.body = "not found\n";
    }
    return r;
  }

  void publish() {
    feed_.publish([this](const StatusFeed::Events& events) { server_.broadcast(events); });
  }

  StatusFeed feed_;
  HttpServer server_;
};

}  // namespace

Error start_status_page(const StatusAddress& address, const ReportContext& context,
                        std::unique_ptr<StatusPage>& page, const StatusLimits& limits) {
  auto server = std::make_unique<StatusServer>(context, limits);
  if (Error e = server->start(address); !e.ok()) return e;
  page = std::move(server);
  return Error();
}

}  // namespace fwu
