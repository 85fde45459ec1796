/*
 * Opens serial devices in raw mode and lets one thread close a port while another waits in a read.
 * Tty::open turns a path into a locked, configured descriptor and pairs it with a self-pipe; a
 * read waits on both, so the byte that close() writes to the pipe ends a wait that has no time
 * limit. Reads and writes count themselves in and out under the mutex. close() marks the port
 * closed, sends the wake byte, then waits for the count to reach zero before it gives up the
 * descriptors.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "serial_link/tty.h"

namespace fwu {
namespace {

const char kClosedText[] = "Port has been closed";

// The termios code need not equal the rate as a number, so the two are kept side by side.
struct Speed {
  int64_t baud;
  speed_t code;
};

// B0 is left out because it means hang up, so Tty::open refuses a rate of 0. The rates under
// #ifdef exist only where the system defines them.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
};

// Matches exactly, without rounding: 115200 gives B115200, while 12345 gives false and leaves
// `code` untouched.
bool speed_code(int64_t baud, speed_t& code) {
  auto it = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                         [baud](const Speed& s) { return s.baud == baud; });
  if (it == std::end(kSpeeds)) return false;
  code = it->code;
  return true;
}

Error system_error(int err) { return Error(errno_text(err)); }

Error unsupported_speed(int64_t baud) {
  return Error("Unsupported baud rate " + std::to_string(baud));
}

// Running out of descriptors is the process's want, not the port's fault.
OpenFailure failure_of(int err) {
  return err == EMFILE || err == ENFILE ? OpenFailure::kNoDescriptor : OpenFailure::kOther;
}

// Changes only the bits it names, so that others, such as HUPCL, stay as the line had them.
void make_serial_line(termios& tio) {
  tio.c_cflag |= CREAD | CLOCAL;
  // CSIZE is a field of several bits, so it is cleared whole before CS8 is put in.
  tio.c_cflag &= ~(CRTSCTS | PARENB | PARODD | CSTOPB | CSIZE);
  tio.c_cflag |= CS8;
  tio.c_lflag &=
      ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN);
  tio.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                   IXON | IXOFF | IXANY);
  tio.c_oflag &= ~OPOST;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

// TIOCEXCL does not stop root, so an advisory lock keeps two of our own processes apart too.
Error lock_exclusive(int fd, OpenFailure& why) {
  for (;;) {
    // The lock belongs to this opening of the device, so a second open in the same process is
    // refused too. LOCK_NB reports a held lock instead of waiting for its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Error();
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
      why = OpenFailure::kHeld;
      return Error("Port is held by another program");
    }
    // Some systems cannot lock devices at all; TIOCEXCL alone must do there.
    if (errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL || errno == ENOLCK) {
      return Error();
    }
    return system_error(errno);
  }
}

Error make_wake_pipe(UniqueFd& read_end, UniqueFd& write_end, OpenFailure& why) {
  if (Error e = make_pipe(read_end, write_end); !e.ok()) {
    // Needs errno as the failed make_pipe left it, so no other call may come in between.
    why = failure_of(errno);
    return e;
  }
  fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  return Error();
}

}  // namespace

std::pair<std::unique_ptr<Tty>, Error> Tty::open(const std::string& path, int64_t baudrate,
                                                 OpenFailure* why) {
  OpenFailure ignored;
  OpenFailure& kind = why ? *why : ignored;
  // Stays kOther unless a step below recognises the failure; kNone is set only once the Tty
  // exists.
  kind = OpenFailure::kOther;
  speed_t speed;
  if (!speed_code(baudrate, speed)) return {nullptr, unsupported_speed(baudrate)};
  // O_NONBLOCK: the open must not wait for a carrier.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // A tty that its holder took with TIOCEXCL refuses everyone else (but root) so.
    kind = err == EBUSY ? OpenFailure::kHeld : failure_of(err);
    return {nullptr, system_error(err)};
  }
  // Locked before the settings change, so that a held device keeps those of its holder.
  if (Error e = lock_exclusive(fd.get(), kind); !e.ok()) return {nullptr, e};

  termios tio{};
  // Also turns away paths that are no terminal: /dev/null opens, but fails here with ENOTTY.
  if (tcgetattr(fd.get(), &tio) != 0) return {nullptr, system_error(errno)};
  make_serial_line(tio);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd.get(), TCSANOW, &tio) != 0) return {nullptr, system_error(errno)};

  // Back to blocking mode: Tty::write does not retry on EAGAIN, so it would report a full output
  // queue as an error.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {nullptr, system_error(errno)};
  }
  if (ioctl(fd.get(), TIOCEXCL) != 0) return {nullptr, system_error(errno)};

  UniqueFd wake_read, wake_write;
  if (Error e = make_wake_pipe(wake_read, wake_write, kind); !e.ok()) return {nullptr, e};
  // select() cannot watch descriptors beyond its set.
  if (std::max(fd.get(), wake_read.get()) >= FD_SETSIZE) {
    // If FD_SETSIZE is 1024, the highest descriptor that fits is 1023. The pipe's write end is not
    // checked because nothing waits on it.
    kind = OpenFailure::kNoDescriptor;
    return {nullptr, system_error(EMFILE)};
  }
  std::unique_ptr<Tty> tty(new Tty(std::move(fd), std::move(wake_read), std::move(wake_write)));
  kind = OpenFailure::kNone;
  return {std::move(tty), Error()};
}

Error set_raw_mode(int fd, int64_t baudrate) {
  speed_t speed = 0;
  // Checked before the terminal is touched. With 0 the table is not consulted and the line keeps
  // its speed.
  if (baudrate != 0 && !speed_code(baudrate, speed)) return unsupported_speed(baudrate);
  termios t{};
  if (tcgetattr(fd, &t) != 0) return Error("tcgetattr: " + errno_text(errno));
  cfmakeraw(&t);
  if (baudrate != 0) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) return Error("tcsetattr: " + errno_text(errno));
  return Error();
}

Tty::~Tty() { close(); }

// Check and count share one lock: either this call sees closed_, or close() sees the new user and
// waits for it. Each true needs one leave().
bool Tty::enter() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return false;
  ++users_;
  return true;
}

void Tty::leave() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Notified with the mutex held, so close() cannot return, and the object cannot be destroyed,
  // before notify_all() is done.
  if (--users_ == 0) left_.notify_all();
}

std::pair<size_t, Error> Tty::read(std::span<uint8_t> buf) {
  // A read of zero bytes would return 0, which wait_and_read takes for the end of input.
  if (buf.empty()) return {0, system_error(EINVAL)};
  if (!enter()) return {0, Error(kClosedText)};
  auto result = wait_and_read(buf);
  leave();
  return result;
}

std::pair<size_t, Error> Tty::wait_and_read(std::span<uint8_t> buf) {
  for (;;) {
    FdWait waits[] = {{.fd = fd_.get(), .read = true}, {.fd = wake_read_.get(), .read = true}};
    if (wait_ready(waits, std::chrono::steady_clock::time_point::max()) < 0) {
      return {0, system_error(errno)};
    }
    // Checked before the input, so closing wins when both are ready. The byte is left in the pipe,
    // which keeps it readable for other waiting reads.
    if (waits[1].readable) return {0, Error(kClosedText)};
    if (!waits[0].readable) continue;
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, Error(kClosedText)};  // the device went away
    if (errno == EINTR || errno == EAGAIN) continue;
    // A pty slave whose master has closed reports EIO: that is the end of its input.
    if (errno == EIO) return {0, Error(kClosedText)};
    return {0, system_error(errno)};
  }
}

std::pair<size_t, Error> Tty::write(ByteView b) {
  // Comes before enter(), so an empty write succeeds even on a closed port.
  if (b.empty()) return {0, Error()};
  if (!enter()) return {0, Error(kClosedText)};
  std::pair<size_t, Error> result;
  for (;;) {
    ssize_t n = ::write(fd_.get(), b.data(), b.size());
    // A short count is a success: if 20 of 50 bytes are taken, the caller must send the other 30.
    if (n >= 0) {
      result = {static_cast<size_t>(n), Error()};
      break;
    }
    if (errno == EINTR) continue;
    result = {0, system_error(errno)};
    break;
  }
  leave();
  return result;
}

Error Tty::close() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return Error();
    // Set before the wake byte is sent: later calls are refused by enter(), and reads already
    // counted find the pipe readable.
    closed_ = true;
  }
  // The exclusive flag belongs to the terminal, not to the descriptor, so it is cleared while the
  // descriptor is still open.
  ioctl(fd_.get(), TIOCNXCL);
  char wake = 1;
  (void)!::write(wake_write_.get(), &wake, 1);
  {
    // The descriptor must stay valid until the reader has left select() and read().
    std::unique_lock<std::mutex> hold(mutex_);
    left_.wait(hold, [this] { return users_ == 0; });
  }
  flock(fd_.get(), LOCK_UN);
  const bool closed = fd_.close();
  // Saved before the pipe ends are closed, which may change errno.
  const int err = errno;
  wake_read_.reset(-1);
  wake_write_.reset(-1);
  // After EINTR, Linux has already released the descriptor, so this counts as closed and is not
  // tried again.
  if (!closed && err != EINTR) return system_error(err);
  return Error();
}

}  // namespace fwu
