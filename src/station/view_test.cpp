#include "station/view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "protocol/progress.h"
#include "serial_link/pty.h"
#include "station/options.h"
#include "station/report.h"

namespace fwu {
namespace {

// Fills five fields and leaves the rest at their defaults: id 0, no ports, no restarts, no
// acknowledgement latency. A test that puts two units at one location has to set their ids itself,
// since the id settles such ties.
DeviceRow device(std::string location, std::string serial, UnitResult result, std::string error,
                 double seconds) {
  DeviceRow r;
  r.location = std::move(location);
  r.serial = std::move(serial);
  r.result = std::move(result);
  r.error = std::move(error);
  r.seconds = seconds;
  return r;
}

TEST(SummaryTable, ShowsEachDeviceInColumnsAndTheTotals) {
  // Given out of order: the unit without a location comes last here and first in the table,
  // because empty text sorts before any other. The seconds keep one decimal, 4.21 as 4.2 and 1.05
  // as 1.1, and the serial's column is measured on the escaped text, 7 characters long, not on the
  // raw bytes.
  const std::vector<DeviceRow> rows = {
      device("1-1", "DEVSIM0001", UnitResult::kUpdated, "", 4.21),
      device("1-10", "", UnitResult::kFailed, "Serial communcation error (received no answer) !!!",
             1.05),
      device("", "\x1b[2J", UnitResult::kFailed, "location unknown: cannot be followed", 0)};
  StationTally tally;
  tally.updated = 1;
  tally.failed = 2;
  EXPECT_EQ(summary_table(rows, tally),
            "LOCATION  SERIAL      RESULT   SECONDS  ERROR\n"
            "-         \\x1b[2J     failed   0.0      location unknown: cannot be followed\n"
            "1-1       DEVSIM0001  updated  4.2      -\n"
            "1-10      -           failed   1.1      Serial communcation error (received no "
            "answer) !!!\n"
            "3 devices: 1 updated, 2 failed\n");
  // A shift's summary lists its failed units only, and counts them all.
  tally.updated = 497;
  // One row, yet 499 devices: the total is 497 + 2 from the tally, not the number of rows. The
  // SERIAL and RESULT columns shrink too, as their widths follow the rows that are listed.
  EXPECT_EQ(
      summary_table({rows[1]}, tally),
      "LOCATION  SERIAL  RESULT  SECONDS  ERROR\n"
      "1-10      -       failed  1.1      Serial communcation error (received no answer) !!!\n"
      "499 devices: 497 updated, 2 failed\n");
  // With no rows the heading goes as well, and only the counters are left.
  EXPECT_EQ(summary_table({}, StationTally{}), "0 devices: 0 updated, 0 failed\n");
}

// As the live part shows them: 1-2 before 1-10; two units at one place (a swap) in the order
// they were taken up.
TEST(SummaryTable, ListsTheUnitsInNaturalOrderOfLocation) {
  std::vector<DeviceRow> rows;
  const struct {
    const char* location;
    const char* serial;
    // Unit D with id 4 stands before unit C with id 2, so a sort by location that merely kept the
    // input order for ties would give D first. The expected order has C first, which only the id
    // can bring about.
    size_t id;
  } units[] = {{"1-1", "A", 0}, {"1-10", "B", 1}, {"1-2", "D", 4},
               {"1-2", "C", 2}, {"2-1", "E", 3},  {"1-1.3", "F", 5}};
  for (const auto& u : units) {
    rows.push_back(device(u.location, u.serial, UnitResult::kUpdated, "", 1));
    rows.back().id = u.id;
  }
  std::istringstream table(summary_table(rows, StationTally{}));
  std::string line, order;
  std::getline(table, line);  // the header
  // The blanks around the word matter: the counters line reads "0 updated," with a comma, so it
  // does not match and ends the loop.
  while (std::getline(table, line) && line.find(" updated ") != std::string::npos) {
    std::istringstream cells(line);
    std::string location, serial;
    cells >> location >> serial;
    order += location + " " + serial + ", ";
  }
  EXPECT_EQ(order, "1-1 A, 1-1.3 F, 1-2 C, 1-2 D, 1-10 B, 2-1 E, ");
}

TEST(SummaryTable, CountsTheRecordsThatWereLost) {
  StationTally tally;
  tally.updated = 4;
  const struct {
    size_t lost;
    std::string last;  // the summary's last lines
  } cases[] = {
      {0, "4 devices: 4 updated, 0 failed\n"},
      {1, "4 devices: 4 updated, 0 failed\n1 record of the report was lost: see standard error\n"},
      {3,
       "4 devices: 4 updated, 0 failed\n3 records of the report were lost: see standard error\n"},
  };
  for (const auto& c : cases) {
    tally.lost = c.lost;
    const std::string table =
        summary_table({device("1-1", "X", UnitResult::kUpdated, "", 1)}, tally);
    // Without this the subtraction below could wrap around for a table shorter than the expected
    // tail, and substr() would throw instead of the test failing with a message.
    ASSERT_GE(table.size(), c.last.size());
    EXPECT_EQ(table.substr(table.size() - c.last.size()), c.last) << c.lost;
    // Comparing the tail says nothing of the lines above it, so the whole text is searched when no
    // record was lost.
    if (c.lost == 0) {
      EXPECT_EQ(table.find("lost"), std::string::npos) << table;
    }
  }
}

TEST(NaturalOrder, ComparesRunsOfDigitsAsNumbers) {
  // In strictly ascending order, so each of the 66 pairs can be checked both ways. 3-02.1 follows
  // 3-2 because 02 counts as 2 and the text then goes on; 10-1 follows 3-10 because 10 is more
  // than 3. Text sorting would get both 1-1.10 and a10 wrong.
  const std::vector<std::string> sorted = {"",     "1-1",  "1-1.2", "1-1.10", "3-2", "3-02.1",
                                           "3-10", "10-1", "a",     "a2",     "a10", "b"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Sorting needs a strict order: an element that came before itself would break std::sort's
    // precondition.
    EXPECT_FALSE(natural_less(sorted[i], sorted[i])) << sorted[i];
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      EXPECT_TRUE(natural_less(sorted[i], sorted[j])) << sorted[i] << " < " << sorted[j];
      EXPECT_FALSE(natural_less(sorted[j], sorted[i])) << sorted[j] << " > " << sorted[i];
    }
  }
}

std::vector<DeviceRow> working_units(int n) {
  std::vector<DeviceRow> rows;
  // Counts down, so the rows arrive in reverse, 3-12 before 3-1, and the ascending order that the
  // tests expect has to come from live_lines().
  for (int k = n; k >= 1; --k) {
    DeviceRow r = device("3-" + std::to_string(k), "DEVSIM" + std::to_string(1000 + k),
                         UnitResult::kWorking, "", 0);
    r.id = static_cast<size_t>(k);
    r.mode = kUpdater;
    r.section = &section(SectionId::kMainCode);
    r.percent = 40;
    rows.push_back(r);
  }
  return rows;
}

// The live part never takes more lines than the terminal has, nor a line wider than it.
TEST(LiveLines, FitTheTerminalAndSayWhatIsNotShown) {
  StationTally tally;
  tally.updated = 7;
  tally.failed = 1;
  // 3662 seconds after the start. The 8 ended units, failed ones included, make 7.9 an hour, shown
  // as 8; the 7 updated ones alone would show as 7.
  const auto now = tally.started + std::chrono::seconds(3600 + 62);
  // The lines may number height - 1. At 24 that is 23: the status, the heading and 21 units if
  // that is all of them, otherwise 20 units and the count of the rest, so 64 units leave 44. At 5
  // one unit fits and 63 are left. At 3 there is room for the status and the count only, so all 64
  // are counted; at 2 for the status alone; at 1 for nothing.
  const struct {
    int units, width, height;
    size_t lines;
    std::string last;  // the last line, when not a unit's
  } cases[] = {
      {30, 80, 24, 23, "... and 10 more units working, not shown"},
      {64, 80, 24, 23, "... and 44 more units working, not shown"},
      {21, 80, 24, 23, ""},  // exactly fits: status, header and 21 units
      {22, 80, 24, 23, "... and 2 more units working, not shown"},
      {3, 80, 24, 5, ""},
      {0, 80, 24, 1, ""},
      {1, 80, 24, 3, ""},
      {64, 20, 5, 4, "... and 63 more uni"},
      {64, 80, 2, 1, ""},
      {64, 80, 3, 2, "... and 64 more units working, not shown"},
      {5, 80, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.units) + " units at " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const std::vector<std::string> lines =
        live_lines(working_units(c.units), tally, now, c.width, c.height);
    EXPECT_EQ(lines.size(), c.lines);
    // Strictly less: the last column stays free. The rows are plain ASCII, so bytes and columns
    // are the same number here.
    for (const std::string& l : lines) EXPECT_LT(l.size(), static_cast<size_t>(c.width)) << l;
    // A height of 1 gives no lines at all, and lines[0] below would be out of bounds.
    if (lines.empty()) continue;
    // Both sides stop after 40 characters at most, which reaches into the rate. At a width of 20
    // they stop after 19, one short of the width, like the "more uni" case above.
    EXPECT_EQ(lines[0].substr(0, std::min<size_t>(lines[0].size(), 40)),
              std::string("working " + std::to_string(c.units) +
                          "  updated 7  failed 1  8 units/h  1:01:02")
                  .substr(0, std::min<size_t>(c.width - 1, 40)));
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
  }
  // No rate in the first minute.
  EXPECT_EQ(live_lines({}, tally, tally.started + std::chrono::seconds(59), 80, 24)[0],
            "working 0  updated 7  failed 1  - units/h  0:00:59");
  // The units in natural order of location, under one header.
  const std::vector<std::string> lines = live_lines(working_units(12), tally, now, 100, 40);
  // The status, the heading and 12 units. It has to stop the test on failure, as the lines below
  // index up to 13.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "LOCATION  SERIAL      MODE     SECTION    PERCENT  RESULT");
  EXPECT_EQ(lines[2], "3-1       DEVSIM1001  updater  main code  40%      working");
  // Sorted as text, 3-10 would stand here, right after 3-1. In natural order it comes tenth, at
  // index 11.
  EXPECT_EQ(lines[3].substr(0, 4), "3-2 ");
  EXPECT_EQ(lines[11].substr(0, 5), "3-10 ");
  EXPECT_EQ(lines[13].substr(0, 5), "3-12 ");
}

TEST(FinishedLine, NamesTheUnitItsResultAndWhy) {
  // A missing location or serial shows as "-", and the reason follows only for the failed unit,
  // escaped like other device text. Seconds are rounded to one decimal, 3.24 to 3.2 and 0.06 to
  // 0.1.
  EXPECT_EQ(finished_line(device("1-3", "DEVSIM0003", UnitResult::kUpdated, "", 3.24)),
            "[1-3] DEVSIM0003 updated in 3.2 s");
  EXPECT_EQ(finished_line(device("", "", UnitResult::kFailed, "boom\x1b[2J", 0.06)),
            "[-] - failed in 0.1 s: boom\\x1b[2J");
  // Cut by characters, never inside one.
  EXPECT_EQ(cut_to_width("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9");
  // Text with room to spare comes back unchanged. The case above keeps two letters of three at
  // width 3: the cut leaves one column free and counts a two-byte letter once.
  EXPECT_EQ(cut_to_width("abc", 80), "abc");
}

// A device's text in the view: printable, and no longer than the terminal can bear.
TEST(ShownText, EscapesAndCutsToItsLength) {
  EXPECT_EQ(shown_text("DEVSIM0001"), "DEVSIM0001");
  // The literal is in two pieces because a hex escape takes as many hex digits as follow it, and B
  // is one. Each byte of the character between A and B is escaped by itself.
  EXPECT_EQ(shown_text("A\xe2\x80\xae"
                       "B"),
            "A\\xe2\\x80\\xaeB");
  // Exactly at the limit nothing is cut. One character more would cost the last ones their place,
  // as the dots count toward the 128.
  EXPECT_EQ(shown_text(std::string(kShownLength, 'x')), std::string(kShownLength, 'x'));
  const std::string cut = shown_text(std::string(1000000, 'x'));
  EXPECT_EQ(cut, std::string(kShownLength - 3, 'x') + "...");
  // Characters, not bytes: a two-byte letter counts once and is never split.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "\xc3\xa9";
  const std::string shown = shown_text(letters);
  // 125 letters of two bytes each, 250 bytes, then the three dots: 128 characters together.
  EXPECT_EQ(shown, letters.substr(0, (kShownLength - 3) * 2) + "...");
}

// What has been written to the read end `fd` of a pipe so far.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  // Stops when a read gives nothing: 0 once the writers are gone, or -1 on an empty non-blocking
  // descriptor. On a blocking one the read after the last byte would wait for more, so Pipe makes
  // its read end non-blocking.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

// The write end still blocks. What a view writes stays in the kernel until drain() is called on
// the same thread, so a test must not write more than a pipe holds before it reads.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }
};

// Sets TZ for the life of the object, so that the stamps read the same everywhere.
class FixedZone {
 public:
  FixedZone() {
    setenv("TZ", "TST-1", 1);  // one hour east of UTC
    // localtime_r(), unlike localtime(), is not required to look at TZ again, so the change is
    // made to take effect here.
    tzset();
  }
  // Stamps made after this point follow the system's own zone again, so the object has to live
  // until the view has written its last line.
  ~FixedZone() {
    unsetenv("TZ");
    tzset();
  }
};

// 07:08:09 UTC, which is 08:08:09 in FixedZone's zone. The text below is this same moment with the
// blank that follows a stamp, so the two change together.
constexpr std::time_t kStampTime = 1709622489;
const std::string kStamp = "2024-03-05T08:08:09+01:00 ";

// A service's log: every line, the summary's and standard error's too, starts with the local
// time, and nothing steers a terminal.
TEST(LineView, StampsEveryLineWithTheLocalTime) {
  FixedZone zone;
  Pipe out, err;
  // The view's clock reads this variable by reference, so the test moves time by adding to it. It
  // is declared before the view and outlives it.
  std::time_t now = kStampTime;
  std::unique_ptr<StationView> view =
      make_line_view(out.write.get(), err.write.get(), [&now] { return now; });
  view->note("firmware leng: 211240B");
  view->unit_step(
      "1-2", {.kind = UnitStep::Kind::kSectionStarted, .section = &section(SectionId::kMainCode)});
  DeviceRow row = device("1-2", "DEVSIM0002", UnitResult::kUpdated, "", 3.24);
  view->unit_started(row);
  view->unit_finished(row, StationTally{});
  // 08:08:09 becomes 08:09:10, which shows that the clock is read when a line is written and not
  // once when the view is made.
  now += 61;
  view->error("firmware_station: the record of the unit at 1-2 was lost: boom");
  StationTally tally;
  tally.updated = 1;
  tally.lost = 1;
  // The summary is one text of several lines, and each of them gets a stamp of its own, the
  // heading included.
  view->finish({row}, tally);
  EXPECT_EQ(drain(out.read.get()),
            "2024-03-05T08:08:09+01:00 firmware leng: 211240B\n"
            "2024-03-05T08:08:09+01:00 [1-2] Sending main code data\n"
            "2024-03-05T08:09:10+01:00 LOCATION  SERIAL      RESULT   SECONDS  ERROR\n"
            "2024-03-05T08:09:10+01:00 1-2       DEVSIM0002  updated  3.2      -\n"
            "2024-03-05T08:09:10+01:00 1 device: 1 updated, 0 failed\n"
            "2024-03-05T08:09:10+01:00 1 record of the report was lost: see standard error\n");
  // The error went to its own descriptor alone: the output compared above holds no trace of it.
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
  // Both recorders append to one string under their own letter, so the string shows the order
  // between the views and not just what each received.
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
      // The counter is written down as well, to show that the tally came through with the row.
      add("finished " + r.location + " " + std::to_string(t.updated));
    }
    void note(std::string_view line) override { add("note " + std::string(line)); }
    void error(std::string_view line) override { add("error " + std::string(line)); }
    void finish(const std::vector<DeviceRow>& listed, const StationTally&) override {
      add("finish " + std::to_string(listed.size()));
    }
  };
  std::string calls;
  // The tee owns the recorders, and they refer to `calls`, which is declared before it and so is
  // destroyed after it.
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
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program. The view writes to this side and the test reads from the master.
    slave_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GE(slave_.get(), 0);
    resize(width, height);
  }
  int fd() const { return slave_.get(); }
  // The kernel signals a new size to the foreground processes of the terminal's session. This
  // process has not taken the terminal as its own, so a test that wants the view to notice a
  // resize raises SIGWINCH itself.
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
      // Searching comes before the check of the time, so bytes read in the last round are still
      // looked at.
      const size_t at = bytes.find(text, from);
      if (at != std::string::npos) return at;
      if (std::chrono::steady_clock::now() > limit) return std::string::npos;
      // Waits 10 ms at most per round, so that a silent view cannot hold the loop beyond its
      // limit.
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) bytes += drain(master_.get());
    }
  }
  // Reads what has arrived so far.
  void take() {
    pollfd p{master_.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) bytes += drain(master_.get());
  }
  // Only ever appended to, so a position in it stays valid as more output arrives.
  std::string bytes;

 private:
  UniqueFd master_, slave_;
};

