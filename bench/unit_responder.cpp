#include "bench/unit_responder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "serial_link/pty.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This file's own reading of the two programs' prompts, as stop_and_wait.cpp reads the frames.
const Bytes kPrompts[2] = {bytes_of("\r\ncmd :>"), bytes_of("\r\nupd :>")};
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kBlockMarker = 0x1D;
constexpr size_t kFullBlock = 512;
// devsim answers a short block once no more of its 1 to 3 trailing bytes can come: at once after
// 3 of them, else after 20 ms of silence. One unit's wall time is then the same against both.
constexpr auto kTailWait = 20ms;
// While the host has the slave closed (a drain's reopen), the master reads EIO at once.
constexpr auto kAwayNap = 1ms;
constexpr auto kIdleLimit = 20s;

bool short_block(const Frame& f) {
  if (f.writes.size() != 1 || f.writes[0].empty() || f.writes[0][0] != kBlockMarker) return false;
  const size_t data = f.writes[0].size() - 2;
  return data < kFullBlock && data % 4 != 3;
}

bool write_all(int fd, const Bytes& b) { return fwu::write_all(fd, ByteView(b)).ok(); }

}  // namespace

UnitBoard::UnitBoard(std::string file, size_t units)
    : file_(std::move(file)), paths_(units), listings_(units, 0) {}

void UnitBoard::set(size_t unit, const std::string& path) {
  std::lock_guard<std::mutex> hold(mu_);
  paths_.at(unit) = path;
  if (!path.empty()) ++listings_[unit];
  if (!file_.empty()) {
    // Renamed into place, unsynced: a minimal unit does not wait for the disk.
    std::string text;
    char line[512];
    for (size_t k = 0; k < paths_.size(); ++k) {
      if (paths_[k].empty()) continue;
      std::snprintf(line, sizeof line, "%s\t0483\t5740\t1-%zu\tMINIMAL%04zu\n", paths_[k].c_str(),
                    k + 1, k + 1);
      text += line;
    }
    const std::string temp = file_ + ".new";
    std::ofstream(temp, std::ios::trunc) << text;
    std::rename(temp.c_str(), file_.c_str());
  }
  changed_.notify_all();
}

std::string UnitBoard::take(size_t unit, int nth, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  const bool listed = changed_.wait_for(
      hold, limit, [&] { return !paths_.at(unit).empty() && listings_.at(unit) >= nth; });
  return listed ? paths_.at(unit) : std::string();
}

UnitResponder::UnitResponder(size_t unit, const FirmWare& fw,
                             std::chrono::milliseconds restart_delay, UnitBoard& board)
    : unit_(unit),
      exchanges_{exchange_frames(fw, Exchange::kMainApp), exchange_frames(fw, Exchange::kUpdater)},
      restart_delay_(restart_delay),
      board_(board),
      thread_(&UnitResponder::run, this) {}

UnitResponder::~UnitResponder() {
  if (thread_.joinable()) thread_.join();
}

std::string UnitResponder::finish() {
  if (thread_.joinable()) thread_.join();
  return problem_;
}

void UnitResponder::run() {
  for (int program = 0; program < 2 && problem_.empty(); ++program) {
    if (program == 1) std::this_thread::sleep_for(restart_delay_);
    UniqueFd master;
    std::string path;
    if (Error e = open_pty(master, path); !e.ok()) {
      problem_ = e.text();
      break;
    }
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) & ~O_NONBLOCK);
    // Held open here too, so that the master's reads block while the host has the port closed
    // (a drain's reopen) instead of failing at once: no naps, no look at the host.
    const UniqueFd held(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    board_.set(unit_, path);
    problem_ = serve(master.get(), exchanges_[program], kPrompts[program]);
    // Unlisted before the close: the path may go to another unit's new pty at once.
    board_.set(unit_, "");
  }
}

std::string UnitResponder::serve(int master, const std::vector<Frame>& frames,
                                 const Bytes& prompt) {
  Bytes in;
  bool probing = true;
  auto idle_since = Clock::now();
  for (size_t k = 0; k < frames.size();) {
    while (probing && !in.empty() && in.front() == kLineFeed) {
      in.erase(in.begin());
      if (!write_all(master, prompt)) return "cannot answer a probe";
    }
    if (!in.empty()) probing = false;
    Bytes expected;
    for (const Bytes& w : frames[k].writes) expected.insert(expected.end(), w.begin(), w.end());
    if (!probing && in.size() >= expected.size()) {
      if (!std::equal(expected.begin(), expected.end(), in.begin())) {
        return "frame " + std::to_string(k) + " differs from the expected bytes";
      }
      in.erase(in.begin(), in.begin() + static_cast<long>(expected.size()));
      if (short_block(frames[k])) std::this_thread::sleep_for(kTailWait);
      if (!frames[k].answer.empty() && !write_all(master, frames[k].answer)) {
        return "cannot answer frame " + std::to_string(k);
      }
      ++k;
      continue;
    }
    uint8_t buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      in.insert(in.end(), buf, buf + n);
      idle_since = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::this_thread::sleep_for(kAwayNap);
    if (Clock::now() - idle_since > kIdleLimit) return "no input for frame " + std::to_string(k);
  }
  return "";
}

}  // namespace fwu::bench
