// firmware_station with an output that stops being read: a terminal stopped with Ctrl-S, a log
// pipe that nobody drains. No unit waits for it, the lines it missed are counted, and the
// station still ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/unique_fd.h"
#include "station_support.h"

namespace fwu::testing {
namespace {

constexpr int kStalledPlaces = 8;
constexpr int kStalledUnitsEach = 2;
constexpr size_t kStalledUnits = kStalledPlaces * kStalledUnitsEach;
// Small, so that the lines held back while the output is stopped overflow it.
const std::string kSmallPending = "FIRMWARE_STATION_PENDING_BYTES=400";
// "1 line of output was dropped ..." or "N lines of output were dropped ...".
const std::string kDroppedLines =
    " dropped while standard output was not read; the report has every record";

class StationOutput : public StationCase {
 protected:
  // The simulator's places, each serving its units in turn.
  void start_units() {
    ASSERT_TRUE(start_on_image(
        {"--devices", std::to_string(kStalledPlaces), "--units", std::to_string(kStalledUnitsEach),
         "--after-done", "vanish", "--unit-gap", "0.5", "--restart-delay", kRestartDelay},
        kStalledPlaces));
  }
  // The station in --watch (or not) with its three standard files at `tty_or_fifo`.
  void start_station(const std::string& path, bool watch) {
    ChildSpec spec;
    spec.argv = {STATION_BINARY};
    for (std::string& a : paced({"--report", report})) spec.argv.push_back(std::move(a));
    if (watch) spec.argv.push_back("--watch");
    spec.extra_env = {"TERM=xterm", kSmallPending};
    spec.files = {"/dev/null", path, path};
    spec.dies_with_starter = true;
    const Error e = station.start(spec);
    ASSERT_TRUE(e.ok()) << e.text();
  }
  size_t updated() const {
    size_t n = 0;
    for (const auto& line : report_lines(report)) n += line["result"] == "updated";
    return n;
  }
  // Waits until the report holds `units` updates; how many it holds then.
  size_t wait_for_updates(size_t units) const {
    const auto end = Clock::now() + 60s;
    while (updated() < units && Clock::now() < end) std::this_thread::sleep_for(50ms);
    return updated();
  }
  // The station's output a 4 KiB pipe that is not read while the units are updated.
  void unread_pipe(bool watch);
  ChildProcess station;
};

// Reads what `fd` has for up to `limit`, until `text` is in it.
std::string read_output_until(int fd, const std::string& text, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = Clock::now() + limit;
  while (got.find(text) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// A terminal as a user's is: cooked, with Ctrl-S and Ctrl-Q stopping and restarting its output.
// The slave stays open here too, set as the station finds it.
struct Terminal {
  UniqueFd master, slave;
  std::string path;
  Terminal() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
    path = ::ptsname(master.get());
    slave.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (slave.get() < 0 || ::tcgetattr(slave.get(), &t) != 0) return;
    t.c_iflag |= IXON;
    ok = ::tcsetattr(slave.get(), TCSANOW, &t) == 0;
  }
  bool ok = false;
};

// Ctrl-S on the station's terminal: every unit is updated behind the frozen screen, and a
// Ctrl-C is obeyed at once though the summary cannot be shown.
TEST_F(StationOutput, ATerminalStoppedWithCtrlSHoldsNoUnitAndTheStationStillEnds) {
  Terminal screen;
  ASSERT_TRUE(screen.ok);
  start_units();
  start_station(screen.path, true);
  ASSERT_NE(read_output_until(screen.master.get(), "working ", 10s).find("working "),
            std::string::npos);
  ASSERT_EQ(::write(screen.master.get(), "\x13", 1), 1);  // Ctrl-S
  // A terminal stopped by Ctrl-S takes no output at all: the station's next write waits.
  EXPECT_EQ(wait_for_updates(kStalledUnits), kStalledUnits);
  station.signal(SIGINT);
  const auto signalled = Clock::now();
  EXPECT_EQ(station.wait(20s), 0);
  EXPECT_LT(Clock::now() - signalled, 10s);
  ASSERT_EQ(::write(screen.master.get(), "\x11", 1), 1);  // Ctrl-Q
}

// A log pipe that nobody drains (its buffer at 4 KiB, as a long shift fills a larger one):
// every unit is updated; with --watch the lines it missed are counted once it is read again and
// a Ctrl-C ends it; without, it ends by itself when its last worker does.
void StationOutput::unread_pipe(bool watch) {
  const std::string fifo = dir / "station.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
#if defined(F_SETPIPE_SZ)
  ASSERT_GE(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
#endif
  start_units();
  start_station(fifo, watch);
  // Without --watch, the units listed at the start: the first at each place.
  const size_t units = watch ? kStalledUnits : kStalledPlaces;
  EXPECT_EQ(wait_for_updates(units), units);
  if (watch) {
    const std::string resumed = read_output_until(reader.get(), kDroppedLines, 10s);
    EXPECT_NE(resumed.find(kDroppedLines), std::string::npos) << resumed;
    station.signal(SIGINT);
    const std::string summary =
        std::to_string(units) + " devices: " + std::to_string(units) + " updated, 0 failed\n";
    const std::string rest = read_output_until(reader.get(), summary, 10s);
    EXPECT_NE(rest.find(summary), std::string::npos) << rest;
  }
  // Without --watch nobody reads it before it ends: the summary waits a few seconds at most.
  EXPECT_EQ(station.wait(20s), 0);
}

TEST_F(StationOutput, APipeThatIsNotReadHoldsNoUnitAndItsMissedLinesAreCounted) {
  unread_pipe(true);
}
TEST_F(StationOutput, APipeThatIsNeverReadHoldsNoUnitAndTheStationEndsWithItsLastWorker) {
  unread_pipe(false);
}

}  // namespace
}  // namespace fwu::testing