TEST(SmartTerminal, IsATerminalWithATermThatTakesCursorControl) {
  Screen screen(80, 24);
  Pipe pipe;
  // Both conditions are needed: a terminal with a TERM that rules cursor control out fails, and so
  // does a pipe with a good TERM.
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
  // Errors go to the same screen as the rest, so that one stream shows their order relative to the
  // live part.
  std::unique_ptr<StationView> view = make_terminal_view(screen.fd(), screen.fd());
  for (const DeviceRow& r : working_units(3)) view->unit_started(r);
  // The first frame has to be there before the error is sent; otherwise there might be no live
  // part to clear.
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
  // The clear must end exactly where the error text begins. It returns to column one, clears that
  // line, saves the cursor, goes down a line, clears to the end of the screen and restores the
  // cursor, so the text starts where the live part did.
  EXPECT_EQ(screen.bytes.substr(at - cleared.size(), cleared.size()), cleared)
      << testing::PrintToString(screen.bytes);
  // Searching from `at` skips the frame drawn before the error and finds the one below it.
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
  // 76 characters: it fits the first width of 80 but not the last one of 40, so its length in the
  // output tells which width it was cut for.
  const std::string long_line = "[1-1] " + std::string(70, 'x');
  size_t before = 0;
  auto drag_ended = std::chrono::steady_clock::now();
  // A step later than the settling time (a machine too busy to drag) lets a frame out by
  // design: such a drag is dragged again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_NE(screen.wait_for("working 3 ", before), std::string::npos) << screen.bytes;
    // Lets frames still on their way come out, so that `before` marks a quiet point and what
    // follows it belongs to the drag.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screen.take();
    before = screen.bytes.size();
    auto last = std::chrono::steady_clock::now();
    auto longest = std::chrono::steady_clock::duration::zero();
    // 40 sizes, 10 ms apart or more, take at least 400 ms. That is longer than the 300 ms checked
    // below, so a view that counted from the first size instead of the latest would draw too
    // early.
    for (int width = 79; width >= 40; --width) {
      screen.resize(width, 20);
      ::raise(SIGWINCH);
      if (width == 60) view->note(long_line);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto now = std::chrono::steady_clock::now();
      // The longest gap between two sizes decides whether this drag counts: with 100 ms or more in
      // one gap the attempt is repeated, three attempts at most.
      longest = std::max(longest, now - last);
      last = now;
    }
    drag_ended = last;
    if (longest < std::chrono::milliseconds(100)) break;
  }
  const size_t drawn = screen.wait_for("working 3 ", before);
  ASSERT_NE(drawn, std::string::npos) << screen.bytes.substr(before);
  // Measured from the end of the drag, not from its start: each new size puts the drawing off
  // again.
  EXPECT_GE(std::chrono::steady_clock::now() - drag_ended, std::chrono::milliseconds(300));
  const std::string during = screen.bytes.substr(before, drawn - before);
  // Cleared once, right away; the waiting line cut to the last width only.
  EXPECT_EQ(during.find("\r\x1b[K\x1b"
                        "7"),
            0u)
      << testing::PrintToString(during);
  // `during` ends where the new status line starts, so a table heading in it would come from a
  // frame drawn while the size was still changing.
  EXPECT_EQ(during.find("LOCATION"), std::string::npos) << testing::PrintToString(during);
  // 39 characters for the last width of 40. Had the line gone out when it was noted, at a width of
  // 60, it would have been longer.
  EXPECT_NE(during.find("\x1b[K" + long_line.substr(0, 39) + "\n"), std::string::npos)
      << testing::PrintToString(during);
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
  // Waits until the changed row has been drawn, so that the steps below had a live part to stand
  // beside and their absence means something.
  ASSERT_NE(screen.wait_for("main code  40%"), std::string::npos) << screen.bytes;
  view->unit_step("1-3", {.kind = UnitStep::Kind::kUpdated});
  row.result = UnitResult::kUpdated;
  row.seconds = 3.24;
  StationTally tally;
  tally.updated = 1;
  view->unit_finished(row, tally);
  // The line follows directly on a clear to the end of the line, so nothing of the live part is
  // left behind it.
  const size_t logged = screen.wait_for("\x1b[K[1-3] DEVSIM0003 updated in 3.2 s\n");
  ASSERT_NE(logged, std::string::npos) << testing::PrintToString(screen.bytes);
  ASSERT_NE(screen.wait_for("working 0  updated 1 ", logged), std::string::npos) << screen.bytes;
  view->finish({row}, tally);
  ASSERT_NE(screen.wait_for("1 device: 1 updated, 0 failed\n"), std::string::npos);
  // The last of these is what the plain view writes for the final step. The terminal's own line
  // has the serial between the location and "updated", so it does not match.
  for (const char* step : {"Found port", "Sending", "[1-3] updated"}) {
    EXPECT_EQ(screen.bytes.find(step), std::string::npos) << step;
  }
}

