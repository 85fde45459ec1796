#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "tools/devsim/event_loop.h"

namespace fwu::devsim {

/// How a wait on the endpoint ended.
enum class Io {
  kData,     ///< input arrived (read_some) or all was written or dropped (write_all)
  kTimeout,  ///< the deadline passed
  kStop,     ///< the run stopped
  kGone,     ///< the tty hung up (a USB disconnect); it must be reopened
};

/// The device's end of the serial line: the master of a new pseudo-terminal, whose slave the
/// host opens, or an existing tty such as a USB gadget's. Owns its descriptor.
class Endpoint {
 public:
  /// A new pty: the slave made raw and then closed again, so that the host's opens and closes
  /// are what the master sees (a held slave would keep bytes that a real device would lose).
  static Error open_pty(std::unique_ptr<Endpoint>& out);
  /// An existing tty, opened raw and non-blocking.
  static Error open_tty(const std::string& path, std::unique_ptr<Endpoint>& out);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  /// The device path the host opens (the pty's slave, or the tty itself).
  const std::string& path() const { return path_; }

  /// Whether the host has the port open now. A pty master reports hang-up while no slave fd is
  /// open; a tty cannot tell and counts as open. On a host's arrival the pty is set raw again
  /// where its opening reset it.
  bool host_present() const;

  /// Waits on `loop` until input arrives, `deadline` passes or the run stops, and appends what
  /// was read to `in`. With a non-empty `flood`, writes it over and over meanwhile whenever it
  /// can.
  Task<Io> read_some(EventLoop& loop, Bytes& in, Clock::time_point deadline, ByteView flood);

  /// Writes `bytes`; what cannot go out because the host's port is closed is dropped, as a USB
  /// device's output is lost while nobody has the port open.
  Task<Io> write_all(EventLoop& loop, ByteView bytes);

 private:
  Endpoint(UniqueFd fd, std::string path, bool pty)
      : fd_(std::move(fd)), path_(std::move(path)), pty_(pty) {}
  enum class ReadResult { kData, kNothing, kHungUp };
  ReadResult read_into(Bytes& in);
  // How a wait for the host's open of the slave ended: look at the slave again, stopped, or the
  // watch failed (the device looks between pauses from then on).
  enum class Away { kLook, kStop, kFailed };
  Task<Away> wait_for_host(EventLoop& loop, Clock::time_point deadline);
  void write_flood(ByteView flood);

  UniqueFd fd_;
  std::string path_;
  bool pty_;
  UniqueFd opens_;  // where the platform has one, a watch on the slave's opens
  size_t flood_pos_ = 0;
  mutable bool host_was_present_ = false;
  mutable Clock::time_point present_at_{};  // when the host was last seen there
};

}  // namespace fwu::devsim
