#include "station/console/view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/unique_fd.h"
#include "protocol/progress.h"
#include "serial_link/pty.h"
#include "station/console/view_test_kit.h"

namespace fwu {
namespace {

using namespace test_rows;

// Sets TZ for the life of the object, so that the stamps read the same everywhere.
class FixedZone {
 public:
  FixedZone() {
    setenv("TZ", "TST-1", 1);  // one hour east of UTC
    tzset();
  }
  ~FixedZone() {
    unsetenv("TZ");
    tzset();
  }
};

constexpr std::time_t kStampTime = 1709622489;
const std::string kStamp = "2024-03-05T08:08:09+01:00 ";

// A service's log: every line, the summary's and standard error's too, starts with the local
// time, and nothing steers a terminal.
TEST(LineView, StampsEveryLineWithTheLocalTime) {
  FixedZone zone;
  Pipe out, err;
  std::time_t now = kStampTime;
  std::unique_ptr<StationView> view =
      make_line_view(out.write.get(), err.write.get(), [&now] { return now; });
  view->note("firmware leng: 211240B");
  view->unit_step(
      "1-2", {.kind = UnitStep::Kind::kSectionStarted, .section = &section(SectionId::kMainCode)});
  DeviceRow row = device("1-2", "DEVSIM0002", UnitResult::kUpdated, "", 3.24);
  view->unit_started(row);
  view->unit_finished(row, StationTally{});
  now += 61;
  view->error("firmware_station: the record of the unit at 1-2 was lost: boom");
  StationTally tally;
  tally.updated = 1;
  tally.lost = 1;
  view->finish({row}, tally);
  EXPECT_EQ(drain(out.read.get()),
            "2024-03-05T08:08:09+01:00 firmware leng: 211240B\n"
            "2024-03-05T08:08:09+01:00 [1-2] Sending main code data\n"
            "2024-03-05T08:09:10+01:00 LOCATION  SERIAL      RESULT   SECONDS  ERROR\n"
            "2024-03-05T08:09:10+01:00 1-2       DEVSIM0002  updated  3.2      -\n"
            "2024-03-05T08:09:10+01:00 1 device: 1 updated, 0 failed\n"
            "2024-03-05T08:09:10+01:00 1 record of the report was lost: see standard error\n");
  EXPECT_EQ(drain(err.read.get()),
            "2024-03-05T08:09:10+01:00 firmware_station: the record of the unit at 1-2 was "
            "lost: boom\n");
}

// What the plain lines say of each event: a step as the updater's console tells it (where the
// updater has that line, it prints the same), after the location; rows and ends nothing.
TEST(LineView, TellsEachStepAsTheUpdatersConsoleDoes) {
  using Kind = UnitStep::Kind;
  const Section& fwupdater = section(SectionId::kFwUpdater);
  const Section& fpga = section(SectionId::kFpgaCore);
  PortInfo acm;
  acm.path = "/dev/ttyACM0";
  PortInfo hostile;
  hostile.path = "/dev/\x1b[2J";
  DeviceRow row = device("1-1", "DEVSIM0001", UnitResult::kWorking, "", 0);
  const std::string long_error(300, 'e');
  const struct {
    const char* name;
    std::function<void(StationView&)> events;
    std::string out;                               // without the stamps
    std::function<void(UpdateObserver&)> updater;  // the updater's printer on the same event
  } cases[] = {
      {"a port tried",
       [&](StationView& v) { v.unit_step("1-1", {.kind = Kind::kPortTried, .port = acm.path}); },
       "[1-1] Found port: /dev/ttyACM0\n", [&](UpdateObserver& o) { o.port_tried(acm); }},
      {"the main application found",
       [&](StationView& v) {
         v.unit_step("1-1", {.kind = Kind::kPortFound, .port = acm.path, .mode = kMainApp});
       },
       "[1-1] port: /dev/ttyACM0 - main app\n",
       [&](UpdateObserver& o) { o.port_found(acm, kMainApp); }},
      {"the updater found at a port whose name steers terminals",
       [&](StationView& v) {
         v.unit_step("1-1", {.kind = Kind::kPortFound, .port = hostile.path, .mode = kUpdater});
       },
       "[1-1] port: /dev/\\x1b[2J - updater\n",
       [&](UpdateObserver& o) { o.port_found(hostile, kUpdater); }},
      {"a section's payload",
       [&](StationView& v) {
         v.unit_step("1-1", {.kind = Kind::kSectionStarted, .section = &fwupdater});
       },
       "[1-1] Sending fwupdater data\n",
       [&](UpdateObserver& o) {
         o.section_started(fwupdater, 2);
         o.block_sending(fwupdater, 0);  // the dots go elsewhere, and not to the log
         o.payload_sent(fwupdater);
       }},
      {"a section's tag",
       [&](StationView& v) { v.unit_step("1-1", {.kind = Kind::kTagSending, .section = &fpga}); },
       "[1-1] Sending fpga core hmac\n", [&](UpdateObserver& o) { o.tag_sending(fpga); }},
      {"the passes given up, a line each",
       [&](StationView& v) {
         v.unit_step("1-1", {.kind = Kind::kGaveUp,
                             .text = "unable to update firmware updater\nunable to update main "
                                     "code and fpga core"});
       },
       "[1-1] unable to update firmware updater\n"
       "[1-1] unable to update main code and fpga core\n",
       [&](UpdateObserver& o) {
         o.gave_up("unable to update firmware updater\nunable to update main code and fpga core");
       }},
      {"updated", [&](StationView& v) { v.unit_step("1-1", {.kind = Kind::kUpdated}); },
       "[1-1] updated\n", nullptr},
      {"failed, the device's text shown and cut",
       [&](StationView& v) {
         v.unit_step("1-1", {.kind = Kind::kFailed, .text = "boom\x1b[2J" + long_error});
       },
       "[1-1] failed: boom\\x1b[2J" + std::string(kShownLength - 3 - 11, 'e') + "...\n", nullptr},
      {"at a place unknown, or one that steers terminals",
       [&](StationView& v) {
         v.unit_step("", {.kind = Kind::kFailed, .text = "cannot start a worker for it"});
         v.unit_step("\x1b[2J", {.kind = Kind::kUpdated});
       },
       "[-] failed: cannot start a worker for it\n[\\x1b[2J] updated\n", nullptr},
      {"rows and ends",
       [&](StationView& v) {
         v.unit_started(row);
         v.unit_changed(row);
         DeviceRow done = row;
         done.result = UnitResult::kUpdated;
         v.unit_finished(done, StationTally{});
       },
       "", nullptr},
      {"the station's own line",
       [&](StationView& v) { v.note("firmware_station: no device found"); },
       "firmware_station: no device found\n", nullptr},
  };
  FixedZone zone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out, err;
    std::unique_ptr<StationView> view =
        make_line_view(out.write.get(), err.write.get(), [] { return kStampTime; });
    c.events(*view);
    view.reset();  // its lines go out by a thread of its own: all of them before it goes
    std::string expected;
    for (size_t at = 0, end; (end = c.out.find('\n', at)) != std::string::npos; at = end + 1) {
      expected += kStamp + c.out.substr(at, end + 1 - at);
    }
    EXPECT_EQ(drain(out.read.get()), expected);
    EXPECT_EQ(drain(err.read.get()), "");
    if (!c.updater) continue;
    std::string printed;
    ConsolePrinter printer([&](std::string_view text) { printed += text; },
                           [](std::string_view) {});
    c.updater(printer);
    std::string logged;
    for (size_t at = 0, end; (end = c.out.find('\n', at)) != std::string::npos; at = end + 1) {
      logged += c.out.substr(at + 6, end + 1 - at - 6);  // "[1-1] " taken off
    }
    EXPECT_EQ(logged, printed);
  }
}

// Every call reaches both views, in the order made, the first view first.
TEST(TeeView, PassesEveryCallToBothViews) {
  struct Recorder : StationView {
    std::string& calls;
    char name;
    Recorder(std::string& c, char n) : calls(c), name(n) {}
    void add(const std::string& what) { calls += std::string(1, name) + ":" + what + " "; }
    void unit_started(const DeviceRow& r) override { add("started " + r.location); }
    void unit_changed(const DeviceRow& r) override { add("changed " + r.location); }
    void unit_step(std::string_view location, const UnitStep& s) override {
      add("step " + std::string(location) + " " + s.text);
    }
    void unit_finished(const DeviceRow& r, const StationTally& t) override {
      add("finished " + r.location + " " + std::to_string(t.updated));
    }
    void note(std::string_view line) override { add("note " + std::string(line)); }
    void error(std::string_view line) override { add("error " + std::string(line)); }
    void finish(const std::vector<DeviceRow>& listed, const StationTally&) override {
      add("finish " + std::to_string(listed.size()));
    }
  };
  std::string calls;
  std::unique_ptr<StationView> tee =
      make_tee_view(std::make_unique<Recorder>(calls, 'a'), std::make_unique<Recorder>(calls, 'b'));
  const DeviceRow row = device("1-1", "S", UnitResult::kWorking, "", 0);
  StationTally tally;
  tally.updated = 1;
  tee->unit_started(row);
  tee->unit_changed(row);
  tee->unit_step("1-1", {.kind = UnitStep::Kind::kFailed, .text = "why"});
  tee->unit_finished(row, tally);
  tee->note("n");
  tee->error("e");
  tee->finish({row}, tally);
  EXPECT_EQ(calls,
            "a:started 1-1 b:started 1-1 a:changed 1-1 b:changed 1-1 a:step 1-1 why b:step 1-1 "
            "why a:finished 1-1 1 b:finished 1-1 1 a:note n b:note n a:error e b:error e "
            "a:finish 1 b:finish 1 ");
}

// A pseudo-terminal as the operator's screen: what the view wrote, as it arrived.
class Screen {
 public:
  explicit Screen(int width, int height) {
    std::string path;
    EXPECT_TRUE(open_pty(master_, path).ok());
    slave_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(slave_.get(), 0);
    resize(width, height);
  }
  int fd() const { return slave_.get(); }
  void resize(int width, int height) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(width);
    size.ws_row = static_cast<unsigned short>(height);
    EXPECT_EQ(::ioctl(master_.get(), TIOCSWINSZ, &size), 0);
  }
  // Reads until `text` has arrived at or after `from`; its position, or npos after 5 s.
  size_t wait_for(const std::string& text, size_t from = 0) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const size_t at = bytes.find(text, from);
      if (at != std::string::npos) return at;
      if (std::chrono::steady_clock::now() > limit) return std::string::npos;
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) bytes += drain(master_.get());
    }
  }
  // Reads what has arrived so far.
  void take() {
    pollfd p{master_.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) bytes += drain(master_.get());
  }
  std::string bytes;

 private:
  UniqueFd master_, slave_;
};