TEST(ReportLine, IsOneValidJsonLineWhateverBytesTheDeviceChose) {
  setenv("TZ", "TST-1", 1);  // one hour east of UTC
  tzset();
  // An escape byte, which JSON can carry, and two bytes that are never valid in UTF-8. Unlike the
  // views, the record keeps the first as it is once parsed, and puts a replacement character in
  // place of each of the other two.
  DeviceRow row = device("1-2", "A\x1b[31m\xff\xfe", UnitResult::kFailed, "boom", 1.23456);
  row.ports = {"/dev/pts/3", "/dev/pts/4"};
  row.passes = 7;
  row.restarts = {1.0234, 0.9876};
  row.acks = AckLatency{0.00123, 0.0456};
  const ReportContext context{"bench-3", "00112233445566778899aabbccddeeff", 211240};
  const std::string line = report_line(row, 1709622489, context);
  ASSERT_EQ(line.back(), '\n');
  // The first line feed is also the last byte, so the record stays one line and a reader can split
  // the report at line feeds.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2024-03-05T08:08:09+01:00");
  EXPECT_EQ(j["location"], "1-2");
  EXPECT_EQ(j["serial"], "A\x1b[31m\xef\xbf\xbd\xef\xbf\xbd");  // invalid bytes replaced
  EXPECT_EQ(j["ports"], nlohmann::json({"/dev/pts/3", "/dev/pts/4"}));
  EXPECT_EQ(j["result"], "failed");
  EXPECT_EQ(j["error"], "boom");
  // Times are rounded to milliseconds: 1.23456 to 1.235 here, and below 0.9876 to 0.988 and
  // 0.00123 to 0.001.
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 1.235);
  EXPECT_EQ(j["station"], "bench-3");
  EXPECT_EQ(j["passes"], 7);
  EXPECT_EQ(j["image"],
            nlohmann::json({{"md5", "00112233445566778899aabbccddeeff"}, {"bytes", 211240}}));
  // The fields in their documented order.
  std::vector<std::string> keys;
  // nlohmann::json keeps its keys sorted by name, which would hide the order in the text, so the
  // line is parsed again into the type that preserves it.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(line);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(j["restart_seconds"], nlohmann::json({1.023, 0.988}));
  EXPECT_EQ(j["ack_seconds"], nlohmann::json({{"median", 0.001}, {"max", 0.046}}));
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "station", "location", "serial", "ports",
                                            "result", "error", "seconds", "passes", "image",
                                            "restart_seconds", "ack_seconds"}));

  // What is not known is null and not an empty string, so a reader can tell the two apart.
  // Restarts are a list and stay one when there were none, while the latency as a whole becomes
  // null.
  const nlohmann::json unknown =
      nlohmann::json::parse(report_line(device("", "", UnitResult::kUpdated, "", 2), 0, context));
  EXPECT_TRUE(unknown["location"].is_null());
  EXPECT_EQ(unknown["restart_seconds"], nlohmann::json::array());
  EXPECT_TRUE(unknown["ack_seconds"].is_null());
  EXPECT_TRUE(unknown["serial"].is_null());
  EXPECT_TRUE(unknown["error"].is_null());
}

