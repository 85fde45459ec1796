// Support of the end-to-end tests: temporary folders, images, the bytes a device should receive,
// the lines a user should see, and the harness and the simulator as processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

inline Bytes read_bytes(const std::string& path) { return bytes_of(read_text(path)); }

// ---- images ----

struct Image {
  std::string path;
  size_t size = 0;
  Bytes fwupdater, maincode, fpgacore;  // payloads
  Bytes fwupdater_tag, maincode_tag, fpgacore_tag;
};

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (uint8_t& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

// Three payloads of 3, 2 and 2 blocks whose last blocks are 6, 512 and 1 bytes long.
inline Image small_image(const TempDir& dir) {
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

inline uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The image that the harness embeds, split by its header.
inline Image sample_image() {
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
inline Wire main_start() { return std::move(Wire().text("\n\nfwupdater self\n")); }
inline Bytes main_exchange(const Image& i) {
  return main_start().section(0x01, i.fwupdater, i.fwupdater_tag).bytes({0x0F});
}
inline Wire updater_start() {
  return std::move(Wire().text("\n\n").bytes({0xAA, 0x55, 0xFF, 0x01}));
}
inline Wire updater_sections(const Image& i) {
  return std::move(updater_start()
                       .section(0x03, i.maincode, i.maincode_tag)
                       .section(0x05, i.fpgacore, i.fpgacore_tag));
}
inline Bytes updater_exchange(const Image& i) {
  return updater_sections(i).bytes({0x0F, 0xAA, 0x55, 0x5A});
}

// ---- what the user should see ----

inline std::string length_line(size_t n) { return "firmware leng: " + std::to_string(n) + "B\n"; }

inline std::string dots(size_t payload) {
  return std::string((payload + 511) / 512 + 1, '.') + "\n";
}

inline std::string main_pass(const std::string& port) {
  return "Found port: " + port + "\nport: " + port +
         " - main app\nSending fwupdater data\nSending fwupdater hmac\n";
}

inline std::string updater_pass(const std::string& port) {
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

// Runs `args` (args[0] the program) to its end, at most 90 s.
inline HarnessRun run_program(std::vector<std::string> args) {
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

inline HarnessRun run_harness(std::vector<std::string> args) {
  args.insert(args.begin(), HARNESS_BINARY);
  return run_program(std::move(args));
}

// The simulator: E2E_DEVSIM names another build of it (a sanitizer run of the programs under
// test can keep the device at full speed, so that it answers within the protocol's time-outs).
inline std::string devsim_binary() {
  const char* other = std::getenv("E2E_DEVSIM");
  return other != nullptr && *other != '\0' ? other : DEVSIM_BINARY;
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
    args.insert(args.begin(), {devsim_binary(), "--ports", ports_, "--record", rec_, "--verbose"});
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
  // The ports device `dev` served on (from 1; 0: every device), one per connection, oldest first.
  std::vector<std::string> served(int dev = 0) const {
    std::vector<std::string> paths;
    static const std::regex kServing("(?:device (\\d+): )?serving on (\\S+) as its");
    const std::string log = read_text(err_);
    for (std::sregex_iterator m(log.begin(), log.end(), kServing), end; m != end; ++m) {
      if (dev == 0 || (*m)[1] == std::to_string(dev)) paths.push_back((*m)[2]);
    }
    return paths;
  }
  std::string port(size_t k, int dev = 0) const {
    const std::vector<std::string> all = served(dev);
    return k < all.size() ? all[k] : "(no connection " + std::to_string(k + 1) + ")";
  }
  // What the host sent in connection `k` (from 1) of device `dev` (from 1; 0 when devsim plays
  // one device).
  Bytes conn(int k, int dev = 0) const {
    return read_bytes(rec(dev) + "/conn-" + std::to_string(k) + ".raw");
  }
  int connections(int dev = 0) const {
    int n = 0;
    while (fs::exists(rec(dev) + "/conn-" + std::to_string(n + 1) + ".raw")) ++n;
    return n;
  }
  Bytes record(const std::string& name, int dev = 0) const {
    return read_bytes(rec(dev) + "/" + name);
  }
  bool has_record(const std::string& name, int dev = 0) const {
    return fs::exists(rec(dev) + "/" + name);
  }

 private:
  std::string rec(int dev) const {
    return dev == 0 ? rec_ : rec_ + "/device-" + std::to_string(dev);
  }
  std::string ports_, rec_, out_, err_;
  Subprocess proc_;
};

// ---- checks ----

// `err` is `before`, then one fatal log line with `text`, stamped with the local time of the run.
inline ::testing::AssertionResult has_fatal_line(const HarnessRun& run, const std::string& before,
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

inline void expect_sections(const Sim& sim, const Image& img, bool fwupdater, bool main_data,
                            int dev = 0) {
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
      EXPECT_FALSE(sim.has_record(key + ".data", dev)) << key << " was not to be sent";
      continue;
    }
    EXPECT_TRUE(sim.record(key + ".data", dev) == *e.data)
        << key << " payload differs from the image (device " << dev << ")";
    EXPECT_TRUE(sim.record(key + ".tag", dev) == *e.tag)
        << key << " tag differs from the image (device " << dev << ")";
  }
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Raw connection bytes are compared with EXPECT_TRUE: a mismatch of kilobytes is not worth
// printing byte by byte; the summary shows the sizes.
#define EXPECT_WIRE(sim, k, expected) \
  EXPECT_TRUE((sim).conn(k) == Bytes(expected)) << "connection " << (k) << ":\n" << (sim).summary()

}  // namespace fwu::testing
