/*
 * Builds an exchange as a list of frames, then plays either end of it over a terminal, so a bare
 * stop-and-wait exchange can be timed. A frame holds the host's writes and the answer it waits for
 * before the next frame; an empty answer means no wait. The host side runs in the caller's thread
 * and measures itself, while the responder checks the same list from its own thread. The
 * responder's verdict may be read only after its thread has been joined, which finish() does.
 */
#include "bench/stop_and_wait.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "protocol/sections.h"
#include "serial_link/discovery.h"
#include "serial_link/pty.h"
#include "serial_link/tty.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Counted from the responder's last received byte, not from its start, so a long exchange may run
// on while bytes keep coming.
constexpr auto kIdleLimit = std::chrono::seconds(10);

Clock::time_point after_ms(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// The frames' bytes (commands, codes, markers, acknowledgements) are this file's own reading of
// the wire, on purpose not taken from the protocol's code: the minimal responder checks what the
// protocol sends against them. The block size alone is the protocol's kMaxBlock.
Bytes one(uint8_t b) { return Bytes{b}; }
Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }
// A block frame: marker, word count and data, in one write as the protocol sends it.
Bytes block(ByteView data) {
  Bytes b(data.size() + 2);
  b[0] = 0x1D;
  // The count is in 4-byte words: 8 data bytes give a count of 2 and a 10-byte frame. One byte can
  // count at most 255 words, 1020 bytes of data.
  b[1] = static_cast<uint8_t>(data.size() / 4);
  std::copy(data.begin(), data.end(), b.begin() + 2);
  return b;
}

// Each code is answered by the code plus one: start 0x03 and tag code 0x13 expect 0x04 and 0x14.
// Empty data gives no block frames, just the start and the tag.
void add_section(std::vector<Frame>& frames, ByteView data, ByteView tag, uint8_t start,
                 uint8_t tag_code) {
  frames.push_back({{one(start)}, one(static_cast<uint8_t>(start + 1))});
  for (size_t pos = 0; pos < data.size(); pos += kMaxBlock) {
    frames.push_back(
        {{block(data.subspan(pos, std::min(kMaxBlock, data.size() - pos)))}, one(0x1E)});
  }
  // Code and tag are two writes but share one answer, due after both.
  frames.push_back({{one(tag_code), copy(tag)}, one(static_cast<uint8_t>(tag_code + 1))});
}