TEST(SmartTerminal, IsATerminalWithATermThatTakesCursorControl) {
  Screen screen(80, 24);
  Pipe pipe;
  const struct {
    int fd;
    const char* term;
    bool smart;
  } cases[] = {
      {screen.fd(), "xterm-256color", true},
      {screen.fd(), "tmux-256color", true},
      {screen.fd(), "dumb", false},
      {screen.fd(), nullptr, false},
      {screen.fd(), "", false},
      {pipe.write.get(), "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smart_terminal(c.fd, c.term), c.smart)
        << (c.term ? c.term : "(unset)") << (c.fd == screen.fd() ? " on a terminal" : " on a pipe");
  }
}

// An error line goes out after the live part has been cleared, on a line of its own, and the
// live part comes back below it.
TEST(TerminalView, AnErrorLineNeverLandsInTheLivePart) {
  Screen screen(80, 24);
  std::unique_ptr<StationView> view = make_terminal_view(screen.fd(), screen.fd());
  for (const DeviceRow& r : working_units(3)) view->unit_started(r);
  ASSERT_NE(screen.wait_for("working 3 "), std::string::npos) << screen.bytes;
  const std::string text = "firmware_station: the record of the unit at 3-1 was lost: boom";
  view->error(text);
  const size_t at = screen.wait_for(text + "\n");
  ASSERT_NE(at, std::string::npos) << screen.bytes;
  // The cursor waits at the start of the live part's first line: cleared from there (line by
  // line, not with a clear from the screen's top left corner, which tmux keeps in its history).
  const std::string cleared =
      "\r\x1b[K\x1b"
      "7\x1b[B\x1b[J\x1b"
      "8";
  EXPECT_EQ(screen.bytes.substr(at - cleared.size(), cleared.size()), cleared)
      << ::testing::PrintToString(screen.bytes);
  EXPECT_NE(screen.wait_for("working 3 ", at), std::string::npos) << screen.bytes.substr(at);
  view->finish({}, StationTally{});
}

// A drag reports many sizes: the live part is cleared at the first and nothing is drawn until
// the size has held, then it is drawn once for the last size, with the lines that waited.
TEST(TerminalView, ADragIsClearedAtOnceAndDrawnOnceItHasSettled) {
  Screen screen(80, 24);
  std::unique_ptr<StationView> view = make_terminal_view(screen.fd(), screen.fd());
  for (const DeviceRow& r : working_units(3)) view->unit_started(r);
  ASSERT_NE(screen.wait_for("working 3 "), std::string::npos) << screen.bytes;
  const std::string long_line = "[1-1] " + std::string(70, 'x');
  size_t before = 0;
  auto drag_ended = std::chrono::steady_clock::now();
  // A step later than the settling time (a machine too busy to drag) lets a frame out by
  // design: such a drag is dragged again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_NE(screen.wait_for("working 3 ", before), std::string::npos) << screen.bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screen.take();
    before = screen.bytes.size();
    auto last = std::chrono::steady_clock::now();
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int width = 79; width >= 40; --width) {
      screen.resize(width, 20);
      ::raise(SIGWINCH);
      if (width == 60) view->note(long_line);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, now - last);
      last = now;
    }
    drag_ended = last;
    if (longest < std::chrono::milliseconds(100)) break;
  }
  const size_t drawn = screen.wait_for("working 3 ", before);
  ASSERT_NE(drawn, std::string::npos) << screen.bytes.substr(before);
  EXPECT_GE(std::chrono::steady_clock::now() - drag_ended, std::chrono::milliseconds(300));
  const std::string during = screen.bytes.substr(before, drawn - before);
  // Cleared once, right away; the waiting line cut to the last width only.
  EXPECT_EQ(during.find("\r\x1b[K\x1b"
                        "7"),
            0u)
      << ::testing::PrintToString(during);
  EXPECT_EQ(during.find("LOCATION"), std::string::npos) << ::testing::PrintToString(during);
  EXPECT_NE(during.find("\x1b[K" + long_line.substr(0, 39) + "\n"), std::string::npos)
      << ::testing::PrintToString(during);
  view->finish({}, StationTally{});
}