TEST(StationOptions, ReadsTheCommandLineAndRefusesAbsurdValues) {
  // Zero is accepted for --max-passes and --pause-scale but refused for --expect and
  // --restart-limit. Numbers must take up the whole argument: blanks on either side, hexadecimal
  // and "nan" are refused, and the message repeats the argument as it was given.
  const struct {
    std::vector<const char*> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--watch", "--expect", "4", "--wait", "2.5", "--report", "r.jsonl"}, ""},
      {{"--max-passes", "0", "--pause-scale", "0"}, ""},
      {{"--watch", "--expect=4", "--wait=2.5", "--report=r.jsonl"}, ""},
      {{"-h"}, ""},
      {{"--expect", "0"}, "bad --expect 0: not a whole number from 1 to 1000000000"},
      {{"--expect", "-1"}, "bad --expect -1: not a whole number from 1 to 1000000000"},
      {{"--expect", "99999999999"},
       "bad --expect 99999999999: not a whole number from 1 to 1000000000"},
      {{"--wait", "0x10"}, "bad --wait 0x10: not a number from 0 to 86400 seconds"},
      {{"--wait", " 5"}, "bad --wait  5: not a number from 0 to 86400 seconds"},
      {{"--wait", "5 "}, "bad --wait 5 : not a number from 0 to 86400 seconds"},
      {{"--wait", "nan"}, "bad --wait nan: not a number from 0 to 86400 seconds"},
      {{"--wait", "-1"}, "bad --wait -1: not a number from 0 to 86400 seconds"},
      {{"--wait", "1e9"}, "bad --wait 1e9: not a number from 0 to 86400 seconds"},
      {{"--pause-scale", ""}, "bad --pause-scale : not a number from 0 to 1000"},
      {{"--pause-scale", "1e300"}, "bad --pause-scale 1e300: not a number from 0 to 1000"},
      {{"--max-passes", "1.5"}, "bad --max-passes 1.5: not a whole number from 0 to 1000000000"},
      {{"--report", ""}, "bad --report : an empty file name"},
      {{"--restart-limit", "0.5"}, ""},
      {{"--restart-limit", "0"},
       "bad --restart-limit 0: not a number above 0 and up to 86400 seconds"},
      {{"--restart-limit", "86401"},
       "bad --restart-limit 86401: not a number above 0 and up to 86400 seconds"},
      {{"--watch", "--expect"}, "--expect: 1 required N missing"},
      {{"--image"}, "--image: 1 required FILE missing"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
  };
  for (const auto& c : cases) {
    // The program's name takes the first place, as in main(), so the arguments of a case start at
    // index 1.
    std::vector<const char*> argv = {"firmware_station"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // New objects for each case, so that no option carries over from the one before.
    StationOptions o;
    StationCommand command;
    const Error e = parse_station_options(static_cast<int>(argv.size()), argv.data(), o, command);
    EXPECT_EQ(e.text(), c.error) << testing::PrintToString(c.args);
  }
  StationOptions o;
  StationCommand command;
  // Checked before anything is parsed: 60 seconds is the default, and the 90 further down has to
  // come from the command line.
  EXPECT_DOUBLE_EQ(o.restart_limit, 60);
  const char* argv[] = {"firmware_station",   "--watch", "--expect", "4", "--wait=2.5",
                        "--restart-limit=90", "--ports", "p"};
  // The 8 is the number of entries in argv, counted by hand; it must follow any change to the
  // array.
  ASSERT_TRUE(parse_station_options(8, argv, o, command).ok());
  EXPECT_DOUBLE_EQ(o.restart_limit, 90);
  EXPECT_EQ(o.ports_file, "p");
  EXPECT_TRUE(o.watch);
  EXPECT_EQ(o.expect, 4);
  EXPECT_DOUBLE_EQ(o.wait, 2.5);
  EXPECT_EQ(command, StationCommand::kRun);
}

}  // namespace
}  // namespace fwu