bool write_all(int fd, ByteView b) {
  size_t pos = 0;
  while (pos < b.size()) {
    const ssize_t n = ::write(fd, b.data() + pos, b.size() - pos);
    if (n > 0) {
      pos += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // A full buffer is no failure: wait up to 10 ms for room, then try again from the same
      // position.
      wait_writable(fd, after_ms(10));
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Frame> block_frames(size_t count) {
  std::vector<Frame> frames;
  Bytes data(kMaxBlock);
  for (size_t i = 0; i < count; ++i) {
    // The pattern shifts by 7 from block to block, so neighbouring blocks differ: block 1 starts
    // with 7, block 37 with 259 mod 256 = 3.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(i * 7 + k);
    frames.push_back({{block(data)}, one(0x1E)});
  }
  return frames;
}

std::vector<Frame> exchange_frames(const FirmWare& fw, Exchange exchange) {
  std::vector<Frame> frames;
  if (exchange == Exchange::kMainApp) {
    frames.push_back({{bytes_of("fwupdater self\n")}, bytes_of("fwupdater self\r\n")});
    add_section(frames, fw.fwupdater_data, fw.fwupdater_hmac, 0x01, 0x11);
    frames.push_back({{one(0x0F)}, {}});
  } else {
    frames.push_back({{Bytes{0xAA, 0x55, 0xFF, 0x01}}, Bytes{0xAA, 0x55, 0xFF, 0x02}});
    add_section(frames, fw.maincode_data, fw.maincode_hmac, 0x03, 0x13);
    add_section(frames, fw.fpgacore_data, fw.fpgacore_hmac, 0x05, 0x15);
    frames.push_back({{one(0x0F)}, one(0x10)});
    frames.push_back({{Bytes{0xAA, 0x55, 0x5A}}, {}});
  }
  return frames;
}

size_t bytes_sent(const std::vector<Frame>& frames) {
  size_t n = 0;
  for (const Frame& f : frames) {
    for (const Bytes& w : f.writes) n += w.size();
  }
  return n;
}

Pty::Pty() {
  // A constructor can't return the error, so a failed open shows as a descriptor of -1.
  if (!open_pty(master_, path_).ok()) master_.reset(-1);
}

DeviceTty::DeviceTty(const std::string& path) {
  fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  const int fd = fd_.get();
  if (fd < 0) {
    error_ = Error("open " + path + ": " + errno_text(errno));
    return;
  }
  if (Error e = set_raw_mode(fd); !e.ok())
    error_ = Error(path + ": cannot make it raw: " + e.text());
  // Nothing left over from whoever had it before.
  ::tcflush(fd, TCIOFLUSH);
}

MinimalResponder::MinimalResponder(Pty& pty, std::vector<Frame> frames)
    : MinimalResponder(pty.master_fd(), std::move(frames)) {}

// The thread starts during construction, so the members run() uses must be declared before
// thread_. The descriptor must stay open until the thread is joined.
MinimalResponder::MinimalResponder(int fd, std::vector<Frame> frames)
    : fd_(fd), frames_(std::move(frames)), thread_(&MinimalResponder::run, this) {}

MinimalResponder::~MinimalResponder() {
  // Already joined if finish() was called; otherwise this waits for run() to end.
  if (thread_.joinable()) thread_.join();
}

Error MinimalResponder::finish() {
  if (thread_.joinable()) thread_.join();
  return problem_.empty() ? Error() : Error(problem_);
}

void MinimalResponder::run() {
  const int fd = fd_;
  Bytes in;
  size_t pos = 0;  // start of the current frame in `in`
  auto idle_since = Clock::now();
  for (size_t k = 0; k < frames_.size();) {
    Bytes expected;
    // A terminal keeps no write boundaries, so a frame's writes are compared as one run of bytes.
    for (const Bytes& w : frames_[k].writes) expected.insert(expected.end(), w.begin(), w.end());
    // One read may bring part of a frame or several; whole frames already in the buffer are
    // handled before reading again. A frame that stays short ends as missing input, not as a
    // difference.
    if (in.size() - pos >= expected.size()) {
      if (!std::equal(expected.begin(), expected.end(), in.begin() + static_cast<long>(pos))) {
        problem_ = "frame " + std::to_string(k) + " differs from the expected bytes";
        return;
      }
      pos += expected.size();
      if (!frames_[k].answer.empty() && !write_all(fd, frames_[k].answer)) {
        problem_ = "cannot answer frame " + std::to_string(k);
        return;
      }
      ++k;
      continue;
    }
    uint8_t buf[4096];
    const bool readable = wait_readable(fd, after_ms(100));
    const ssize_t n = readable ? ::read(fd, buf, sizeof buf) : -1;
    if (n > 0) {
      in.insert(in.end(), buf, buf + n);
      idle_since = Clock::now();
      continue;
    }
    // While the host has no slave open the master is readable at once and reads no bytes: nap,
    // don't spin.
    if (readable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waits last at most about 100 ms, so silence is noticed soon after the limit.
    if (Clock::now() - idle_since > kIdleLimit) {
      problem_ = "no input for frame " + std::to_string(k);
      return;
    }
  }
}

size_t block_count(const std::vector<Frame>& frames) {
  return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const Frame& f) {
    // Recognises a block by its marker, which starts none of the other frames built above.
    return !f.writes.empty() && !f.writes[0].empty() && f.writes[0][0] == 0x1D;
  }));
}

namespace {

// Counts the calling thread alone, so a responder running beside the host adds nothing.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// Both times are also set when the exchange fails, but left untouched when the open fails;
// cpu_seconds may be null.
Error minimal_host(const std::string& path, const std::vector<Frame>& frames, double& seconds,
                   double* cpu_seconds) {
  const UniqueFd held(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int fd = held.get();
  if (fd < 0) return Error("open " + path + ": " + errno_text(errno));
  (void)set_raw_mode(fd, kProbeBaud);
  Error err;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (const Frame& f : frames) {
    for (const Bytes& w : f.writes) {
      if (!write_all(fd, w)) err = Error("write failed");
    }
    size_t got = 0;
    uint8_t buf[64];
    while (err.ok() && got < f.answer.size()) {
      // Asks for no more than the rest of this answer: if 10 of 16 bytes came, the next read takes
      // at most 6 and is compared from offset 10.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, f.answer.size() - got));
      if (n > 0) {
        if (!std::equal(buf, buf + n, f.answer.begin() + static_cast<long>(got))) {
          err = Error("wrong answer");
        }
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        err = Error("read failed");
      }
    }
    if (!err.ok()) break;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (cpu_seconds) *cpu_seconds = thread_cpu_seconds() - cpu_start;
  return err;
}

}  // namespace fwu::bench
