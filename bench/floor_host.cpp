#include "bench/floor_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "bench/stop_and_wait.h"
#include "bench/unit_responder.h"
#include "serial_link/discovery.h"
#include "serial_link/tty.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The driver's waits (src/serial_link/serial_port.h, src/updater/driver.h), restated: the
// floor's own, so that a change there shows as a gap here.
constexpr auto kDrainSilence = 100ms;
constexpr auto kReopenPause = 100ms;
constexpr auto kPassPause = 1000ms;
constexpr size_t kPromptLength = 8;
constexpr auto kListedLimit = 10000ms;

UniqueFd open_port(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (fd.get() >= 0) (void)set_raw_mode(fd.get(), kProbeBaud);
  return fd;
}

// Reads until the port has been silent for kDrainSilence, then closes it and opens it again
// after kReopenPause, as SerialPort::ResetBuff does.
Error drain_and_reopen(UniqueFd& fd, const std::string& path) {
  uint8_t scratch[1024];
  while (wait_readable(fd.get(), Clock::now() + kDrainSilence)) {
    if (::read(fd.get(), scratch, sizeof scratch) <= 0) break;
  }
  fd.reset(-1);
  std::this_thread::sleep_for(kReopenPause);
  fd = open_port(path);
  if (fd.get() < 0) return Error("reopen " + path + ": " + errno_text(errno));
  return Error();
}

bool write_all(int fd, const Bytes& b) { return fwu::write_all(fd, ByteView(b)).ok(); }

bool read_exactly(int fd, size_t want) {
  uint8_t buf[64];
  for (size_t got = 0; got < want;) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// One pass: the probe, then the exchange's frames (their answers checked by the responder's
// side only: the host reads as many bytes as it waits for).
Error pass(const std::string& path, const std::vector<Frame>& frames) {
  UniqueFd fd = open_port(path);
  if (fd.get() < 0) return Error("open " + path + ": " + errno_text(errno));
  const Bytes wake = {0x0A};
  for (int k = 0; k < 2; ++k) {
    if (Error e = drain_and_reopen(fd, path); !e.ok()) return e;
    if (!write_all(fd.get(), wake)) return Error("cannot wake " + path);
  }
  if (!read_exactly(fd.get(), kPromptLength)) return Error("no prompt on " + path);
  for (const Frame& f : frames) {
    for (const Bytes& w : f.writes) {
      if (!write_all(fd.get(), w)) return Error("write failed on " + path);
    }
    if (!read_exactly(fd.get(), f.answer.size())) return Error("no answer on " + path);
  }
  return Error();
}

// A host that gave up sends more than any frame holds, none of it expected, so that its unit,
// blocked in a read, ends too.
void end_unit(const std::string& path) {
  const UniqueFd fd = open_port(path);
  if (fd.get() >= 0) (void)write_all(fd.get(), Bytes(1024, 0xFF));
}

}  // namespace

Error floor_run(const FirmWare& fw, int units, double restart_delay, double& seconds) {
  const auto n = static_cast<size_t>(units);
  const std::vector<Frame> exchanges[] = {exchange_frames(fw, Exchange::kMainApp),
                                          exchange_frames(fw, Exchange::kUpdater)};
  UnitBoard board("", n);
  std::vector<std::unique_ptr<UnitResponder>> responders;
  for (size_t i = 0; i < n; ++i) {
    responders.push_back(std::make_unique<UnitResponder>(
        i, fw, std::chrono::milliseconds(static_cast<long>(restart_delay * 1000)), board));
  }
  std::vector<Clock::time_point> began(n), ended(n);
  std::vector<std::string> problems(n);
  std::latch ready(units);
  std::vector<std::thread> hosts;
  for (size_t i = 0; i < n; ++i) {
    hosts.emplace_back([&, i] {
      std::string path = board.take(i, 1, kListedLimit);
      ready.arrive_and_wait();
      began[i] = Clock::now();
      for (const std::vector<Frame>& frames : exchanges) {
        if (path.empty()) {
          problems[i] = "unit " + std::to_string(i + 1) + " was not listed";
          break;
        }
        if (Error e = pass(path, frames); !e.ok()) {
          problems[i] = e.text();
          end_unit(path);
          break;
        }
        std::this_thread::sleep_for(kPassPause);
        if (&frames == &exchanges[0]) path = board.take(i, 2, kListedLimit);
      }
      ended[i] = Clock::now();
    });
  }
  for (std::thread& t : hosts) t.join();
  for (size_t i = 0; i < n; ++i) {
    if (std::string p = responders[i]->finish(); !p.empty() && problems[i].empty()) {
      problems[i] = "unit " + std::to_string(i + 1) + ": " + p;
    }
  }
  for (const std::string& p : problems) {
    if (!p.empty()) return Error(p);
  }
  seconds = std::chrono::duration<double>(*std::max_element(ended.begin(), ended.end()) -
                                          *std::min_element(began.begin(), began.end()))
                .count();
  return Error();
}

}  // namespace fwu::bench
