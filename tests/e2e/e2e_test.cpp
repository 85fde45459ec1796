// End-to-end runs: updater_harness against the device simulator, each a process of its own,
// talking over a real pseudo-terminal that the simulator publishes in a port-list file.
//
// Exit statuses, and where each is asserted:
//   0  both halves delivered .......................... WholeUpdate*, BothHalvesDoneAtPassLimit
//   1  image rejected ................................. RejectedImage
//   1  no device answered in the first pass ........... NoDevice
//   1  a half missing at the pass limit (verdict) ..... UpdaterNeverComesBack, MainAppEveryPass
//   1  fatal log line (exchange or port list failed) .. ExchangeFailure, PortListFailure
//   2  bad command line ............................... UsageError
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "image/pack.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace fwu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pauses of 0.2 s after a pass and 1 s before giving up. The pass pause must outlast the time
// the simulator takes to take its old port off the list after the last byte of an exchange,
// also on a loaded machine; otherwise a pass lists the old port and prints its "Found port" line.
const std::string kScale = "0.2";
constexpr double kPassPause = 0.2;
constexpr double kGiveUp = 1.0;
const std::string kRestartDelay = "0.3";

// ---- files ----

class TempDir {
 public:
  TempDir() : path_(make_temp_dir("e2e")) {}
  ~TempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes read_bytes(const std::string& path) { return bytes_of(read_text(path)); }

// ---- images ----

struct Image {
  std::string path;
  size_t size = 0;
  Bytes fwupdater, maincode, fpgacore;  // payloads
  Bytes fwupdater_tag, maincode_tag, fpgacore_tag;
};

Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (uint8_t& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

// Three payloads of 3, 2 and 2 blocks whose last blocks are 6, 512 and 1 bytes long.
Image small_image(const TempDir& dir) {
  ImageParts parts;
  parts.fwupdater_data = pattern(1030, 1);
  parts.maincode_data = pattern(1024, 2);
  parts.fpgacore_data = pattern(513, 3);
  const Bytes t1 = pattern(16, 4), t2 = pattern(16, 5), t3 = pattern(4, 6);
  std::copy(t1.begin(), t1.end(), parts.fwupdater_hmac.begin());
  std::copy(t2.begin(), t2.end(), parts.maincode_hmac.begin());
  std::copy(t3.begin(), t3.end(), parts.fpgacore_hmac.begin());
  Bytes packed;
  EXPECT_TRUE(pack_image(parts, packed).ok());
  Image img{dir / "small.bin",
            packed.size(),
            parts.fwupdater_data,
            parts.maincode_data,
            parts.fpgacore_data,
            t1,
            t2,
            t3};
  write_text(img.path, std::string(packed.begin(), packed.end()));
  return img;
}

uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The image that the harness embeds, split by its header.
Image sample_image() {
  Image img;
  img.path = SAMPLE_IMAGE;
  const Bytes b = read_bytes(img.path);
  img.size = b.size();
  if (b.size() < 68) return img;
  auto part = [&](size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); };
  const size_t l1 = be32(b, 4), l2 = be32(b, 24), l3 = be32(b, 44);
  img.fwupdater_tag = part(8, 16);
  img.maincode_tag = part(28, 16);
  img.fpgacore_tag = part(48, 4);
  img.fwupdater = part(52, l1);
  img.maincode = part(52 + l1, l2);
  img.fpgacore = part(52 + l1 + l2, l3);
  return img;
}

// ---- what the device should receive ----

class Wire {
 public:
  Wire& text(std::string_view t) {
    b_.insert(b_.end(), t.begin(), t.end());
    return *this;
  }
  Wire& bytes(std::initializer_list<uint8_t> v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  Wire& data(ByteView v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  // The first `blocks` block frames of `payload`.
  Wire& frames(ByteView payload, size_t blocks = SIZE_MAX) {
    for (size_t at = 0; at < payload.size() && blocks > 0; at += 512, --blocks) {
      const size_t n = std::min<size_t>(512, payload.size() - at);
      bytes({0x1D, static_cast<uint8_t>(n / 4)}).data(payload.subspan(at, n));
    }
    return *this;
  }
  Wire& section(uint8_t code, ByteView payload, ByteView tag) {
    return bytes({code}).frames(payload).bytes({static_cast<uint8_t>(code + 0x10)}).data(tag);
  }
  operator Bytes() const { return b_; }

 private:
  Bytes b_;
};

// The probe's two line feeds, then the main-application command.
Wire main_start() { return std::move(Wire().text("\n\nfwupdater self\n")); }
Bytes main_exchange(const Image& i) {
  return main_start().section(0x01, i.fwupdater, i.fwupdater_tag).bytes({0x0F});
}
Wire updater_start() { return std::move(Wire().text("\n\n").bytes({0xAA, 0x55, 0xFF, 0x01})); }
Wire updater_sections(const Image& i) {
  return std::move(updater_start()
                       .section(0x03, i.maincode, i.maincode_tag)
                       .section(0x05, i.fpgacore, i.fpgacore_tag));
}
Bytes updater_exchange(const Image& i) {
  return updater_sections(i).bytes({0x0F, 0xAA, 0x55, 0x5A});
}

// ---- what the user should see ----

std::string length_line(size_t n) { return "firmware leng: " + std::to_string(n) + "B\n"; }

std::string dots(size_t payload) { return std::string((payload + 511) / 512 + 1, '.') + "\n"; }

std::string main_pass(const std::string& port) {
  return "Found port: " + port + "\nport: " + port +
         " - main app\nSending fwupdater data\nSending fwupdater hmac\n";
}

std::string updater_pass(const std::string& port) {
  return "Found port: " + port + "\nport: " + port +
         " - updater\nSending main code data\nSending main code hmac\n"
         "Sending fpga core data\nSending fpga core hmac\n";
}

// ---- the processes ----

struct HarnessRun {
  int status = -1;
  std::string out, err;
  double seconds = 0;
  std::time_t begun = 0, ended = 0;
};

HarnessRun run_harness(std::vector<std::string> args) {
  args.insert(args.begin(), HARNESS_BINARY);
  HarnessRun run;
  TempDir dir;
  Subprocess p;
  run.begun = std::time(nullptr);
  const auto start = Clock::now();
  if (Error e = p.start(args, dir / "out", dir / "err"); !e.ok()) {
    ADD_FAILURE() << e.text();
    return run;
  }
  run.status = p.wait(90s);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.ended = std::time(nullptr);
  run.out = read_text(dir / "out");
  run.err = read_text(dir / "err");
  return run;
}

// devsim on a pty of its own, publishing in DIR/ports and recording into DIR/rec.
class Sim {
 public:
  explicit Sim(const TempDir& dir)
      : ports_(dir / "ports"),
        rec_(dir / "rec"),
        out_(dir / "devsim.out"),
        err_(dir / "devsim.err") {}

  // Starts devsim with `args` and waits until its port is listed, so that the harness finds it.
  ::testing::AssertionResult start(std::vector<std::string> args) {
    args.insert(args.begin(), {DEVSIM_BINARY, "--ports", ports_, "--record", rec_, "--verbose"});
    if (Error e = proc_.start(args, out_, err_); !e.ok()) {
      return ::testing::AssertionFailure() << e.text();
    }
    const auto limit = Clock::now() + 10s;
    // It lists the port first and logs it after; the tests read the port from the log.
    while (read_text(ports_).find("/dev/") == std::string::npos || served().empty()) {
      if (!proc_.running() || Clock::now() > limit) {
        return ::testing::AssertionFailure()
               << "devsim did not publish its port: " << read_text(err_);
      }
      std::this_thread::sleep_for(5ms);
    }
    return ::testing::AssertionSuccess();
  }

  const std::string& ports_file() const { return ports_; }

  // Waits for devsim to end by itself (--until-done); its exit status, -1 if it does not.
  int wait_end() { return proc_.wait(30s); }
  // Ends devsim (SIGTERM: it writes its records and summary) and gives its exit status.
  int finish() { return proc_.stop(SIGTERM, 30s); }

  std::string summary() const { return read_text(out_); }
  // The ports it served on, one per connection, oldest first.
  std::vector<std::string> served() const {
    std::vector<std::string> paths;
    static const std::regex kServing("serving on (\\S+) as its");
    const std::string log = read_text(err_);
    for (std::sregex_iterator m(log.begin(), log.end(), kServing), end; m != end; ++m) {
      paths.push_back((*m)[1]);
    }
    return paths;
  }
  std::string port(size_t k) const {
    const std::vector<std::string> all = served();
    return k < all.size() ? all[k] : "(no connection " + std::to_string(k + 1) + ")";
  }
  // What the host sent in connection `k` (from 1).
  Bytes conn(int k) const { return read_bytes(rec_ + "/conn-" + std::to_string(k) + ".raw"); }
  int connections() const {
    int n = 0;
    while (fs::exists(rec_ + "/conn-" + std::to_string(n + 1) + ".raw")) ++n;
    return n;
  }
  Bytes record(const std::string& name) const { return read_bytes(rec_ + "/" + name); }
  bool has_record(const std::string& name) const { return fs::exists(rec_ + "/" + name); }

 private:
  std::string ports_, rec_, out_, err_;
  Subprocess proc_;
};

// ---- checks ----

// `err` is `before`, then one fatal log line with `text`, stamped with the local time of the run.
::testing::AssertionResult has_fatal_line(const HarnessRun& run, const std::string& before,
                                          const std::string& text) {
  const std::string& err = run.err;
  constexpr size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  if (err.size() != before.size() + kStamp + text.size() + 1 ||
      err.compare(0, before.size(), before) != 0 ||
      err.compare(before.size() + kStamp, std::string::npos, text + "\n") != 0) {
    return ::testing::AssertionFailure() << "standard error is\n"
                                         << err << "\nexpected\n"
                                         << before << "YYYY/MM/DD HH:MM:SS " << text << "\n";
  }
  static const std::regex kShape("(\\d{4})/(\\d{2})/(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) ");
  const std::string stamp = err.substr(before.size(), kStamp);
  std::smatch m;
  if (!std::regex_match(stamp, m, kShape)) {
    return ::testing::AssertionFailure() << "bad time stamp '" << stamp << "'";
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  if (when < run.begun - 1 || when > run.ended + 1) {
    return ::testing::AssertionFailure()
           << "time stamp '" << stamp << "' is not the local time of the run";
  }
  return ::testing::AssertionSuccess();
}

void expect_sections(const Sim& sim, const Image& img, bool fwupdater, bool main_data) {
  struct Expect {
    const char* key;
    const Bytes *data, *tag;
    bool sent;
  };
  const Expect all[] = {{"fwupdater", &img.fwupdater, &img.fwupdater_tag, fwupdater},
                        {"maincode", &img.maincode, &img.maincode_tag, main_data},
                        {"fpgacore", &img.fpgacore, &img.fpgacore_tag, main_data}};
  for (const Expect& e : all) {
    const std::string key = e.key;
    if (!e.sent) {
      EXPECT_FALSE(sim.has_record(key + ".data")) << key << " was not to be sent";
      continue;
    }
    EXPECT_TRUE(sim.record(key + ".data") == *e.data) << key << " payload differs from the image";
    EXPECT_TRUE(sim.record(key + ".tag") == *e.tag) << key << " tag differs from the image";
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Raw connection bytes are compared with EXPECT_TRUE: a mismatch of kilobytes is not worth
// printing byte by byte; the summary shows the sizes.
#define EXPECT_WIRE(sim, k, expected) \
  EXPECT_TRUE((sim).conn(k) == Bytes(expected)) << "connection " << (k) << ":\n" << (sim).summary()

// ---- whole updates ----

TEST(E2e, WholeUpdateFromMainAppWithTheEmbeddedSampleImage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = sample_image();
  ASSERT_FALSE(img.fpgacore_tag.empty()) << "cannot read " << img.path;
  Sim sim(dir);
  ASSERT_TRUE(sim.start(
      {"--start", "main", "--restart-delay", kRestartDelay, "--image", img.path, "--until-done"}));

  const HarnessRun run = run_harness({"--ports", sim.ports_file(), "--pause-scale", kScale});
  // With --image and --until-done, status 0 says all three sections matched the image.
  EXPECT_EQ(sim.wait_end(), 0) << sim.summary();

  EXPECT_EQ(run.out, length_line(img.size) + main_pass(sim.port(0)) + updater_pass(sim.port(1)));
  EXPECT_EQ(run.err,
            dots(img.fwupdater.size()) + dots(img.maincode.size()) + dots(img.fpgacore.size()));
  EXPECT_EQ(run.status, 0);
  expect_sections(sim, img, true, true);
  EXPECT_EQ(count(sim.summary(), "matches image"), 3u) << sim.summary();
  EXPECT_EQ(sim.connections(), 2);
  EXPECT_WIRE(sim, 1, main_exchange(img));
  EXPECT_WIRE(sim, 2, updater_exchange(img));
}

TEST(E2e, WholeUpdateFromUpdaterTakesThreePassesTheLastOnlySwitching) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  Sim sim(dir);
  ASSERT_TRUE(
      sim.start({"--start", "updater", "--restart-delay", kRestartDelay, "--image", img.path}));

  const HarnessRun run =
      run_harness({"--image", img.path, "--ports", sim.ports_file(), "--pause-scale", kScale});
  EXPECT_EQ(sim.finish(), 0) << sim.summary();

  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0)) + main_pass(sim.port(1)) +
                         "Found port: " + sim.port(2) + "\nport: " + sim.port(2) + " - updater\n");
  EXPECT_EQ(run.err,
            dots(img.maincode.size()) + dots(img.fpgacore.size()) + dots(img.fwupdater.size()));
  EXPECT_EQ(run.status, 0);
  expect_sections(sim, img, true, true);
  EXPECT_WIRE(sim, 1, updater_exchange(img));
  EXPECT_WIRE(sim, 2, main_exchange(img));
  EXPECT_WIRE(sim, 3, Wire().text("\n\n").bytes({0xAA, 0x55, 0x5A}));
  // The device came back once more after the switch frame; the harness had ended by then.
  for (int k = 4; k <= sim.connections(); ++k) EXPECT_WIRE(sim, k, Bytes());
}

// Both halves delivered, but the pass limit ends the loop while state is still 1 (the last pass
// served the main application): no verdict, no final pause, status 0.
TEST(E2e, BothHalvesDoneAtPassLimitEndsWithoutVerdictAndWithSuccess) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  Sim sim(dir);
  ASSERT_TRUE(sim.start({"--start", "updater", "--restart-delay", "0.1"}));