// On a terminal the steps are in the rows, not in the log: a finished unit is one line of it,
// above the live part.
TEST(TerminalView, LogsAFinishedUnitAndNoneOfItsSteps) {
  Screen screen(80, 24);
  std::unique_ptr<StationView> view = make_terminal_view(screen.fd(), screen.fd());
  DeviceRow row = device("1-3", "DEVSIM0003", UnitResult::kWorking, "", 0);
  row.id = 3;
  view->unit_started(row);
  view->unit_step("1-3", {.kind = UnitStep::Kind::kPortTried, .port = "/dev/ttyACM0"});
  view->unit_step(
      "1-3", {.kind = UnitStep::Kind::kSectionStarted, .section = &section(SectionId::kMainCode)});
  row.mode = kUpdater;
  row.section = &section(SectionId::kMainCode);
  row.percent = 40;
  view->unit_changed(row);
  ASSERT_NE(screen.wait_for("main code  40%"), std::string::npos) << screen.bytes;
  view->unit_step("1-3", {.kind = UnitStep::Kind::kUpdated});
  row.result = UnitResult::kUpdated;
  row.seconds = 3.24;
  StationTally tally;
  tally.updated = 1;
  view->unit_finished(row, tally);
  const size_t logged = screen.wait_for("\x1b[K[1-3] DEVSIM0003 updated in 3.2 s\n");
  ASSERT_NE(logged, std::string::npos) << ::testing::PrintToString(screen.bytes);
  ASSERT_NE(screen.wait_for("working 0  updated 1 ", logged), std::string::npos) << screen.bytes;
  view->finish({row}, tally);
  ASSERT_NE(screen.wait_for("1 device: 1 updated, 0 failed\n"), std::string::npos);
  for (const char* step : {"Found port", "Sending", "[1-3] updated"}) {
    EXPECT_EQ(screen.bytes.find(step), std::string::npos) << step;
  }
}

}  // namespace
}  // namespace fwu
