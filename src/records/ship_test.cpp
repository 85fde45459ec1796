// ship against a real server: each case ends with every line of every report in the table once,
// no gap in a station's seq, and each row's jsonb equal to its line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "base/stop.h"
#include "records/records_fixture.h"

namespace fwu::records::testing {
namespace {

using namespace std::chrono_literals;
using fwu::testing::read_text;
using fwu::testing::Subprocess;

class ShipTest : public RecordsTest {
 protected:
  // ship ends with status 2 when it finds no table of the records' shape, so init() has to run
  // before a case starts a shipper.
  void SetUp() override {
    RecordsTest::SetUp();
    init();
  }

  // Ends a shipper as systemd does, and expects it to go cleanly.
  void stop(Subprocess& shipper) {
    EXPECT_EQ(shipper.stop(SIGTERM, 20s), 0) << read_text(err_path);
  }

  // Lines appended in a thread of their own, `n` of them, one every `gap`.
  StopThread write_in_background(ReportWriter& w, int n, std::chrono::milliseconds gap) {
    // `w` is captured by reference and ReportWriter has no lock: the writer must outlive the
    // thread, and its lines() and append() are left alone until join().
    return StopThread([&w, n, gap](StopToken token) {
      for (int i = 0; i < n && !token.stop_requested(); ++i) {
        // A failed ASSERT returns from this lambda, not from the test: the thread stops writing,
        // and the case then fails on its row count.
        ASSERT_TRUE(w.append(1).ok());
        std::this_thread::sleep_for(gap);
      }
    });
  }

