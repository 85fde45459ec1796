// firmware_station against the simulator: every device at once, each followed by where it is
// attached, failures alone, the report, --expect, --watch.
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "base/child_process.h"
#include "base/local_time.h"
#include "base/unique_fd.h"
#include "serial_link/pty.h"
#include "station_support.h"

namespace fwu::testing {
namespace {

using Station = StationCase;

// The report's line of the device at `location`, or null.
nlohmann::json line_of(const std::vector<nlohmann::json>& lines, const nlohmann::json& location) {
  for (const nlohmann::json& l : lines) {
    if (l["location"] == location) return l;
  }
  return nullptr;
}

bool has_raw_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7F;
  });
}

// Four devices, the third with a block that is never acknowledged and a serial number full of
// escape sequences and bytes that are not UTF-8.
TEST_F(Station, UpdatesEveryDeviceAtOnceAndAFailureEndsOnlyItsOwn) {
  const std::string evil = "EV\x1b[2J\x1b]0;owned\x07\xff\xfe";
  ASSERT_TRUE(start_on_image(
      {"--restart-delay", kRestartDelay, "--devices", "2", "--next-device", "--fault",
       "block-ack:fwupdater:2=none", "--serial", evil, "--next-device", "--until-all-done"},
      4));
  const HarnessRun run = run_station(paced({"--report", report}));
  sim.finish();
  EXPECT_EQ(run.status, 1) << run.out << run.err;

  // No dots, one prefixed line per event, the failure with the fatal text, then the summary.
  EXPECT_EQ(run.out.find("\n.."), std::string::npos);  // dots are for the updater's terminal
  for (const char* loc : {"1-1", "1-2", "1-4"}) {
    const std::string at = std::string("[") + loc + "] ";
    const int dev = loc[2] - '0';
    EXPECT_NE(run.out.find(at + "port: " + sim.port(0, dev) + " - main app\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(at + "port: " + sim.port(1, dev) + " - updater\n"), std::string::npos);
    EXPECT_NE(run.out.find(at + "Sending fpga core hmac\n"), std::string::npos);
    EXPECT_NE(run.out.find(at + "updated\n"), std::string::npos);
    expect_sections(sim, img, true, true, dev);
    // The updater's bytes on each wire, byte for byte.
    EXPECT_TRUE(sim.conn(1, dev) == main_exchange(img)) << loc;
    EXPECT_TRUE(sim.conn(2, dev) == updater_exchange(img)) << loc;
  }
  EXPECT_NE(run.out.find("[1-3] failed: Serial communcation error (received no answer) !!!\n"),
            std::string::npos);
  EXPECT_TRUE(sim.conn(1, 3) == Bytes(main_start().bytes({0x01}).frames(img.fwupdater, 2)));
  EXPECT_FALSE(has_raw_control(run.out)) << run.out;
  EXPECT_NE(run.out.find("EV\\x1b[2J\\x1b]0;owned\\x07\\xff\\xfe"), std::string::npos);
  EXPECT_NE(run.out.find("4 devices: 3 updated, 1 failed\n"), std::string::npos)
      << run.out << read_text(dir / "devsim.err");

  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 4u);
  for (const char* loc : {"1-1", "1-2", "1-4"}) {
    const nlohmann::json l = line_of(lines, loc);
    ASSERT_TRUE(l.is_object()) << loc;
    EXPECT_EQ(l["result"], "updated");
    EXPECT_TRUE(l["error"].is_null());
    // Each path it was served on, once: a restart may get the number of the pty it closed.
    const int dev = loc[2] - '0';
    std::vector<std::string> ports = {sim.port(0, dev)};
    if (sim.port(1, dev) != ports[0]) ports.push_back(sim.port(1, dev));
    EXPECT_EQ(l["ports"], nlohmann::json(ports));
    EXPECT_EQ(l["serial"], "DEVSIM000" + std::string(1, loc[2]));
    EXPECT_GT(l["seconds"].get<double>(), 0);
  }
  const nlohmann::json failed = line_of(lines, "1-3");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["error"], "Serial communcation error (received no answer) !!!");
  EXPECT_EQ(failed["serial"], "EV\x1b[2J\x1b]0;owned\x07\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(failed["ports"], nlohmann::json({sim.port(0, 3)}));
  EXPECT_TRUE(std::regex_match(failed["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

// A service's log, or a terminal that takes no cursor control: plain lines, each starting with
// the local time of its writing, and not one escape sequence.
TEST_F(Station, PlainLinesWhenNotOnATerminalThatTakesCursorControl) {
  const struct {
    const char* name;
    bool terminal;
    const char* term;  // TERM=..., or null for ours
  } cases[] = {
      {"a file", false, nullptr},
      {"a terminal with TERM=dumb", true, "TERM=dumb"},
      {"a terminal with an empty TERM", true, "TERM="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StationRig rig;  // one for each case
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.start_on_image({"--restart-delay", kRestartDelay, "--devices", "2",
                                    "--next-device", "--fault", "block-ack:fwupdater:2=none"},
                                   3));
    UniqueFd master;
    std::string tty;
    if (c.terminal) {
      ASSERT_TRUE(open_pty(master, tty).ok());
      winsize size{};
      size.ws_col = 80;
      size.ws_row = 24;
      ASSERT_EQ(::ioctl(master.get(), TIOCSWINSZ, &size), 0);
    }
    // The terminal's master read all along, so that the station never waits on a full one.
    std::string screen;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      while (c.terminal) {
        pollfd p{master.get(), POLLIN, 0};
        char chunk[4096];
        ssize_t n = 0;
        if (::poll(&p, 1, 20) > 0) n = ::read(master.get(), chunk, sizeof chunk);
        if (n > 0) {
          screen.append(chunk, static_cast<size_t>(n));
        } else if (ended) {
          break;  // nothing more, or no slave open any more (EIO)
        }
      }
    });
    ChildProcess station;
    ChildSpec spec;
    spec.argv = rig.command(STATION_BINARY);
    // env(1), so that the TERM given takes the place of ours.
    if (c.term) spec.argv.insert(spec.argv.begin(), {"/usr/bin/env", c.term});
    spec.files = {"/dev/null", c.terminal ? tty : rig.dir / "out", rig.dir / "err"};
    const std::time_t begun = std::time(nullptr);
    ASSERT_TRUE(station.start(spec).ok());
    const int status = station.wait(60s);
    const std::time_t done = std::time(nullptr);
    ended = true;
    reader.join();
    rig.sim.finish();
    EXPECT_EQ(status, 1);
    const std::string out = c.terminal ? screen : read_text(rig.dir / "out");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_TRUE(every_line_stamped(out)) << out;
    // Each stamp a second of the run, as ISO 8601 gives it with the offset.
    std::set<std::string> seconds;
    for (std::time_t t = begun; t <= done; ++t) seconds.insert(iso_local_time(t) + " ");
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      EXPECT_EQ(seconds.count(out.substr(at, 26)), 1u) << out.substr(at, end - at);
    }
    const std::string lines = without_stamps(out);
    EXPECT_TRUE(lines.starts_with("firmware leng: ")) << lines;
    EXPECT_NE(lines.find("\n[1-1] updated\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\n[1-3] failed: Serial communcation error (received no answer) !!!\n"),
              std::string::npos);
    EXPECT_NE(lines.find("\nLOCATION  SERIAL      RESULT   SECONDS  ERROR\n"), std::string::npos);
    EXPECT_TRUE(lines.ends_with("\n3 devices: 2 updated, 1 failed\n")) << lines;
  }
}

// Units that answer each probe's first line feed late, beside one that answers at once: all
// updated, each wire byte for byte as an on-time unit's.
TEST_F(Station, UnitsThatAnswerLateAreUpdatedWithTheSameBytesAsOneOnTime) {
  ASSERT_TRUE(
      start_on_image({"--restart-delay", kRestartDelay, "--prompt", "late:0.2", "--next-device",
                      "--restart-delay", kRestartDelay, "--next-device", "--restart-delay",
                      kRestartDelay, "--prompt", "late:0.7", "--until-all-done"},
                     3));
  const HarnessRun run = run_station(paced({"--report", report}));
  EXPECT_EQ(sim.wait_end(), 0) << sim.summary();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("3 devices: 3 updated, 0 failed\n"), std::string::npos) << run.out;
  for (int dev : {1, 2, 3}) {
    SCOPED_TRACE("device " + std::to_string(dev));
    expect_sections(sim, img, true, true, dev);
    EXPECT_TRUE(sim.conn(1, dev) == main_exchange(img));
    EXPECT_TRUE(sim.conn(2, dev) == updater_exchange(img));
  }
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 3u);
  for (const nlohmann::json& l : lines) EXPECT_EQ(l["result"], "updated") << l;
}

