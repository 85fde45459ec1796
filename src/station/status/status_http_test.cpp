// The page's server as a client on the network meets it: requests by the book, bounds that hold
// before memory is taken, and caps that never lock the operator's GET / out.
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
  for (const std::string path : {"/", "/status", "/metrics", "/events"}) {
    const std::string got = get(path), head = get(path, "HEAD");
    EXPECT_EQ(status_of(head), 200) << path << "\n" << head;
    EXPECT_EQ(header_of(head, "Content-Type"), header_of(got, "Content-Type")) << path;
    EXPECT_EQ(body_of(head), "") << path;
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

}  // namespace
}  // namespace fwu
