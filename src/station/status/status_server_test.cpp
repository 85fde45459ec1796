#include "station/status/status_server.h"

#include "station/status/status_test_kit.h"

namespace fwu {
namespace {

using namespace status_test;

TEST(StatusAddress, ReadsNumericAddressesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8090", true, "127.0.0.1", 8090},
      {":8090", true, "127.0.0.1", 8090},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:65535", true, "::1", 65535},
      {"localhost:8090", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"::1:8090", false, "", 0},
      {"[::1:8090", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
  };
  for (const Case& c : cases) {
    StatusAddress a;
    const Error e = parse_status_address(c.text, a);
    EXPECT_EQ(e.ok(), c.ok) << c.text << ": " << e.text();
    if (c.ok && e.ok()) {
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    }
  }
  EXPECT_EQ(status_url({"::1", 80}), "http://[::1]:80/");
  EXPECT_EQ(status_url({"127.0.0.1", 8090}), "http://127.0.0.1:8090/");
}

// On loopback the page answers to this machine's names only: another site's name, rebound to
// 127.0.0.1, would let that site read the station through the user's browser.
TEST_F(StatusServerTest, OnLoopbackServesLoopbackNamesOnly) {
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1", 200},
      {"127.0.0.1:" + std::to_string(port_), 200},
      {"LOCALHOST:8090", 200},
      {"[::1]:8090", 200},
      {"station.example", 421},
      {"127.0.0.1.example:80", 421},
      {"127.attacker.example", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    const std::string r = http_exchange(
        port_, "GET /status HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(r), c.status) << c.host << "\n" << r;
  }
}

TEST_F(StatusServerTest, ServesThePageWithItsScriptAndStyleUnderANonce) {
  const std::string r = get("/");
  ASSERT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");
  const std::string policy = header_of(r, "Content-Security-Policy");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([A-Za-z0-9+/]{20,})'")))
      << policy;
  const std::string nonce = m[1].str();
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'nonce-" + nonce + "'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  const std::string html = body_of(r);
  EXPECT_NE(html.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(html.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(html.find("innerHTML"), std::string::npos);
  // A nonce is good for one answer only.
  EXPECT_EQ(get("/").find(nonce), std::string::npos);
}

TEST_F(StatusServerTest, StatusHoldsTheWorkingUnitsAndTheLastFiftyRecords) {
  const std::string hostile = "<img src=x onerror=\"window.__xss=1\">";
  page_->unit_started(unit(0, "1-10", hostile));
  DeviceRow waiting = unit(1, "1-2", "DEVSIM0002");
  waiting.missing_since = Clock::now() - std::chrono::seconds(3);
  page_->unit_started(waiting);
  StationTally tally;
  for (size_t id = 2; id < 62; ++id) {
    DeviceRow done = unit(id, "2-" + std::to_string(id), "S" + std::to_string(id));
    done.result = id % 2 ? UnitResult::kFailed : UnitResult::kUpdated;
    if (done.result == UnitResult::kFailed) done.error = "received no answer";
    page_->unit_started(done);
    ++(id % 2 ? tally.failed : tally.updated);
    page_->unit_finished(done, tally);
  }
  const Json s = status_after_frame();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["station"], "bench-7");
  EXPECT_EQ(s["working"], 2);
  EXPECT_EQ(s["updated"], 30);
  EXPECT_EQ(s["failed"], 30);
  ASSERT_EQ(s["units"].size(), 2u);
  // In natural order of location: 1-2 before 1-10.
  EXPECT_EQ(s["units"][0]["location"], "1-2");
  EXPECT_EQ(s["units"][0]["state"], "waiting");
  EXPECT_GE(s["units"][0]["waiting_seconds"].get<int>(), 3);
  EXPECT_EQ(s["units"][1]["serial"], hostile);
  EXPECT_EQ(s["units"][1]["mode"], "updater");
  EXPECT_EQ(s["units"][1]["section"], std::string(kSections[1].name));
  EXPECT_EQ(s["units"][1]["percent"], 40);
  EXPECT_EQ(s["units"][1]["state"], "working");
  ASSERT_EQ(s["recent"].size(), kStatusRecent);
  // Newest first, each as the report writes it.
  EXPECT_EQ(s["recent"][0]["serial"], "S61");
  EXPECT_EQ(s["recent"][0]["result"], "failed");
  EXPECT_EQ(s["recent"][0]["error"], "received no answer");
  EXPECT_EQ(s["recent"][0]["station"], "bench-7");
  EXPECT_EQ(s["recent"][0]["image"]["md5"], "00ff");
  EXPECT_EQ(s["recent"][49]["serial"], "S12");
}

// The failed and interrupted units since the start, apart from the last finished: the newest
// kStatusFailures, and the count of those before them; the ones written at the start among them.
TEST_F(StatusServerTest, ListsEveryFailureApartFromTheLastFinished) {
  DeviceRow left = unit(0, "9-9", "DEVSIM0099");
  left.result = UnitResult::kInterrupted;
  left.error = "the station ended while the unit was sending: power-cycle it and update it again";
  page_->unit_recorded(left, 1000);
  StationTally tally;
  const size_t failures = kStatusFailures + 20;
  for (size_t id = 1; id <= failures + 60; ++id) {
    DeviceRow done = unit(id, "2-" + std::to_string(id), "S" + std::to_string(id));
    const bool failed = id <= failures;
    done.result = failed ? UnitResult::kFailed : UnitResult::kUpdated;
    // Long texts: the whole list is more than a stream's queue may hold.
    if (failed) done.error = "received no answer" + std::string(600, '.');
    ++(failed ? tally.failed : tally.updated);
    page_->unit_finished(done, tally);
  }
  const Json s = status_after_frame();
  ASSERT_EQ(s["failures"].size(), kStatusFailures);
  EXPECT_EQ(s["failures_older"], failures + 1 - kStatusFailures);
  EXPECT_EQ(s["failures"][0]["serial"], "S" + std::to_string(failures));
  EXPECT_EQ(s["failures"][0]["error"], "received no answer" + std::string(600, '.'));
  ASSERT_EQ(s["recent"].size(), kStatusRecent);
  EXPECT_EQ(s["recent"][0]["result"], "updated");
  // A stream that starts with all of them, more than a queue's bound, takes the next record
  // while it still sends them (a slow reader), with no reload.
  UniqueFd fd = connect_to(port_, 4096);
  send_all(fd.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return page_->queued_bytes() > kStatusQueueBytes; }));
  DeviceRow more = unit(9999, "3-1", "S9999");
  more.result = UnitResult::kFailed;
  page_->unit_finished(more, tally);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EventReader events{fd.get(), ""};
  EXPECT_NE(events.next().find("\"failures_older\""), std::string::npos);
  EXPECT_NE(events.next().find("\"type\":\"record\""), std::string::npos);

  // Few enough: the interrupted one written at the start is there, with its time and text.
  std::unique_ptr<StatusPage> fresh;
  ASSERT_TRUE(start_status_page({"127.0.0.1", 0}, {"bench-7", "00ff", 1234}, fresh).ok());
  fresh->unit_recorded(left, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Json f = Json::parse(body_of(http_exchange(
      fresh->port(), "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
  ASSERT_EQ(f["failures"].size(), 1u);
  EXPECT_EQ(f["failures"][0]["result"], "interrupted");
  EXPECT_EQ(f["failures"][0]["location"], "9-9");
  EXPECT_EQ(f["failures"][0]["error"], left.error);
  EXPECT_FALSE(f["failures"][0]["time"].get<std::string>().empty());
  EXPECT_EQ(f["recent"].size(), 1u);
}

// What the page shows of a device's texts is what the console shows: escaped, cut to 128.
TEST_F(StatusServerTest, GivesTheConsolesFormOfEachDeviceText) {
  struct Case {
    std::string location, serial;
  };
  const Case cases[] = {
      {"1-\u202e31", "DEVSIM\u202e1000"},
      {std::string(10000, 'L'), std::string(10000, 'S')},
      {"1-1\x01", "bad\xff\xfe"},
  };
  size_t id = 0;
  for (const Case& c : cases) page_->unit_started(unit(id++, c.location, c.serial));
  DeviceRow done = unit(id, "1-\u202e9", "X\u202e");
  done.result = UnitResult::kFailed;
  done.error = "fatal \u202e" + std::string(300, 'e');
  StationTally tally;
  tally.failed = 1;
  page_->unit_finished(done, tally);
  const Json s = status_after_frame();
  ASSERT_EQ(s["units"].size(), 3u);
  for (const Json& u : s["units"]) {
    const Case& c = cases[u["id"].get<size_t>()];
    ASSERT_TRUE(u.contains("shown")) << u.dump();
    EXPECT_EQ(u["shown"]["location"], shown_text(c.location));
    EXPECT_EQ(u["shown"]["serial"], shown_text(c.serial));
    // /status keeps the device's own text, as the report does.
    EXPECT_EQ(u["serial"],
              Json::parse(Json(c.serial).dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  EXPECT_EQ(s["units"][0]["shown"]["serial"], "DEVSIM\\xe2\\x80\\xae1000");
  const Json& f = s["failures"][0];
  EXPECT_EQ(f["shown"]["error"], shown_text(done.error));
  EXPECT_EQ(f["shown"]["serial"], shown_text("X\u202e"));
  // Plain texts carry no second form.
  page_->unit_started(unit(9, "1-2", "DEVSIM0002"));
  const Json plain = status_after_frame();
  for (const Json& u : plain["units"]) {
    if (u["id"] == 9) {
      EXPECT_FALSE(u.contains("shown")) << u.dump();
    }
  }
}

TEST_F(StatusServerTest, CountsSkippedUnitsAndTellsTheQuota) {
  StationTally tally;
  tally.updated = 37;
  tally.skipped = 4;
  tally.quota = StationTally::Quota{100, 37};
  DeviceRow skipped = unit(0, "1-1", "S1");
  skipped.result = UnitResult::kSkipped;
  page_->unit_finished(skipped, tally);
  const Json s = status_after_frame();
  EXPECT_EQ(s["skipped"], 4);
  EXPECT_EQ(s["quota"], Json({{"of", 100}, {"updated", 37}}));
  EXPECT_EQ(s["quota_text"], "37 of 100 updated, 63 to go");
  EXPECT_EQ(s["recent"][0]["result"], "skipped");
  EXPECT_TRUE(s["failures"].empty());
}

// The value of the sample `name` (with its labels) in a metrics text; -1 when there is none.
double sample(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

TEST_F(StatusServerTest, MetricsCountTheRecordsByResult) {
  StationTally tally;
  const UnitResult results[] = {UnitResult::kUpdated, UnitResult::kUpdated, UnitResult::kFailed,
                                UnitResult::kInterrupted, UnitResult::kSkipped};
  size_t id = 0;
  for (const UnitResult r : results) {
    DeviceRow done = unit(id, "1-" + std::to_string(id), "S");
    ++id;
    done.result = r;
    done.seconds = 3.5;
    done.restarts = {1.2, 0.8};
    page_->unit_finished(done, tally);
  }
  DeviceRow left = unit(99, "9-9", "S");
  left.result = UnitResult::kInterrupted;
  left.seconds = 5000;
  page_->unit_recorded(left, 1000);
  page_->unit_started(unit(50, "3-3", "W"));
  status_after_frame();
  const std::string r = get("/metrics");
  ASSERT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string m = "\n" + body_of(r);
  EXPECT_EQ(sample(m, "firmware_station_units_total{result=\"updated\"}"), 2);
  EXPECT_EQ(sample(m, "firmware_station_units_total{result=\"failed\"}"), 1);
  EXPECT_EQ(sample(m, "firmware_station_units_total{result=\"interrupted\"}"), 2);
  EXPECT_EQ(sample(m, "firmware_station_units_total{result=\"skipped\"}"), 1);
  EXPECT_EQ(sample(m, "firmware_station_units_working"), 1);
  // This station's units only, the skipped one aside: 4 updates of 3.5 s, 8 restarts.
  EXPECT_EQ(sample(m, "firmware_station_unit_update_seconds_count"), 4);
  EXPECT_EQ(sample(m, "firmware_station_unit_update_seconds_bucket{le=\"2\"}"), 0);
  EXPECT_EQ(sample(m, "firmware_station_unit_update_seconds_bucket{le=\"5\"}"), 4);
  EXPECT_DOUBLE_EQ(sample(m, "firmware_station_unit_update_seconds_sum"), 14);
  EXPECT_EQ(sample(m, "firmware_station_restart_seconds_count"), 10);
  EXPECT_EQ(sample(m, "firmware_station_restart_seconds_bucket{le=\"1\"}"), 5);
  const double started = sample(m, "firmware_station_start_time_seconds");
  EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 60);
}

TEST_F(StatusServerTest, EventsStartWithTheWholeStateThenEachChange) {
  page_->unit_started(unit(0, "1-1", "DEVSIM0001"));
  status_after_frame();
  UniqueFd fd = open_events(port_);
  EventReader events{fd.get(), ""};
  const std::string head = read_until(
      fd.get(), [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(status_of(head), 200) << head;
  EXPECT_EQ(header_of(head, "Content-Type"), "text/event-stream");
  events.buffer = body_of(head);
  // Chunked: each chunk's size line stands before its events; only data lines are read.
  const auto data_of = [](const std::string& e) {
    const size_t brace = e.find('{');
    return Json::parse(brace == std::string::npos ? "" : e.substr(brace), nullptr, false);
  };
  const Json first = data_of(events.next());
  EXPECT_EQ(first["type"], "state");
  ASSERT_EQ(first["units"].size(), 1u);
  EXPECT_EQ(first["units"][0]["serial"], "DEVSIM0001");

  DeviceRow r = unit(0, "1-1", "DEVSIM0001");
  r.percent = 80;
  page_->unit_changed(r);
  const Json changed = data_of(events.next());
  EXPECT_EQ(changed["type"], "unit");
  EXPECT_EQ(changed["unit"]["percent"], 80);

  r.result = UnitResult::kUpdated;
  StationTally tally;
  tally.updated = 1;
  page_->unit_finished(r, tally);
  const Json record = data_of(events.next());
  EXPECT_EQ(record["type"], "record");
  EXPECT_EQ(record["id"], 0);
  EXPECT_EQ(record["record"]["result"], "updated");
  EXPECT_EQ(record["counters"]["updated"], 1);
  EXPECT_EQ(record["counters"]["working"], 0);
}

TEST_F(StatusLimitsTest, AClientThatStopsReadingIsDroppedAndHoldsNoCallerUp) {
  // A client with a small receive buffer that never reads a byte.
  UniqueFd stuck = connect_to(port_, 4096);
  ASSERT_TRUE(send_all(stuck.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  for (int i = 0; i < 50 && page_->event_clients() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(page_->event_clients(), 1u);
  // Long serials, so that each frame's events are large.
  size_t most_queued = 0;
  std::chrono::nanoseconds slowest{0};
  const auto started = Clock::now();
  for (int frame = 0; frame < 40; ++frame) {
    for (size_t id = 0; id < 64; ++id) {
      DeviceRow r = unit(id, "1-" + std::to_string(id), std::string(1000, 'S'));
      r.percent = frame;
      const auto before = Clock::now();
      page_->unit_changed(r);
      slowest = std::max(slowest, Clock::now() - before);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most_queued = std::max(most_queued, page_->queued_bytes());
  }
  const auto took = Clock::now() - started;
  // The bound is beyond the state that the stream started with (a few bytes here).
  EXPECT_LE(most_queued, kStatusQueueBytes + 1024);
  // 2560 calls, 2 s of pauses: a call waits on nobody.
  EXPECT_LT(slowest, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(6));
  // Once its write times out, the stuck client is gone, and its memory with it.
  for (int i = 0; i < 200 && page_->event_clients() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(page_->event_clients(), 0u);
  EXPECT_EQ(page_->queued_bytes(), 0u);
}

TEST_F(StatusServerTest, ASlowClientIsToldToReload) {
  UniqueFd fd = open_events(port_);
  EventReader events{fd.get(), ""};
  ASSERT_NE(events.next().find("\"state\""), std::string::npos);
  // More than a queue's worth within one frame, while this client reads nothing.
  for (size_t id = 0; id < 400; ++id)
    page_->unit_started(unit(id, "1-" + std::to_string(id), std::string(1000, 'S')));
  std::string e;
  for (int i = 0;
       i < 1000 && (e = events.next()).find("reload") == std::string::npos && !e.empty();) {
    ++i;
  }
  EXPECT_NE(e.find("event: reload"), std::string::npos) << e;
  // Then the stream ends (its last chunk); a new one starts with the whole state.
  const std::string rest = events.buffer + read_until(fd.get(), [&](const std::string& t) {
                             return (events.buffer + t).find("\r\n0\r\n\r\n") != std::string::npos;
                           });
  EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos) << rest;
  UniqueFd again = open_events(port_);
  EventReader fresh{again.get(), ""};
  const std::string state = fresh.next();
  EXPECT_NE(state.find("\"type\":\"state\""), std::string::npos);
  EXPECT_NE(state.find("\"location\":\"1-399\""), std::string::npos);
}

TEST(StatusServer, AnAddressInUseIsNamed) {
  std::unique_ptr<StatusPage> first, second;
  ASSERT_TRUE(start_status_page({"127.0.0.1", 0}, {}, first).ok());
  const Error e = start_status_page({"127.0.0.1", first->port()}, {}, second);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.text().find("cannot listen on http://127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << e.text();
  EXPECT_EQ(second, nullptr);
  // Not an address of this host.
  EXPECT_FALSE(start_status_page({"192.0.2.1", 0}, {}, second).ok());
}

}  // namespace
}  // namespace fwu