  // Real pauses: the 1 s pass pause outlasts the restart, so that the second pass finds the
  // device; the 5 s give-up pause would show in the time.
  const HarnessRun run = run_harness({"--image", img.path, "--ports", sim.ports_file(),
                                      "--max-passes", "2", "--pause-scale", "1"});
  sim.finish();

  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0)) + main_pass(sim.port(1)));
  EXPECT_EQ(run.err,
            dots(img.maincode.size()) + dots(img.fpgacore.size()) + dots(img.fwupdater.size()));
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(run.seconds, 2.0);  // two pass pauses
  EXPECT_LT(run.seconds, 7.0);  // two pass pauses and a 5 s give-up pause would take longer
  expect_sections(sim, img, true, true);
}

// ---- the pass limit with a half missing ----

TEST(E2e, UpdaterNeverComesBackAsMainApp) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  Sim sim(dir);
  // After the updater exchange the device stays away for longer than the run.
  ASSERT_TRUE(sim.start({"--start", "updater", "--restart-delay", "60"}));

  const HarnessRun run = run_harness({"--image", img.path, "--ports", sim.ports_file(),
                                      "--max-passes", "3", "--pause-scale", kScale});
  sim.finish();

  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0)) +
                         "unable to update firmware updater\n");
  EXPECT_EQ(run.err, dots(img.maincode.size()) + dots(img.fpgacore.size()));
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, 3 * kPassPause + kGiveUp);
  expect_sections(sim, img, false, true);
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_WIRE(sim, 1, updater_exchange(img));
}

