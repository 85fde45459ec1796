// The page's server as a client on the network meets it: requests by the book, bounds that hold
// before memory is taken, and caps that never lock the operator's GET / out.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "station/status/status_server.h"
#include "station/status/status_test_kit.h"

namespace fwu {
namespace {

using namespace status_test;

TEST_F(StatusServerTest, RefusesAllButABoundedUnambiguousGetOrHead) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string header, value;  // a header the answer must carry
  };
  const std::string end = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string host = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"POST", "POST / HTTP/1.1\r\nContent-Length: 3\r\n" + end + "abc", 405, "Allow", "GET, HEAD"},
      {"DELETE", "DELETE /status HTTP/1.1\r\n" + end, 405, "Allow", "GET, HEAD"},
      {"PUT", "PUT /events HTTP/1.1\r\nContent-Length: 0\r\n" + end, 405, "Allow", "GET, HEAD"},
      {"unknown path", "GET /nope HTTP/1.1\r\n" + end, 404, "", ""},
      {"path below the page", "GET /status/x HTTP/1.1\r\n" + end, 404, "", ""},
      {"traversal", "GET /../../etc/passwd HTTP/1.1\r\n" + end, 404, "", ""},
      {"escaped traversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + end, 404, "", ""},
      {"a GET with a body", "GET /status HTTP/1.1\r\nContent-Length: 5\r\n" + end + "12345", 413,
       "", ""},
      {"a chunked GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end + "0\r\n\r\n", 413,
       "", ""},
      {"a length and chunked",
       host +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
       400, "", ""},
      {"two lengths", host + "Content-Length: 0\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       400, "", ""},
      {"a space before a colon", host + "Transfer-Encoding : chunked\r\nConnection: close\r\n\r\n",
       400, "", ""},
      {"a folded line", host + "X-A: one\r\n two\r\nConnection: close\r\n\r\n", 400, "", ""},
      {"two Host headers",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
       400, "", ""},
      {"no Host", "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "", ""},
  };
  for (const Case& c : cases) {
    const std::string r = http_exchange(port_, c.request);
    EXPECT_EQ(status_of(r), c.status) << c.name << "\n" << r;
    if (!c.header.empty()) {
      EXPECT_EQ(header_of(r, c.header), c.value) << c.name;
    }
  }
  // And the server still serves.
  EXPECT_EQ(status_of(get("/status")), 200);
}

TEST_F(StatusServerTest, EveryAnswerForbidsSniffingFramingAndKeeping) {
  for (const std::string path : {"/", "/status", "/metrics", "/nope"}) {
    const std::string r = get(path);
    EXPECT_EQ(header_of(r, "X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-store") << path;
    EXPECT_NE(header_of(r, "Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos)
        << path;
  }
}

TEST_F(StatusServerTest, HeadIsAGetWithoutItsBody) {
  const std::pair<std::string, std::string> paths[] = {
      {"/", "text/html; charset=utf-8"},
      {"/status", "application/json"},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8"},
      {"/events", "text/event-stream"}};
  for (const auto& [path, type] : paths) {
    const std::string head = get(path, "HEAD");
    EXPECT_EQ(status_of(head), 200) << path << "\n" << head;
    EXPECT_EQ(header_of(head, "Content-Type"), type) << path;
    EXPECT_EQ(body_of(head), "") << path;
    if (path != "/events") {
      EXPECT_EQ(header_of(head, "Content-Length"), header_of(get(path), "Content-Length")) << path;
    }
  }
}

TEST_F(StatusServerTest, PipelinedRequestsAreAnsweredInOrder) {
  UniqueFd fd = connect_to(port_);
  std::string three;
  for (const char* path : {"/status", "/nope", "/metrics"}) {
    three += std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  ASSERT_TRUE(
      send_all(fd.get(), three + "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string r = read_until(fd.get(), [](const std::string&) { return false; });
  std::vector<int> statuses;
  for (size_t at = 0; (at = r.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    statuses.push_back(std::atoi(r.c_str() + at + 9));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 200})) << r.substr(0, 2000);
  // Two HTTP/1.0 requests on one connection: both answered, or the first and then the end.
  UniqueFd old = connect_to(port_);
  ASSERT_TRUE(send_all(old.get(),
                       "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                       "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string r10 = read_until(old.get(), [](const std::string&) { return false; });
  EXPECT_EQ(r10.rfind("HTTP/1.", 0), 0u) << r10;
  EXPECT_EQ(std::atoi(r10.c_str() + 9), 200) << r10;
}

#if defined(__linux__)
// The process's resident memory, in bytes.
size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The bound holds as the bytes arrive: a request of tens of megabytes takes no more than a
// connection's memory, and is answered (or cut) long before its end.
TEST_F(StatusServerTest, AHugeRequestTakesNoMoreThanItsBound) {
  std::string headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (headers.size() < 30'000'000) headers += "X-a: b\r\n";
  const std::string line = "GET /" + std::string(60'000'000, 'a');
  const std::string* const requests[] = {&headers, &line};
  for (const std::string* request : requests) {
    const size_t before = resident_bytes();
    UniqueFd fd = connect_to(port_);
    std::thread sender([&] { send_all(fd.get(), *request); });
    const std::string r = read_until(fd.get(), [](const std::string&) { return false; });
    ::shutdown(fd.get(), SHUT_RDWR);
    sender.join();
    const size_t after = resident_bytes();
    // The request itself is in this process too (the test's copy): only the growth counts.
    EXPECT_LT(after, before + 8 * 1024 * 1024) << before << " -> " << after;
    EXPECT_TRUE(r.empty() || status_of(r) == 431 || status_of(r) == 414) << r.substr(0, 200);
  }
  EXPECT_EQ(status_of(get("/")), 200);
}
#endif

// Slow senders, a byte every 200 ms, more of them than the address may have: the operator's
// GET / is answered each time, and each slow sender is dropped at its time.
TEST_F(StatusLimitsTest, SlowSendersNeitherLockTheOperatorOutNorStay) {
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connect_to(port_));
    send_all(slow.back().get(), "GET / HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    while (!done) {
      for (const UniqueFd& fd : slow) ::send(fd.get(), "X", 1, testing::kNoSignal);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Once the server has taken them all in (the oldest 12 closed for the newest), the operator.
  const auto ended = [](const UniqueFd& fd) {
    char b;
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && ::recv(fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  };
  ASSERT_TRUE(eventually([&] { return std::count_if(slow.begin(), slow.end(), ended) >= 12; }));
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string r = get("/");
    answered += status_of(r) == 200;
    if (status_of(r) != 200) ADD_FAILURE() << i << ": " << r.substr(0, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Past their time every one of them has been closed, though each still sends.
  const bool all_ended =
      eventually([&] { return std::count_if(slow.begin(), slow.end(), ended) == 20; },
                 std::chrono::seconds(3));
  done = true;
  dripper.join();
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(all_ended);
}

// At the streams' cap the oldest stream ends (its page reconnects by itself); a new GET / is
// served even when streams hold every connection the address may have.
TEST_F(StatusLimitsTest, TheOldestStreamGivesWayAndGetIsAlwaysServed) {
  std::vector<UniqueFd> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(open_events(port_));
    ASSERT_EQ(status_of(read_head(streams.back().get())), 200) << i;
  }
  // Two an address: the first of 127.0.0.1's has ended.
  EXPECT_TRUE(
      read_until(
          streams[0].get(), [](const std::string&) { return false; }, std::chrono::seconds(5))
          .find("0\r\n\r\n") != std::string::npos);
  ASSERT_TRUE(eventually([&] { return page_->event_clients() == 2; })) << page_->event_clients();
#if defined(__linux__)
  // Three in all: one from 127.0.0.2 makes three; one more from 127.0.0.3 ends the oldest of
  // all, 127.0.0.1's second.
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    streams.push_back(connect_from(port_, from));
    ASSERT_GE(streams.back().get(), 0) << from;
    send_all(streams.back().get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(status_of(read_head(streams.back().get())), 200) << from;
  }
  EXPECT_TRUE(
      read_until(
          streams[1].get(), [](const std::string&) { return false; }, std::chrono::seconds(5))
          .find("0\r\n\r\n") != std::string::npos);
  ASSERT_TRUE(eventually([&] { return page_->event_clients() == 3; })) << page_->event_clients();
#endif
  // Connections that the address may have, all held by idle streams and idle connections.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_to(port_));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(get("/")), 200) << i;
  EXPECT_EQ(status_of(get("/status")), 200);
}

TEST_F(StatusLimitsTest, AnIdleStreamGetsItsHeartbeat) {
  UniqueFd fd = open_events(port_);
  EventReader events{fd.get(), ""};
  ASSERT_NE(events.next().find("\"state\""), std::string::npos);
  const std::string more = read_until(
      fd.get(), [](const std::string& t) { return t.find(": still here") != std::string::npos; },
      std::chrono::seconds(5));
  EXPECT_NE(more.find(": still here"), std::string::npos) << more;
}

}  // namespace
}  // namespace fwu
