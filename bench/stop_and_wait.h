#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "image/firmware.h"

namespace fwu::bench {

/// One frame of an exchange as the host puts it on the wire: its writes, in order, and the
/// device's answer, which the host reads before the next frame (empty: nothing is read).
struct Frame {
  std::vector<Bytes> writes;
  Bytes answer;
};

/// The two exchanges of an update.
enum class Exchange { kMainApp, kUpdater };

/// `count` block frames of 512 bytes each answered by one byte, as the protocol sends a block:
/// the bare round trip of a block over a link.
std::vector<Frame> block_frames(size_t count);

/// The frames of `exchange` for `fw`, byte for byte and write for write as the protocol sends
/// them: commands, codes, block frames (marker, word count and data in one write) and tags
/// (code, then tag).
std::vector<Frame> exchange_frames(const FirmWare& fw, Exchange exchange);
/// The total of the bytes that the host writes in `frames`.
size_t bytes_sent(const std::vector<Frame>& frames);

/// A pseudo-terminal made the way the simulator makes its own: the slave set raw and closed
/// again, so that the host's open is the only one. Owns the master.
class Pty {
 public:
  Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  /// Empty when no pseudo-terminal could be had.
  const std::string& slave_path() const { return path_; }
  int master_fd() const { return master_.get(); }

 private:
  UniqueFd master_;
  std::string path_;
};

/// An existing tty (e.g. a USB gadget's device side) opened raw and non-blocking. Owns the fd.
class DeviceTty {
 public:
  explicit DeviceTty(const std::string& path);
  DeviceTty(const DeviceTty&) = delete;
  DeviceTty& operator=(const DeviceTty&) = delete;
  /// Success when the tty is open; then `fd` is valid.
  const Error& error() const { return error_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  Error error_;
};

/// The least a device can do: in a thread of its own it reads each frame of `frames` whole from
/// a device-side fd (a pty's master, or a DeviceTty) and answers it at once. It checks that the
/// bytes are the expected ones.
class MinimalResponder {
 public:
  MinimalResponder(Pty& pty, std::vector<Frame> frames);
  /// Serves on `fd`, which the caller keeps open until finish().
  MinimalResponder(int fd, std::vector<Frame> frames);
  /// Joins the thread (after the last frame, or after 10 s without input).
  ~MinimalResponder();
  MinimalResponder(const MinimalResponder&) = delete;
  MinimalResponder& operator=(const MinimalResponder&) = delete;

  /// Waits for the thread to end; success when every frame came as expected.
  Error finish();

 private:
  void run();

  const int fd_;
  const std::vector<Frame> frames_;
  std::string problem_;
  std::thread thread_;
};

/// How many of `frames` are block frames (those that begin with a block marker).
size_t block_count(const std::vector<Frame>& frames);

/// The least a host can do: opens `path` raw at 115200 baud, then for each frame makes its writes
/// and reads its answer with plain blocking calls; no time-outs, no watchdog, no output.
/// `seconds`: from the first write to the end of the last frame, as an exchange is timed;
/// `cpu_seconds`, where given: the calling thread's CPU time over the same span.
Error minimal_host(const std::string& path, const std::vector<Frame>& frames, double& seconds,
                   double* cpu_seconds = nullptr);

}  // namespace fwu::bench