TEST_F(Station, FewerDevicesThanExpectedAreUpdatedAndTheShortfallNamed) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--devices", "2"}, 2));
  const HarnessRun run = run_station(paced({"--expect", "3", "--wait", "1"}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, 1.0);  // it waited for the third
  EXPECT_NE(run.out.find("firmware_station: expected 3 devices, found 2\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("2 devices: 2 updated, 0 failed\n"), std::string::npos);
  expect_sections(sim, img, true, true, 1);
  expect_sections(sim, img, true, true, 2);
}

// A device plugged in later is updated; one that comes back after its own final restart is not
// served again; SIGTERM ends the station with its summary.
TEST_F(Station, WatchServesNewDevicesOnceAndEndsOnSigterm) {
  ASSERT_TRUE(start_on_image({"--restart-delay", kRestartDelay, "--next-device", "--appear-after",
                              "1.5", "--restart-delay", kRestartDelay}));
  Subprocess station;
  ASSERT_TRUE(station.start(command(STATION_BINARY, {"--watch"}), dir / "out", dir / "err").ok());
  // Both through, and then both back in their main application after the final restart.
  const auto through = [&] {
    return read_text(dir / "out").find("[1-2] updated\n") != std::string::npos &&
           read_text(dir / "out").find("[1-1] updated\n") != std::string::npos;
  };
  const auto limit = Clock::now() + 30s;
  while (!through() && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(through()) << read_text(dir / "out");
  std::this_thread::sleep_for(2s);  // a few scans while both are listed again
  EXPECT_EQ(station.stop(SIGTERM, 30s), 0) << read_text(dir / "err");
  sim.finish();
  const std::string out = read_text(dir / "out");
  EXPECT_NE(out.find("2 devices: 2 updated, 0 failed\n"), std::string::npos) << out;
  for (int dev : {1, 2}) {
    expect_sections(sim, img, true, true, dev);
    // Two exchanges; the connection after the final restart got no byte from the host.
    EXPECT_GE(sim.connections(dev), 3) << sim.summary();
    EXPECT_TRUE(sim.conn(3, dev).empty()) << "device " << dev << " was served again";
  }
}

TEST_F(Station, ADeviceWhoseLocationIsUnknownIsNamedAndLeftAlone) {
  ASSERT_TRUE(
      start_on_image({"--restart-delay", kRestartDelay, "--next-device", "--location", ""}));
  const HarnessRun run = run_station(paced({"--report", report}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("firmware_station: " + sim.port(0, 2) +
                         ": where the device is attached is unknown; it cannot be followed and is "
                         "left alone\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("2 devices: 1 updated, 1 failed\n"), std::string::npos) << run.out;
  expect_sections(sim, img, true, true, 1);
  EXPECT_TRUE(sim.conn(1, 2).empty());  // never opened by the station
  const std::vector<nlohmann::json> lines = report_lines(report);
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json unknown = line_of(lines, nullptr);
  EXPECT_EQ(unknown["result"], "failed");
  EXPECT_EQ(unknown["error"], "location unknown: cannot be followed");
}

TEST_F(Station, AReportThatCannotBeOpenedStopsItBeforeAnyDevice) {
  ASSERT_TRUE(start_on_image({}));
  const HarnessRun run = run_station(on_sim({"--report", dir / "no/such/folder/report"}));
  sim.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Plain lines, as every line of a station whose output is no terminal.
  EXPECT_TRUE(every_line_stamped(run.err)) << run.err;
  EXPECT_EQ(without_stamps(run.err), "firmware_station: cannot open report " +
                                         (dir / "no/such/folder/report") +
                                         ": No such file or directory\n");
  EXPECT_TRUE(sim.conn(1).empty());
}

}  // namespace
}  // namespace fwu::testing
