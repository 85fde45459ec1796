#include "serial_link/serial_port.h"

#include <algorithm>
#include <system_error>

#include "base/errno_text.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr size_t kDrainChunk = 1024;
// Longer deadlines than this (about 31 years) are as good as none and would overflow the clock.
constexpr double kLongestTimeout = 1e9;

const char kNotOpenText[] = "Port is not open";
const char kAbandonedText[] = "Exchange abandoned";

}  // namespace

void PortAbandon::abandon() {
  std::lock_guard hold(mutex_);
  abandoned_ = true;
  for (SerialPort* sp : ports_) sp->abandon_now();
}

bool PortAbandon::abandoned() const {
  std::lock_guard hold(mutex_);
  return abandoned_;
}

void PortAbandon::attach(SerialPort* sp) {
  std::lock_guard hold(mutex_);
  ports_.insert(sp);
  if (abandoned_) sp->abandon_now();
}

void PortAbandon::detach(SerialPort* sp) {
  std::lock_guard hold(mutex_);
  ports_.erase(sp);
}

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() {
  if (qchan.joinable()) Close();
  if (abandon_source) abandon_source->detach(this);
}

void SerialPort::WatchAbandon(PortAbandon& abandon) {
  abandon_source = &abandon;
  abandon.attach(this);
}

// The same care as the watchdog's: the device is closed only while a read or write waits on it,
// never while the reader swaps it for a reopened one.
void SerialPort::abandon_now() {
  std::lock_guard<std::mutex> hold(lock);
  abandoned = true;
  if ((reading || writing) && port) port->close();
}

bool SerialPort::is_abandoned() {
  std::lock_guard<std::mutex> hold(lock);
  return abandoned;
}

void SerialPort::settimeout(double s) {
  std::lock_guard<std::mutex> hold(lock);
  if (s > 0) {
    std::chrono::duration<double> span(std::min(s, kLongestTimeout));
    timeout = Clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(span);
    toset = true;
  } else {
    toset = false;
  }
  timedout = false;
  wake_watchdog_if_due_sooner();
}

// Sleeps until the armed deadline of a waiting read rather than polling: a port at rest costs
// nothing, and a busy one wakes its watchdog about once per deadline, not every few milliseconds.
void SerialPort::autoclose() {
  std::unique_lock<std::mutex> hold(lock);
  while (!closed) {
    if (toset && reading && Clock::now() > timeout) {
      toset = false;
      timedout = true;
      if (port) port->close();
      continue;
    }
    watchdog_plan = toset && reading ? timeout : Clock::time_point::max();
    if (watchdog_plan == Clock::time_point::max()) {
      watchdog_wake.wait(hold);
    } else {
      watchdog_wake.wait_until(hold, watchdog_plan);
    }
  }
  // Returning is the end report: Close joins this thread before it closes the port.
}

// Under `lock`: wakes the watchdog when the deadline now armed comes before the one it sleeps to.
void SerialPort::wake_watchdog_if_due_sooner() {
  if (toset && reading && timeout < watchdog_plan) {
    watchdog_plan = timeout;
    watchdog_wake.notify_one();
  }
}

Error SerialPort::Open(const std::string& name, int64_t baud, double readtimeout) {
  open_failure = OpenFailure::kOther;
  if (qchan.joinable()) return Error("Port is already open");
  auto [tty, err] = Tty::open(name, baud, &open_failure);
  port = std::move(tty);
  if (!err.ok()) return err;
  portname = name;
  baudrate = baud;
  readto = readtimeout;
  {
    std::lock_guard<std::mutex> hold(lock);
    toset = false;
    closed = false;
    reading = false;
    watchdog_plan = Clock::time_point::max();
  }
  try {
    qchan = std::thread(&SerialPort::autoclose, this);
  } catch (const std::system_error& e) {
    // Out of threads (a task limit): this port fails, and the caller goes on.
    port->close();
    port.reset();
    open_failure = OpenFailure::kNoThread;
    return Error("cannot start the port's watchdog: " + errno_text(e.code().value()));
  }
  return Error();
}

void SerialPort::Close() {
  {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    watchdog_wake.notify_one();
  }
  if (qchan.joinable()) qchan.join();
  if (port) port->close();
}

Error SerialPort::reopen() {
  std::this_thread::sleep_for(kReopenPause);
  if (is_abandoned()) return Error(kAbandonedText);
  auto [tty, err] = Tty::open(portname, baudrate);
  port = std::move(tty);
  return err;
}

// One read of the device under the armed deadline. The watchdog may close the port only while
// `reading` is set, and `reading` is cleared under the lock together with the look at `timedout`;
// so a deadline that passes between two reads cannot close the port behind the reader, and a
// close that lands just as a read returns its bytes still counts as a time-out (`fired`).
std::pair<size_t, Error> SerialPort::watched_read(std::span<uint8_t> buf, bool& fired) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (abandoned) return {0, Error(kAbandonedText)};
    reading = true;
    wake_watchdog_if_due_sooner();
  }
  auto result = port->read(buf);
  std::lock_guard<std::mutex> hold(lock);
  reading = false;
  fired = timedout;
  if (fired) toset = false;
  return result;
}

std::pair<Bytes, Error> SerialPort::Read(int leng) {
  Bytes buf(static_cast<size_t>(std::max(leng, 0)));
  size_t pos = 0;
  if (!buf.empty() && !port) return {Bytes(), Error(kNotOpenText)};
  while (pos < buf.size()) {
    settimeout(readto);
    bool fired = false;
    auto [n, err] = watched_read(std::span(buf).subspan(pos), fired);
    pos += n;
    if (fired) {
      reopen();
      buf.resize(pos);
      return {buf, Error()};
    }
    if (!err.ok()) {
      buf.resize(pos);
      return {buf, err};
    }
  }
  settimeout(0);
  return {buf, Error()};
}

Error SerialPort::Write(ByteView b) {
  if (!port) return Error(kNotOpenText);
  size_t pos = 0;
  while (pos < b.size()) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (abandoned) return Error(kAbandonedText);
      writing = true;
    }
    auto [n, err] = port->write(b.subspan(pos));
    {
      std::lock_guard<std::mutex> hold(lock);
      writing = false;
    }
    if (!err.ok()) return err;
    pos += n;
  }
  return Error();
}

Error SerialPort::ResetBuff() {
  if (!port) return Error(kNotOpenText);
  uint8_t scratch[kDrainChunk];
  const auto limit = Clock::now() + kDrainLimit;
  for (;;) {
    settimeout(kDrainSilence);
    bool fired = false;
    auto [n, err] = watched_read(scratch, fired);
    (void)n;
    if (fired) break;
    if (!err.ok()) return err;
    if (Clock::now() >= limit) {
      // A device that never falls silent: end the drain as a time-out would.
      settimeout(0);
      port->close();
      break;
    }
  }
  reopen();
  return Error();
}

}  // namespace fwu