TEST(E2e, MainAppAnswersInEveryPass) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  Sim sim(dir);
  ASSERT_TRUE(sim.start({"--start", "main", "--return", "main", "--restart-delay", "0.1"}));

  // A pass pause of 0.4 s outlasts the 0.1 s restart: every pass finds the main application.
  const HarnessRun run = run_harness({"--image", img.path, "--ports", sim.ports_file(),
                                      "--max-passes", "3", "--pause-scale", "0.4"});
  sim.finish();

  EXPECT_EQ(run.out, length_line(img.size) + main_pass(sim.port(0)) + main_pass(sim.port(1)) +
                         main_pass(sim.port(2)) + "unable to update main code and fpga core\n");
  const std::string d = dots(img.fwupdater.size());
  EXPECT_EQ(run.err, d + d + d);
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, 3 * 0.4 + 5 * 0.4);
  expect_sections(sim, img, true, false);
  for (int k = 1; k <= 3; ++k) EXPECT_WIRE(sim, k, main_exchange(img));
}

// ---- a first pass without a device ----

struct NoDeviceCase {
  const char* name;
  const char* ports;       // the port-list file; nullptr: a silent simulated device's
  const char* found_line;  // what the search prints before giving up
};

void PrintTo(const NoDeviceCase& c, std::ostream* os) { *os << c.name; }