  size_t count_in_log(const std::string& text) {
    const std::string log = read_text(err_path);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  ReportWriter writer{dir / "report.jsonl", "line-pc-1", 11};
  std::string err_path = dir / "ship.err";
};

// A killed shipper need not have noted how far it got: the next one asks the table for the
// station's max(seq) and goes on after it. A batch is one transaction, so a kill in the middle
// leaves all of its rows or none.
TEST_F(ShipTest, KilledAtTenRandomMomentsWhileTheWriterAppends) {
  std::mt19937 random(std::random_device{}());
  // 1500 lines at 2 ms apart take at least 3 s, while ten waits of 30 to 429 ms come to about 2.3
  // s on average, so most kills fall while lines are still being added.
  StopThread appending = write_in_background(writer, 1500, 2ms);
  for (int kill = 0; kill < 10; ++kill) {
    Subprocess shipper;
    start_shipper(shipper, writer.path(), err_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 400));
    shipper.signal(SIGKILL);
    shipper.wait();
  }
  appending.join();
  Subprocess shipper;
  start_shipper(shipper, writer.path(), err_path);
  EXPECT_TRUE(wait_rows(1500)) << rows() << " rows; " << read_text(err_path);
  stop(shipper);
  const Error e = check({&writer});
  EXPECT_TRUE(e.ok()) << e.text();
}

TEST_F(ShipTest, AnImmediateRestartOfTheServerInTheMiddleOfShipping) {
  Subprocess shipper;
  start_shipper(shipper, writer.path(), err_path);
  StopThread appending = write_in_background(writer, 1000, 1ms);
  // One row in the table proves that shipping has begun; the 1000 lines need at least a second,
  // which leaves the crash room to fall among them.
  ASSERT_TRUE(wait_rows(1, 30s));
  const Error restarted = server.crash_restart();
  ASSERT_TRUE(restarted.ok()) << restarted.text();
  appending.join();
  EXPECT_TRUE(wait_rows(1000)) << rows() << " rows; " << read_text(err_path);
  stop(shipper);
  // The shipper says this on a reconnect only if it had reported the database lost, so the first
  // connection adds nothing to the count, however many tries the reconnect took.
  EXPECT_EQ(count_in_log("the database is back;"), 1u) << read_text(err_path);
  const Error e = check({&writer});
  EXPECT_TRUE(e.ok()) << e.text();
}

TEST_F(ShipTest, TheServerAwayForAWhileWhileTheWriterGoesOn) {
  // make check keeps it away for a minute (RECORDS_OUTAGE_SECONDS=60).
  const char* outage = std::getenv("RECORDS_OUTAGE_SECONDS");
  // atoi gives 0 for text that is no number; the loop below then appends nothing, and the outage
  // is just the time between stop() and resume().
  const auto away = std::chrono::seconds(outage ? std::atoi(outage) : 5);
  Subprocess shipper;
  start_shipper(shipper, writer.path(), err_path);
  ASSERT_TRUE(writer.append(100).ok());
  ASSERT_TRUE(wait_rows(100));
  ASSERT_TRUE(server.stop().ok());
  const auto end = std::chrono::steady_clock::now() + away;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(writer.append(1).ok());
    std::this_thread::sleep_for(20ms);
  }
  // The server returns on the same port, so the shipper's URL still holds. Its pause between tries
  // doubles from 500 ms up to 5 s, which bounds how late it notices.
  const Error resumed = server.resume();
  ASSERT_TRUE(resumed.ok()) << resumed.text();
  ASSERT_TRUE(writer.append(100).ok());
  // The number of lines written during the outage depends on timing, so the expected count comes
  // from the writer: 200 and whatever the loop added.
  EXPECT_TRUE(wait_rows(static_cast<int64_t>(writer.lines().size())))
      << rows() << " rows; " << read_text(err_path);
  stop(shipper);
  // Said once while away, and once when back.
  EXPECT_EQ(count_in_log("trying again until the database is back"), 1u) << read_text(err_path);
  EXPECT_EQ(count_in_log("the database is back;"), 1u) << read_text(err_path);
  const Error e = check({&writer});
  EXPECT_TRUE(e.ok()) << e.text();
}

struct Rotation {
  std::string name;
  bool copy;             // copytruncate instead of create
  bool shipper_stopped;  // over both rotations
};

class RotationTest : public ShipTest, public ::testing::WithParamInterface<Rotation> {};

TEST_P(RotationTest, RotatedTwiceEveryRecordOnce) {
  const Rotation& r = GetParam();
  auto shipper = std::make_unique<Subprocess>();
  start_shipper(*shipper, writer.path(), err_path);
  ASSERT_TRUE(writer.append(100).ok());
  ASSERT_TRUE(wait_rows(100));
  if (r.shipper_stopped) stop(*shipper);
  ASSERT_TRUE(writer.append(100).ok());
  ASSERT_TRUE(rotate(writer.path(), r.copy).ok());
  ASSERT_TRUE(writer.append(100).ok());
  ASSERT_TRUE(rotate(writer.path(), r.copy).ok());
  ASSERT_TRUE(writer.append(50).ok());
  // Both rotations left their files as logrotate does.
  ASSERT_FALSE(read_text(writer.path() + ".1").empty());
  ASSERT_FALSE(read_text(writer.path() + ".2.gz").empty());
  if (r.shipper_stopped) {
    shipper = std::make_unique<Subprocess>();
    start_shipper(*shipper, writer.path(), err_path);
  }
  EXPECT_TRUE(wait_rows(350)) << rows() << " rows; " << read_text(err_path);
  ASSERT_TRUE(writer.append(10).ok());
  EXPECT_TRUE(wait_rows(360)) << rows() << " rows; " << read_text(err_path);
  stop(*shipper);
  const Error e = check({&writer});
  EXPECT_TRUE(e.ok()) << e.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, RotationTest,
                         ::testing::Values(Rotation{"CreateWhileStopped", false, true},
                                           Rotation{"CopytruncateWhileStopped", true, true},
                                           Rotation{"CreateWhileShipping", false, false}),
                         [](const auto& info) { return info.param.name; });

struct Torn {
  std::string name;
  bool cut_back;  // the torn part removed before the next line, or closed by a line feed
};

class TornLineTest : public ShipTest, public ::testing::WithParamInterface<Torn> {};

TEST_P(TornLineTest, AHalfLineIsWaitedForThenTheWriterGoesOn) {
  Subprocess shipper;
  start_shipper(shipper, writer.path(), err_path);
  ASSERT_TRUE(writer.append(50).ok());
  ASSERT_TRUE(wait_rows(50));
  // The length of the 50 whole lines, taken before the half line goes in, is where the CutBack
  // case truncates to.
  const off_t whole = static_cast<off_t>(read_text(writer.path()).size());
  // The writer killed in the middle of a line: its record is written again, whole, after it.
  const std::string line = writer.next_line();
  ASSERT_TRUE(writer.append_raw(line.substr(0, line.size() / 2)).ok());
  // Nothing is expected to happen, so there is no event to wait for: the pause gives the shipper
  // time to come across the half line and wrongly act on it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rows(), 50);
  EXPECT_EQ(count_in_log("passed over"), 0u) << "a line still being written is waited for";
  if (GetParam().cut_back) {
    ASSERT_EQ(::truncate(writer.path().c_str(), whole), 0);
  } else {
    ASSERT_TRUE(writer.append_raw("\n").ok());
  }
  ASSERT_TRUE(writer.append_raw(line + "\n").ok());
  // append_raw() adds nothing to lines(), so the record is counted here, before the next append,
  // to keep the order written. That makes 50 + 1 + 50 = 101 rows.
  writer.keep(line);
  ASSERT_TRUE(writer.append(50).ok());
  EXPECT_TRUE(wait_rows(101)) << rows() << " rows; " << read_text(err_path);
  stop(shipper);
  // The closed half line is named once, with its file and line.
  EXPECT_EQ(count_in_log(writer.path() + ":51: passed over: not JSON"),
            GetParam().cut_back ? 0u : 1u)
      << read_text(err_path);
  const Error e = check({&writer});
  EXPECT_TRUE(e.ok()) << e.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, TornLineTest,
                         ::testing::Values(Torn{"ClosedByALineFeed", false}, Torn{"CutBack", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ShipTest, LinesOfThePreviousVersionAreNamedOnceAndPassedOver) {
  ASSERT_TRUE(writer.append(5).ok());
  ASSERT_TRUE(writer
                  .append_raw(R"({"time":"2027-01-03T10:12:07+01:00","location":"1-1"})"
                              "\n")
                  .ok());
  ASSERT_TRUE(writer.append(5).ok());
  Subprocess shipper;
  start_shipper(shipper, writer.path(), err_path);
  EXPECT_TRUE(wait_rows(10)) << read_text(err_path);
  ASSERT_TRUE(writer.append(5).ok());
  EXPECT_TRUE(wait_rows(15)) << read_text(err_path);
  stop(shipper);
  EXPECT_EQ(count_in_log(":6: passed over: no `id` and `seq`"), 1u) << read_text(err_path);
  // The total is in the shipper's closing message, so the log is searched after stop().
  EXPECT_NE(read_text(err_path).find("1 lines passed over"), std::string::npos);
  const Error e = check({&writer});
  EXPECT_TRUE(e.ok()) << e.text();
}

TEST_F(ShipTest, ThreeStationsThreeShippersOneDatabase) {
  std::vector<std::unique_ptr<ReportWriter>> writers;
  std::vector<std::unique_ptr<Subprocess>> shippers;
  std::vector<StopThread> appending;
  for (int s = 0; s < 3; ++s) {
    const std::string folder = dir / ("pc" + std::to_string(s));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    writers.push_back(std::make_unique<ReportWriter>(folder + "/report.jsonl",
                                                     "line-pc-" + std::to_string(s), 100 + s));
    // A first line, so that each shipper finds its station at once.
    ASSERT_TRUE(writers.back()->append(1).ok());
    shippers.push_back(std::make_unique<Subprocess>());
    start_shipper(*shippers.back(), writers.back()->path(), folder + "/ship.err");
  }
  // The threads refer to the writers themselves, which unique_ptr keeps in place. Each adds 1999
  // lines to its first one, so three stations make 6000 rows. Each shipper resumes by its own
  // station's max(seq), so the others' rows do not move it.
  for (auto& w : writers) appending.push_back(write_in_background(*w, 1999, 0ms));
  for (auto& a : appending) a.join();
  EXPECT_TRUE(wait_rows(6000)) << rows() << " rows";
  for (auto& s : shippers) EXPECT_EQ(s->stop(SIGTERM, 20s), 0);
  const Error e = check({writers[0].get(), writers[1].get(), writers[2].get()});
  EXPECT_TRUE(e.ok()) << e.text();
}

}  // namespace
}  // namespace fwu::records::testing
