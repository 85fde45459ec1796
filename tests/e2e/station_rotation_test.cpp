// firmware_station's report under log rotation while units are being updated: the file renamed,
// removed, copied and cut back, by hand and by logrotate. Every record is in exactly one of the
// files afterwards, and the ones after the rotation are in the file at the report's path.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "station_support.h"

namespace fwu::testing {
namespace {

// Two places of a line, three units each in turn: six records, a few seconds apart.
constexpr int kPlaces = 2;
constexpr int kRecords = 6;

// The serial numbers devsim gives the units, in no particular order.
std::vector<std::string> expected_serials() {
  std::vector<std::string> serials;
  for (int k = 1; k <= kRecords; ++k) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "DEVSIM%04d", k);
    serials.push_back(serial);
  }
  return serials;
}

// The lines of `file`, gzip's unpacked.
std::vector<nlohmann::json> lines_of(const std::string& file) {
  if (file.size() < 3 || file.compare(file.size() - 3, 3, ".gz") != 0) return report_lines(file);
  const HarnessRun gunzip = run_program({"/bin/sh", "-c", "exec gzip -dc \"$1\"", "sh", file});
  EXPECT_EQ(gunzip.status, 0) << file << ": " << gunzip.err;
  std::vector<nlohmann::json> lines;
  const std::string& text = gunzip.out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  }
  return lines;
}

// Every file of records in `dir`, sorted (the station's journal beside the report is none).
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] != '.' && !name.ends_with(".journal")) files.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The serial numbers of every record in `files`, one per record.
std::vector<std::string> serials_in(const std::vector<std::string>& files) {
  std::vector<std::string> serials;
  for (const std::string& f : files) {
    for (const nlohmann::json& l : lines_of(f)) {
      EXPECT_EQ(l["result"], "updated") << f << ": " << l;
      serials.push_back(l["serial"]);
    }
  }
  std::sort(serials.begin(), serials.end());
  return serials;
}

// A line at work: devsim's places, each serving its units in turn, and the station watching them
// with its report in DIR/records/report.jsonl (a folder of its own, so that the rotated files
// are all that is there besides).
struct Line : StationRig {
  std::string records = dir / "records";
  Subprocess station;

  Line() { report = records + "/report.jsonl"; }

  ::testing::AssertionResult start() {
    if (::mkdir(records.c_str(), 0700) != 0) return ::testing::AssertionFailure() << "mkdir";
    if (::testing::AssertionResult r =
            start_on_image({"--restart-delay", kRestartDelay, "--devices", std::to_string(kPlaces),
                            "--units", std::to_string(kRecords / kPlaces), "--unit-gap", "0.5"},
                           kPlaces);
        !r) {
      return r;
    }
    const Error e = station.start(command(STATION_BINARY, {"--watch", "--report", report}),
                                  dir / "station.out", dir / "station.err");
    if (!e.ok()) return ::testing::AssertionFailure() << e.text();
    return ::testing::AssertionSuccess();
  }

  size_t recorded() const { return serials_in(files_in(records)).size(); }

  // Waits until `test` holds, up to 60 s (a loaded machine updates slowly).
  static bool wait_until(const std::function<bool()>& test) {
    const auto limit = Clock::now() + 60s;
    while (!test()) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Stops the station once every unit is recorded; false when one is missing after 60 s.
  bool finish() {
    const bool all = wait_until([&] { return recorded() >= kRecords; });
    EXPECT_EQ(station.stop(SIGTERM, 30s), all ? 0 : 1) << read_text(dir / "station.err");
    sim.finish();
    EXPECT_EQ(read_text(dir / "station.err"), "");
    return all;
  }

  std::string output() const { return read_text(dir / "station.out"); }
};

// What is done to the report once it holds its first two records, and the name it has after.
struct Rotation {
  std::string name;
  std::function<void(Line&)> rotate;
};

void PrintTo(const Rotation& r, std::ostream* os) { *os << r.name; }

class StationReportRotation : public ::testing::TestWithParam<Rotation> {};

TEST_P(StationReportRotation, TheRecordsAfterItAreAtThePathNoneLostNoneTwice) {
  Line line;
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.start());
  ASSERT_TRUE(wait_for_lines(line.report, 2, 60s)) << line.output();
  GetParam().rotate(line);
  // Some come after the rotation, into the file at the path.
  EXPECT_TRUE(Line::wait_until([&] { return !read_text(line.report).empty(); })) << line.output();
  EXPECT_TRUE(line.finish()) << line.output();
  EXPECT_EQ(serials_in(files_in(line.records)), expected_serials());
  const size_t after = report_lines(line.report).size();
  EXPECT_GE(after, 1u);
  EXPECT_LE(after, static_cast<size_t>(kRecords - 2));
}

