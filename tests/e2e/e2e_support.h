// Support of the end-to-end tests: temporary folders, images, the bytes a device should receive,
// the lines a user should see, and the harness and the simulator as processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace fwu::testing {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pauses of 0.2 s after a pass and 1 s before giving up. The pass pause must outlast the time
// the simulator takes to take its old port off the list after the last byte of an exchange,
// also on a loaded machine; otherwise a pass lists the old port and prints its "Found port" line.
inline const std::string kScale = "0.2";
constexpr double kPassPause = 0.2;
constexpr double kGiveUp = 1.0;
inline const std::string kRestartDelay = "0.3";

// ---- files ----

/// The whole contents of `path` as bytes; empty when it cannot be read.
Bytes read_bytes(const std::string& path);

// ---- images ----

/// An image file and its pieces.
struct Image {
  std::string path;
  size_t size = 0;
  Bytes fwupdater, maincode, fpgacore;  // payloads
  Bytes fwupdater_tag, maincode_tag, fpgacore_tag;
};

/// Writes DIR/small.bin: three payloads of 3, 2 and 2 blocks whose last blocks are 6, 512 and 1
/// bytes long.
Image small_image(const TempDir& dir);
/// The image that the harness embeds, split by its header.
Image sample_image();

// ---- what the device should receive ----

/// The bytes a device should receive, built up piece by piece.
class Wire {
 public:
  Wire& text(std::string_view t);
  Wire& bytes(std::initializer_list<uint8_t> v);
  Wire& data(ByteView v);
  /// The first `blocks` block frames of `payload`.
  Wire& frames(ByteView payload, size_t blocks = SIZE_MAX);
  /// The start command `code`, every frame of `payload`, the tag command and `tag`.
  Wire& section(uint8_t code, ByteView payload, ByteView tag);
  operator Bytes() const { return b_; }

 private:
  Bytes b_;
};

/// The probe's two line feeds, then the main-application command.
Wire main_start();
/// All that a device in its main application receives from a pass.
Bytes main_exchange(const Image& i);
/// The probe's two line feeds, then the updater's command.
Wire updater_start();
/// updater_start, then the main code's and the FPGA core's sections.
Wire updater_sections(const Image& i);
/// All that a device in its updater receives from a pass.
Bytes updater_exchange(const Image& i);

// ---- what the user should see ----

std::string length_line(size_t n);
/// A section's dots on standard error: one a block and one for the tag, then a line feed.
std::string dots(size_t payload);
/// Standard output of a pass that serves `port` in its main application.
std::string main_pass(const std::string& port);
/// Standard output of a pass that serves `port` in its updater.
std::string updater_pass(const std::string& port);

// ---- the processes ----

struct HarnessRun {
  int status = -1;
  std::string out, err;
  double seconds = 0;
  std::time_t begun = 0, ended = 0;
};

/// Runs `args` (args[0] the program) to its end, at most 90 s.
HarnessRun run_program(std::vector<std::string> args);
/// Runs updater_harness with `args`.
HarnessRun run_harness(std::vector<std::string> args);

/// The simulator: E2E_DEVSIM names another build of it (a sanitizer run of the programs under
/// test can keep the device at full speed, so that it answers within the protocol's time-outs).
std::string devsim_binary();

/// devsim on a pty of its own, publishing in DIR/ports and recording into DIR/rec.
class Sim {
 public:
  explicit Sim(const TempDir& dir);

  /// Starts devsim with `args` and waits until `listed` of its ports are listed (its devices
  /// there from the start), so that the harness or the station finds them all.
  ::testing::AssertionResult start(std::vector<std::string> args, size_t listed = 1);

  const std::string& ports_file() const { return ports_; }

  /// Waits for devsim to end by itself (--until-done); its exit status, -1 if it does not.
  int wait_end() { return proc_.wait(30s); }
  /// Ends devsim (SIGTERM: it writes its records and summary) and gives its exit status.
  int finish() { return proc_.stop(SIGTERM, 30s); }

  std::string summary() const { return read_text(out_); }
  /// The ports device `dev` served on (from 1; 0: every device), one per connection, oldest
  /// first.
  std::vector<std::string> served(int dev = 0) const;
  std::string port(size_t k, int dev = 0) const;
  /// What the host sent in connection `k` (from 1) of device `dev` (from 1; 0 when devsim plays
  /// one device).
  Bytes conn(int k, int dev = 0) const;
  int connections(int dev = 0) const;
  Bytes record(const std::string& name, int dev = 0) const;
  bool has_record(const std::string& name, int dev = 0) const;

 private:
  std::string rec(int dev) const;
  std::string ports_, rec_, out_, err_;
  Subprocess proc_;
};

// ---- a case's set-up ----

/// A case's temporary folder, the small image written into it and the simulator on it.
struct Rig {
  TempDir dir;
  Image img = dir.ok() ? small_image(dir) : Image{};
  Sim sim{dir};

  /// Whether the folder (and so the image) could be made.
  bool ok() const { return dir.ok(); }
  /// --image (this rig's), --ports (the simulator's), then `more`.
  std::vector<std::string> on_sim(std::vector<std::string> more = {}) const;
  /// --image, --ports `ports`, --pause-scale kScale (the tests' pace), then `more`.
  std::vector<std::string> paced_on(const std::string& ports,
                                    std::vector<std::string> more = {}) const;
  /// paced_on the simulator's ports.
  std::vector<std::string> paced(std::vector<std::string> more = {}) const {
    return paced_on(sim.ports_file(), std::move(more));
  }
  /// The command line of `program` (a path) on this rig at the tests' pace: `program`, then
  /// paced(more).
  std::vector<std::string> command(const std::string& program,
                                   std::vector<std::string> more = {}) const;
  /// Starts the simulator on this rig's image: --image, then `args` (see Sim::start).
  ::testing::AssertionResult start_on_image(std::vector<std::string> args, size_t listed = 1);
};

/// A fixture whose every case has a rig `R` of its own; `Base` is the case's GoogleTest base (a
/// TestWithParam for a table of cases). A case that needs a fresh rig per row makes its own.
template <class R = Rig, class Base = ::testing::Test>
class WithRig : public Base, public R {
 protected:
  void SetUp() override { ASSERT_TRUE(this->ok()) << "no temporary folder"; }
};
using RigTest = WithRig<>;

// ---- checks ----

/// `err` is `before`, then one fatal log line with `text`, stamped with the local time of the
/// run.
::testing::AssertionResult has_fatal_line(const HarnessRun& run, const std::string& before,
                                          const std::string& text);

/// The simulator recorded each section that was to be sent (the fwupdater's, the main code's
/// and FPGA core's) as the image has it, and none of the others.
void expect_sections(const Sim& sim, const Image& img, bool fwupdater, bool main_data, int dev = 0);

/// How many times `what` occurs in `text`.
size_t count(const std::string& text, const std::string& what);

// Raw connection bytes are compared with EXPECT_TRUE: a mismatch of kilobytes is not worth
// printing byte by byte; the summary shows the sizes.
#define EXPECT_WIRE(sim, k, expected) \
  EXPECT_TRUE((sim).conn(k) == Bytes(expected)) << "connection " << (k) << ":\n" << (sim).summary()

}  // namespace fwu::testing