class NoDevice : public ::testing::TestWithParam<NoDeviceCase> {};

TEST_P(NoDevice, GivesUpAfterTheFirstPass) {
  const NoDeviceCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  Sim sim(dir);
  std::string ports = dir / "ports";
  std::string found = c.found_line;
  if (c.ports) {
    write_text(ports, c.ports);
  } else {
    ASSERT_TRUE(sim.start({"--silent"}));
    found = "Found port: " + sim.port(0) + "\n";
  }

  const HarnessRun run =
      run_harness({"--image", img.path, "--ports", ports, "--pause-scale", kScale});

  EXPECT_EQ(run.out, length_line(img.size) + found + "can't find correct communication port\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, kGiveUp + (c.ports ? 0 : 1.0));
  EXPECT_LT(run.seconds, kGiveUp + (c.ports ? 0 : 1.5) + 10);
  if (!c.ports) {
    sim.finish();
    EXPECT_WIRE(sim, 1, Wire().text("\n\n"));  // the probe, and nothing after it
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, NoDevice,
    ::testing::Values(
        NoDeviceCase{"EmptyList", "", ""},
        NoDeviceCase{"NoCandidate",
                     "/dev/ttyS0\n\n/dev/e2e-absent-1\t0483\t5741\n/dev/e2e-absent-2\t0484\t5740\n"
                     "/dev/e2e-absent-3\t0483\t5740 \n",
                     ""},
        NoDeviceCase{"CandidateThatCannotBeOpened", "/dev/e2e-absent\t0483\t5740\n",
                     "Found port: /dev/e2e-absent\n"},
        NoDeviceCase{"CandidateWithEmptyPath", "\t0483\t5740\n", "Found port: \n"},
        NoDeviceCase{"SilentDevice", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an exchange that fails ----

struct FailureCase {
  const char* name;
  const char* start;  // the program the device starts in
  std::vector<std::string> fault;
  std::function<std::string(const Image&)> out;   // standard output after the pass line
  std::function<std::string(const Image&)> dots;  // standard error before the fatal line
  const char* text;                               // the fatal line's text
  std::function<Bytes(const Image&)> wire;        // all the device receives
  // The device may have left before the last `may_miss` bytes of `wire` reached it.
  size_t may_miss = 0;
};

const char kNoAnswer[] = "Serial communcation error (received no answer) !!!";
const char kWrongAnswer[] = "Serial communcation error (received wrong answer) !!!";
const char kClosed[] = "Port has been closed";

std::string dots_of(size_t blocks) { return std::string(blocks, '.'); }

const std::string kFwData = "Sending fwupdater data\n";
const std::string kFwTag = "Sending fwupdater hmac\n";
const std::string kMcData = "Sending main code data\n";
const std::string kMcTag = "Sending main code hmac\n";
const std::string kFcData = "Sending fpga core data\n";
const std::string kFcTag = "Sending fpga core hmac\n";

const FailureCase kFailures[] = {
    // The main-application exchange.
    {"EchoMissing",
     "main",
     {"--fault", "echo=none"},
     [](const Image&) { return ""; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(main_start()); }},
    {"EchoWithoutCarriageReturn",
     "main",
     {"--fault", "echo=wrong:6677757064617465722073656c660a"},
     [](const Image&) { return ""; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(main_start()); }},
    {"FwupdaterStartAckWrong",
     "main",
     {"--fault", "start-ack:fwupdater=wrong:03"},
     [](const Image&) { return kFwData; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(main_start().bytes({0x01})); }},
    {"FwupdaterSecondBlockAckMissing",
     "main",
     {"--fault", "block-ack:fwupdater:2=none"},
     [](const Image&) { return kFwData; },
     [](const Image&) { return dots_of(2); },
     kNoAnswer,
     [](const Image& i) { return Bytes(main_start().bytes({0x01}).frames(i.fwupdater, 2)); }},
    {"FwupdaterTagAckWrong",
     "main",
     {"--fault", "tag-ack:fwupdater=wrong:13"},
     [](const Image&) { return kFwData + kFwTag; },
     [](const Image& i) { return dots(i.fwupdater.size()); },
     kWrongAnswer,
     [](const Image& i) {
       return Bytes(main_start().section(0x01, i.fwupdater, i.fwupdater_tag));
     }},
    // The updater exchange.
    {"UpdaterReplyWrong",
     "updater",
     {"--fault", "reply=wrong:AA55FF03"},
     [](const Image&) { return ""; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(updater_start()); }},
    {"DeviceVanishesAtMainCodeStart",
     "updater",
     {"--vanish", "start-ack:maincode"},
     [](const Image&) { return kMcData; },
     [](const Image&) { return ""; },
     kClosed,
     [](const Image&) { return Bytes(updater_start().bytes({0x03})); }},
    {"DeviceVanishesInsideSecondMainCodeBlock",
     "updater",
     {"--vanish", "block-ack:maincode:2:half"},
     [](const Image&) { return kMcData; },
     [](const Image&) { return dots_of(2); },
     kClosed,
     [](const Image& i) { return Bytes(updater_start().bytes({0x03}).frames(i.maincode, 2)); },
     256},
    {"MainCodeTagAckWrong",
     "updater",
     {"--fault", "tag-ack:maincode=wrong:15"},
     [](const Image&) { return kMcData + kMcTag; },
     [](const Image& i) { return dots(i.maincode.size()); },
     kWrongAnswer,
     [](const Image& i) {
       return Bytes(updater_start().section(0x03, i.maincode, i.maincode_tag));
     }},
    {"FpgaCoreFirstBlockAckMissing",
     "updater",
     {"--fault", "block-ack:fpgacore:1=none"},
     [](const Image&) { return kMcData + kMcTag + kFcData; },
     [](const Image& i) { return dots(i.maincode.size()) + dots_of(1); },
     kNoAnswer,
     [](const Image& i) {
       return Bytes(updater_start()
                        .section(0x03, i.maincode, i.maincode_tag)
                        .bytes({0x05})
                        .frames(i.fpgacore, 1));
     }},
    {"FpgaCoreTagAckMissing",
     "updater",
     {"--fault", "tag-ack:fpgacore=none"},
     [](const Image&) { return kMcData + kMcTag + kFcData + kFcTag; },
     [](const Image& i) { return dots(i.maincode.size()) + dots(i.fpgacore.size()); },
     kNoAnswer,
     [](const Image& i) { return Bytes(updater_sections(i)); }},
    {"EndAckWrong",
     "updater",
     {"--fault", "end-ack=wrong:11"},
     [](const Image&) { return kMcData + kMcTag + kFcData + kFcTag; },
     [](const Image& i) { return dots(i.maincode.size()) + dots(i.fpgacore.size()); },
     kWrongAnswer,
     [](const Image& i) { return Bytes(updater_sections(i).bytes({0x0F})); }},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailure, EndsWithTheFatalLineAndSendsNothingMore) {
  const FailureCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  Sim sim(dir);
  std::vector<std::string> args = {"--start", c.start, "--restart-delay", kRestartDelay};
  args.insert(args.end(), c.fault.begin(), c.fault.end());
  ASSERT_TRUE(sim.start(args));

  const HarnessRun run =
      run_harness({"--image", img.path, "--ports", sim.ports_file(), "--pause-scale", kScale});
  sim.finish();

  const std::string port = sim.port(0);
  const std::string mode = std::string(c.start) == "main" ? " - main app\n" : " - updater\n";
  EXPECT_EQ(run.out,
            length_line(img.size) + "Found port: " + port + "\nport: " + port + mode + c.out(img));
  EXPECT_TRUE(has_fatal_line(run, c.dots(img), c.text));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(sim.connections(), 1);
  const Bytes wire = c.wire(img), got = sim.conn(1);
  EXPECT_TRUE(got.size() + c.may_miss >= wire.size() && got.size() <= wire.size() &&
              std::equal(got.begin(), got.end(), wire.begin()))
      << "the device received " << got.size() << " bytes, expected " << wire.size() << "\n"
      << sim.summary();
  EXPECT_NE(sim.summary().find("fired; nothing arrived after it"), std::string::npos)
      << sim.summary();
}

INSTANTIATE_TEST_SUITE_P(E2e, ExchangeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- inputs that fail before any device is looked for ----

TEST(E2e, PortListFailure) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  struct Case {
    std::string file, reason;
  };
  const Case cases[] = {{dir / "absent", "No such file or directory"},
                        {dir / "", "Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const HarnessRun run =
        run_harness({"--image", img.path, "--ports", c.file, "--pause-scale", kScale});
    EXPECT_EQ(run.out, length_line(img.size));
    EXPECT_TRUE(has_fatal_line(
        run, "",
        "Error while enumerating serial ports: cannot read port list " + c.file + ": " + c.reason));
    EXPECT_EQ(run.status, 1);
  }
}

TEST(E2e, RejectedImage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image img = small_image(dir);
  const std::string good = read_text(img.path);
  std::string bad_header = good, bad_digest = good;
  bad_header[3] = '1';
  bad_digest.back() ^= 0x01;
  write_text(dir / "header.bin", bad_header);
  write_text(dir / "digest.bin", bad_digest);
  struct Case {
    std::string image, lines;
  };
  const std::string n = std::to_string(good.size());
  const Case cases[] = {
      {dir / "absent.bin", "firmware leng: 0B\ndata integrity error: wrong size\n"},
      {dir / "header.bin", "firmware leng: " + n + "B\ndata integrity error: wrong header\n"},
      {dir / "digest.bin", "firmware leng: " + n + "B\ndata integrity error: wrong MD5 sum\n"},
  };
  Sim sim(dir);
  ASSERT_TRUE(sim.start({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const HarnessRun run =
        run_harness({"--image", c.image, "--ports", sim.ports_file(), "--pause-scale", kScale});
    EXPECT_EQ(run.out, c.lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(run.seconds, kGiveUp);
    EXPECT_LT(run.seconds, kGiveUp + 10);
  }
  sim.finish();
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_WIRE(sim, 1, Bytes());  // no run looked for the device
}

TEST(E2e, UsageError) {
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"--max-passes", "x"}, {"--pause-scale", "-1"}, {"--image"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const HarnessRun run = run_harness(args);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        run.err.ends_with("usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] "
                          "[--pause-scale X]\n"))
        << run.err;
    EXPECT_EQ(run.status, 2);
  }
}

}  // namespace
}  // namespace fwu::testing