INSTANTIATE_TEST_SUITE_P(
    Station, StationReportRotation,
    ::testing::Values(
        Rotation{"Renamed",
                 [](Line& l) {
                   ASSERT_EQ(std::rename(l.report.c_str(), (l.report + ".1").c_str()), 0);
                 }},
        // As logrotate's create does it, a hang-up after; and some more, to show that they
        // neither end the station nor disturb an exchange.
        Rotation{"RenamedAndHungUp",
                 [](Line& l) {
                   ASSERT_EQ(std::rename(l.report.c_str(), (l.report + ".1").c_str()), 0);
                   for (int k = 0; k < 5; ++k) {
                     l.station.signal(SIGHUP);
                     std::this_thread::sleep_for(50ms);
                   }
                 }},
        // The station held still while the copy is made and the file cut back: a record written
        // in between would be lost by any writer (logrotate says so of copytruncate).
        Rotation{"CopiedAndTruncated",
                 [](Line& l) {
                   l.station.signal(SIGSTOP);
                   const bool copied = write_text(l.report + ".1", read_text(l.report));
                   const int cut = ::truncate(l.report.c_str(), 0);
                   l.station.signal(SIGCONT);
                   ASSERT_TRUE(copied);
                   ASSERT_EQ(cut, 0);
                 }},
        // Another name kept for the count only: to the station the path is gone as after rm,
        // and a record written in the instant before stays countable.
        Rotation{"Removed",
                 [](Line& l) {
                   ASSERT_EQ(::link(l.report.c_str(), (l.records + "/removed").c_str()), 0);
                   ASSERT_EQ(::unlink(l.report.c_str()), 0);
                 }}),
    [](const ::testing::TestParamInfo<Rotation>& info) { return info.param.name; });

// The real logrotate, run twice while the line works: with create, a compressed file appears
// at the second rotation (delaycompress, as the package's configuration has it); with
// copytruncate, at each.
TEST(StationLogrotate, RotatesTheReportWithoutLosingOrRepeatingARecord) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  struct Config {
    const char* name;
    const char* directives;
    bool hold_still;  // copytruncate: as above, nothing written between the copy and the cut
  };
  const Config configs[] = {
      {"create",
       "  create 0640\n  compress\n  delaycompress\n  postrotate\n    kill -HUP PID\n"
       "  endscript\n",
       false},
      {"copytruncate", "  copytruncate\n  compress\n", true},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    Line line;
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.start());
    std::string directives = c.directives;
    if (const size_t pid = directives.find("PID"); pid != std::string::npos) {
      directives.replace(pid, 3, std::to_string(line.station.pid()));
    }
    ASSERT_TRUE(write_text(
        line.dir / "logrotate.conf",
        line.report + " {\n  rotate 5\n  missingok\n" + "  notifempty\n" + directives + "}\n"));
    const auto rotate = [&] {
      if (c.hold_still) line.station.signal(SIGSTOP);
      const HarnessRun run =
          run_program({"/usr/sbin/logrotate", "-f", "-s", line.dir / "logrotate.state",
                       line.dir / "logrotate.conf"});
      if (c.hold_still) line.station.signal(SIGCONT);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    };
    ASSERT_TRUE(wait_for_lines(line.report, 2, 60s)) << line.output();
    rotate();
    EXPECT_TRUE(Line::wait_until([&] { return !read_text(line.report).empty(); })) << line.output();
    rotate();
    EXPECT_TRUE(line.finish()) << line.output();
    const std::vector<std::string> files = files_in(line.records);
    EXPECT_EQ(serials_in(files), expected_serials());
    const bool compressed = std::any_of(files.begin(), files.end(), [](const std::string& f) {
      return f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0;
    });
    EXPECT_TRUE(compressed) << "no compressed report among " << ::testing::PrintToString(files);
  }
}

}  // namespace
}  // namespace fwu::testing
