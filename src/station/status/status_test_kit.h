// What the status page's tests share: a page on a free port, raw HTTP on the loopback, and
// events read off a stream.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "station/status/status_server.h"
#include "tests/support/loopback.h"

namespace fwu::status_test {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using testing::loopback_socket;
using testing::send_all;

inline UniqueFd connect_to(int port, int receive_buffer = 0) {
  return loopback_socket(port, false, receive_buffer);
}

// Reads until `done(text)` holds, the peer closes, or `limit` passes.
inline std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string text;
  const auto end = Clock::now() + limit;
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The whole answer to `request` (sent with "Connection: close" where it has headers to end).
inline std::string http_exchange(int port, const std::string& request) {
  UniqueFd fd = connect_to(port);
  if (fd.get() < 0 || !send_all(fd.get(), request)) return "";
  return read_until(fd.get(), [](const std::string&) { return false; });
}

inline int status_of(const std::string& response) {
  return response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

inline std::string header_of(const std::string& response, const std::string& name) {
  const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(response, m, line) ? m[1].str() : "";
}

inline std::string body_of(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

inline DeviceRow unit(size_t id, std::string location, std::string serial) {
  DeviceRow r;
  r.id = id;
  r.location = std::move(location);
  r.serial = std::move(serial);
  r.mode = kUpdater;
  r.section = &kSections[1];
  r.percent = 40;
  return r;
}

// Reads one event's data (a "data:" line) from an events stream, or "" at its end.
struct EventReader {
  int fd;
  std::string buffer;
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (size_t at; (at = buffer.find("\n\n")) != std::string::npos;) {
        std::string block = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        const size_t data = block.find("data: ");
        if (data != std::string::npos) return block.substr(0, data) + block.substr(data + 6);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return "";
      const std::string more = read_until(
          fd, [](const std::string& t) { return !t.empty(); }, left);
      if (more.empty()) return "";
      buffer += more;
    }
  }
};

inline UniqueFd open_events(int port) {
  UniqueFd fd = connect_to(port);
  if (fd.get() >= 0) send_all(fd.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return fd;
}

// A client connected from `from` (another loopback address, 127.0.0.2 ...), as a client of
// another machine is.
inline UniqueFd connect_from(int port, const char* from) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return UniqueFd();
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// The head of a response (through its blank line), or what came before the end.
inline std::string read_head(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return read_until(
      fd, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }, limit);
}

// Waits (up to `limit`) for `done`: counts that the server's thread changes settle in their
// own time.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto end = Clock::now() + limit; !done();) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class StatusServerTest : public ::testing::Test {
 protected:
  virtual StatusLimits limits() const { return {}; }
  void SetUp() override {
    ASSERT_TRUE(
        start_status_page({"127.0.0.1", 0}, {"bench-7", "00ff", 1234}, page_, limits()).ok());
    port_ = page_->port();
    ASSERT_GT(port_, 0);
  }
  std::string get(const std::string& path, const std::string& method = "GET") {
    return http_exchange(
        port_, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // /status once the page's next frame has been published.
  Json status_after_frame() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string r = get("/status");
    EXPECT_EQ(status_of(r), 200) << r;
    return Json::parse(body_of(r), nullptr, false);
  }
  std::unique_ptr<StatusPage> page_;
  int port_ = 0;
};

// Small limits, so that their ends come within a test.
class StatusLimitsTest : public StatusServerTest {
 protected:
  StatusLimits limits() const override {
    StatusLimits l;
    l.request_time = std::chrono::milliseconds(500);
    l.idle_seconds = 1;
    l.connections_per_address = 8;
    l.connections = 12;
    l.streams_per_address = 2;
    l.streams = 3;
    l.heartbeat = std::chrono::milliseconds(300);
    return l;
  }
};

}  // namespace fwu::status_test
