#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "serial_link/tty.h"

namespace fwu {

class SerialPort;

/// After the watchdog closed the device (a read time-out, the end of a drain), the reader waits
/// this long before it reopens it.
inline constexpr auto kReopenPause = std::chrono::milliseconds(100);
/// A drain ends after this much silence, in seconds.
inline constexpr double kDrainSilence = 0.1;

/// Lets another thread abandon the exchanges on every port that watches it: from the call on,
/// each read or write of such a port fails at once, and one that waits is woken. For the
/// station's second Ctrl-C; the updater never abandons.
class PortAbandon {
 public:
  /// Any thread; for good.
  void abandon();
  bool abandoned() const;

 private:
  friend class SerialPort;
  void attach(SerialPort* sp);
  void detach(SerialPort* sp);

  mutable std::mutex mutex_;
  bool abandoned_ = false;
  std::set<SerialPort*> ports_;
};

/// A serial port whose reads end after a time-out: a watchdog task closes the device when an
/// armed deadline passes, and the reader reopens it. All methods but the watchdog's are for the
/// main thread.
class SerialPort {
 public:
  SerialPort();
  /// Closes the port if it is still open, so that no watchdog thread outlives the object.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  /// Opens `portname` at `baudrate` (8N1, raw, exclusive) with a per-read time-out of `timeout`
  /// seconds (0 or less: none) and starts the watchdog; nothing is armed. On failure no task runs
  /// and the error is the tty layer's, or names the watchdog that could not start.
  Error Open(const std::string& portname, int64_t baudrate, double timeout);
  /// Ends the watchdog task, waits for it, then closes the device. Once per successful Open.
  void Close();
  /// The device path given to Open.
  const std::string& Portname() const { return portname; }
  /// Why the last Open failed: kHeld when another program holds the port, kNoDescriptor or
  /// kNoThread when the process ran short of one, kOther else; kNone after a successful one.
  OpenFailure LastOpenFailure() const { return open_failure; }
  /// Sets the per-read time-out in seconds for the Reads that follow; arms nothing.
  void SetTimeout(double timeout) { readto = timeout; }
  /// Reads `leng` bytes. A time-out is no error: it returns the bytes received so far, after the
  /// device has been closed and reopened. Any other failure returns the bytes so far and the error.
  std::pair<Bytes, Error> Read(int leng);
  /// Writes all of `b`, without a time limit; returns the first error of the device.
  Error Write(ByteView b);
  /// Discards input until the device has been silent for 0.1 s (at most about 2 s in all), then
  /// returns no error with the device reopened; a read failure other than the time-out is returned.
  Error ResetBuff();
  /// From now until the object goes, the exchanges on this port end when `abandon` is abandoned
  /// (see PortAbandon); before Open.
  void WatchAbandon(PortAbandon& abandon);

 private:
  friend class PortAbandon;
  void abandon_now();
  bool is_abandoned();
  void settimeout(double s);
  Error reopen();
  void autoclose();
  void wake_watchdog_if_due_sooner();
  std::pair<size_t, Error> watched_read(std::span<uint8_t> buf, bool& fired);

  std::unique_ptr<Tty> port;
  std::string portname;
  int64_t baudrate = 0;
  OpenFailure open_failure = OpenFailure::kNone;
  std::chrono::steady_clock::time_point timeout{};
  std::mutex lock;
  bool toset = false;
  bool timedout = false;
  double readto = 0;
  bool closed = false;
  // A read of the device is waiting: the watchdog fires only then (guarded by `lock`).
  bool reading = false;
  // A write of the device is under way, and the exchanges were abandoned (guarded by `lock`).
  bool writing = false;
  bool abandoned = false;
  // The watchdog sleeps until `watchdog_plan` (the deadline it saw armed, or forever) and is
  // woken only when a deadline comes due sooner, or at Close (guarded by `lock`).
  std::condition_variable watchdog_wake;
  std::chrono::steady_clock::time_point watchdog_plan =
      std::chrono::steady_clock::time_point::max();
  PortAbandon* abandon_source = nullptr;
  // The task's end report: joining the thread is the unbuffered hand-off.
  std::thread qchan;
};

}  // namespace fwu
