#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
// The counts that settled_fd_count and settled_thread_count wait for.
#include "base/process_counts.h"
#include "base/unique_fd.h"

namespace fwu {

/// Seconds from `start` until now: how long a time-out took.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Test support: the device's end of a pseudo-terminal pair. The slave is set raw and closed again
/// at once, so the host's own open, settings and close are what the master sees. Ends the process
/// through the fatal log when no pseudo-terminal can be had.
class PtyPeer {
 public:
  PtyPeer();
  /// Closes the master if it is still open.
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  /// The slave's device path, for the host to open.
  const std::string& slave_path() const { return slave_path_; }
  /// The master's descriptor (non-blocking, close-on-exec); -1 after close_master.
  int master_fd() const { return master_.get(); }

  /// Waits up to `timeout` seconds for input and returns what is there, at most `max` bytes;
  /// empty after the time-out. While no slave is open it keeps waiting (in 1 ms naps).
  Bytes read_some(double timeout, size_t max = 4096);
  /// Reads until `n` bytes have come or `timeout` seconds have passed; returns what came.
  Bytes read_exact(size_t n, double timeout);
  /// Writes all of `b`, waiting up to 5 s for room. Bytes written while no slave is open are lost.
  Error write(ByteView b);

  /// Whether the host has the slave open now (Linux: the master reports a hangup while no slave
  /// descriptor is open; where it cannot tell, this is always true).
  bool slave_open() const;
  /// Waits up to `timeout` seconds until slave_open() is true; returns whether it became so.
  bool wait_slave_open(double timeout) const;
  /// Waits up to `timeout` seconds until slave_open() is false; returns whether it became so.
  bool wait_slave_closed(double timeout) const;

  /// Closes the master: the host then reads end of input, and the slave path goes away.
  void close_master();

 private:
  UniqueFd master_;
  std::string slave_path_;
};

/// Test support: a scripted device on a PtyPeer that answers every line feed it receives with
/// `answer` (nothing at all when `answer` is empty), in a thread of its own until destroyed.
/// Meanwhile nothing else may read, write or close that peer.
class LineFeedResponder {
 public:
  LineFeedResponder(PtyPeer& peer, Bytes answer);
  /// Stops and joins the thread.
  ~LineFeedResponder();
  LineFeedResponder(const LineFeedResponder&) = delete;
  LineFeedResponder& operator=(const LineFeedResponder&) = delete;

  /// How many line feeds have been received so far.
  int line_feeds() const { return line_feeds_.load(); }
  /// Waits up to `timeout` seconds until `n` line feeds have been received (the host's last bytes
  /// may still be on their way when it returns); gives the count then.
  int wait_line_feeds(int n, double timeout = 2.0) const;

 private:
  void run();

  PtyPeer& peer_;
  Bytes answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> line_feeds_{0};
  std::thread thread_;
};

/// Test support: waits up to `timeout` seconds, polling, until open_fd_count() is `expected`;
/// gives the last count. A count that settles late is no leak; one that never does is.
int settled_fd_count(int expected, double timeout = 2.0);
/// Test support: as settled_fd_count, for thread_count(); gives -1 where threads cannot be
/// counted.
int settled_thread_count(int expected, double timeout = 2.0);

/// Test support: while it lives, the process can open no descriptor beyond the lowest free one
/// and `spare` more (its soft RLIMIT_NOFILE is lowered, the hard limit left alone), as when it
/// has run out of them. Nothing else may open descriptors meanwhile.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare);
  /// Puts the limit back as it was.
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  /// Whether the limit could be lowered.
  bool ok() const { return ok_; }

 private:
  uint64_t saved_ = 0;
  bool ok_ = false;
};

}  // namespace fwu
