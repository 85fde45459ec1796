// firmware_station's status page from outside: an address it cannot bind stops it before any
// device, and an events client that never reads holds no unit up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "base/unique_fd.h"
#include "station_support.h"
#include "tests/support/loopback.h"

namespace fwu::testing {
namespace {

using StationStatus = StationCase;

int port_of(const UniqueFd& fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

TEST_F(StationStatus, AnAddressThatCannotBeBoundStopsItBeforeAnyDevice) {
  ASSERT_TRUE(start_on_image({}));
  const UniqueFd taken = loopback_socket(0, true);
  ASSERT_GE(taken.get(), 0);
  const std::string port = std::to_string(port_of(taken));
  const HarnessRun run = run_station(on_sim({"--status", ":" + port}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  // The image is loaded (and its length printed) first; no port is looked at.
  EXPECT_EQ(run.out.find("port"), std::string::npos) << run.out;
  // Plain lines, as every line of a station whose output is no terminal.
  EXPECT_TRUE(every_line_stamped(run.err)) << run.err;
  EXPECT_EQ(without_stamps(run.err), "firmware_station: cannot listen on http://127.0.0.1:" + port +
                                         "/: Address already in use\n");
  EXPECT_TRUE(sim.conn(1).empty());
}

TEST_F(StationStatus, AnEventsClientThatNeverReadsHoldsNoUnitUp) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--devices", "4"}, 4));
  RunningStation station(dir,
                         paced({"--expect", "4", "--report", report, "--status", "127.0.0.1:0"}));
  ASSERT_TRUE(wait_for_text(station.out, "/\n")) << read_text(station.err);
  std::smatch m;
  const std::string out = read_text(station.out);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("status page at http://127.0.0.1:(\\d+)/")))
      << out;
  // A client with a small buffer that asks for the events and never reads them.
  const UniqueFd stuck = loopback_socket(std::stoi(m[1].str()), false, 4096);
  ASSERT_GE(stuck.get(), 0);
  const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(send_all(stuck.get(), request));
  const auto started = Clock::now();
  EXPECT_EQ(station.proc.wait(60s), 0) << read_text(station.out) << read_text(station.err);
  // Four small updates take a few seconds; the station's end waits on no client either.
  EXPECT_LT(Clock::now() - started, 40s);
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 4u) << read_text(report);
  for (const nlohmann::json& l : lines) {
    EXPECT_EQ(l["result"], "updated") << l;
    EXPECT_LT(l["seconds"].get<double>(), 20.0) << l;
  }
  sim.finish();
}

}  // namespace
}  // namespace fwu::testing
