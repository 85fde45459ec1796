#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace fwu {

/// Why a port could not be opened, as far as a caller does something about it.
enum class OpenFailure {
  kNone,          ///< it was opened
  kHeld,          ///< another program holds it for exclusive use (TIOCEXCL, or its lock)
  kNoDescriptor,  ///< the process or the system has no file descriptor left (EMFILE, ENFILE)
  kNoThread,      ///< SerialPort only: its watchdog thread could not be started
  kOther,         ///< anything else: the error's text says what
};

/// An open serial device in raw 8N1 mode without flow control, held for exclusive use. Reads wait
/// without limit; close() may come from another thread and wakes a waiting read.
class Tty {
 public:
  /// Opens `path` at `baudrate` bit/s and takes it for exclusive use. Gives the port, or no port
  /// and the error (the system's description, or a text naming a held port or a bad speed);
  /// `why`, when given, is set to the kind of failure (kNone on success).
  static std::pair<std::unique_ptr<Tty>, Error> open(const std::string& path, int64_t baudrate,
                                                     OpenFailure* why = nullptr);
  /// Closes the device if that has not happened yet.
  ~Tty();
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  /// Waits for input and reads at most `buf.size()` (not 0) bytes: at least one byte, or an
  /// error, "Port has been closed" when the port was or is being closed or the input has ended.
  std::pair<size_t, Error> read(std::span<uint8_t> buf);
  /// Writes some of `b` (possibly fewer bytes than given); returns how many, or an error.
  std::pair<size_t, Error> write(ByteView b);
  /// Releases the exclusive use, wakes a waiting read, waits until it has left the port and
  /// closes the device. Any thread; closing a closed port does nothing and gives no error.
  Error close();

 private:
  Tty(UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write)
      : fd_(std::move(fd)), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {}
  bool enter();
  void leave();
  std::pair<size_t, Error> wait_and_read(std::span<uint8_t> buf);

  UniqueFd fd_;
  UniqueFd wake_read_;  // a self-pipe: readable once close() has begun
  UniqueFd wake_write_;
  std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;
  int users_ = 0;  // reads and writes under way; close() waits for them to leave
};

/// Sets terminal `fd` raw as cfmakeraw() does (no echo, no line editing, no signals, bytes passed
/// unchanged, a read returns from one byte on) and, unless `baudrate` is 0, to that speed in
/// bit/s; the rest of its settings stay (Tty::open sets a whole serial line instead). The error
/// names the call that failed ("tcsetattr: " and the system's text) or the unsupported speed.
Error set_raw_mode(int fd, int64_t baudrate = 0);

}  // namespace fwu
