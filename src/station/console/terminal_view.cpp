#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/descriptors.h"
#include "base/unique_fd.h"
#include "station/console/pending_lines.h"
#include "station/console/view.h"
#include "station/console/view_text.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

// The painter sleeps in poll() on this pipe, so that a resize wakes it at once and the live
// part is drawn again for the new size.
std::atomic<bool> resized{false};
std::atomic<int> resize_wake{-1};
extern "C" void note_resize(int) {
  const int saved = errno;
  resized = true;
  const int fd = resize_wake.load();
  if (fd >= 0) (void)!::write(fd, "", 1);
  errno = saved;
}

constexpr auto kFrame = std::chrono::milliseconds(100);  // ten redraws a second at most
constexpr auto kTick = std::chrono::seconds(1);          // the clocks on the screen
// tmux passes a drag's sizes on at most every 250 ms, and rewraps its screen at each step.
constexpr auto kResizeSettle = std::chrono::milliseconds(400);
constexpr auto kFinishSettle = std::chrono::seconds(1);

// Between frames the cursor waits on the live part's first line, not below it: a terminal
// made shorter drops the lines below its cursor first (tmux does), so that no frame's line is
// pushed into the history, and a narrower one rewraps only what is drawn again next.
std::string park(size_t lines) { return lines > 0 ? "\x1b[" + std::to_string(lines) + "F" : ""; }

// Lines written over the last frame, each cleared whole before it is written: a terminal that
// rewraps (tmux) takes a row for as wide as the longest text it ever held, unless it was
// cleared from its first column, and would wrap a short row written over a long one. The
// screen is never cleared from its top left corner: some terminals keep a whole cleared
// screen in their history.
std::string over(const std::string& line) { return "\x1b[K" + line + "\n"; }

// From the start of a line, that line and all below it cleared, the cursor left where it was.
// Not by clearing to the end of the screen from its top left corner, which tmux takes for a
// clear screen and pushes the whole screen, live part and all, into the history.
std::string clear_below() {
  return "\x1b[K\x1b"
         "7\x1b[B\x1b[J\x1b"
         "8";
}

// What the terminal view knows, shared by the console's calls and the painter, which is the
// one thread that writes. Each write is made outside the lock: a terminal that stops reading
// holds the painter alone, while the calls go on changing the state; once it reads again, it
// gets the latest frame, not the ones it missed.
struct TerminalState {
  TerminalState(int out, int err, const ConsoleOptions& options)
      : fd(out),
        err_fd(err),
        finish_deadline(options.finish_deadline),
        log(options.pending_bytes, [reported = options.reported](size_t n) {
          return dropped_lines_text(n, "standard output", reported);
        }) {}
  const int fd;
  const int err_fd;
  const Clock::duration finish_deadline;
  UniqueFd wake_read, wake_write;
  std::mutex mutex;
  std::condition_variable changed;
  int width = 80;
  int height = 24;
  std::map<size_t, DeviceRow> working;
  PendingLines log;
  StationTally tally;
  bool dirty = true;
  bool settled = true;  // no resize waiting to settle
  // The summary, once finish() has handed it over; when it went out.
  std::optional<std::string> summary;
  Clock::time_point finish_asked;
  bool stopping = false;
  bool done = false;   // the painter has written its last and ended
  bool stuck = false;  // finish() ran out of time: nobody waits for the painter again

  void read_size() {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      width = size.ws_col;
      height = size.ws_row;
    }
  }

  void wake() const { (void)!::write(wake_write.get(), "", 1); }

  // Sleeps until `length` has passed, a resize, or a wake.
  void wait_for(Clock::duration length) const {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(length).count();
    pollfd p{wake_read.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0))) > 0) {
      char drained[64];
      while (::read(wake_read.get(), drained, sizeof drained) > 0) {
      }
    }
  }

  using Writes = std::vector<std::pair<int, std::string>>;

  // The log's new lines go above the live part, once each, and scroll into the terminal's
  // history; an error line goes to standard error once the live part is cleared, so that it
  // never lands inside it.
  std::string log_lines_locked(Writes& writes) {
    std::string text = "\r";
    for (PendingLines::Line& l : log.take()) {
      if (!l.error) {
        text += over(cut_to_width(l.text, width));
        continue;
      }
      writes.emplace_back(fd, text + clear_below());
      writes.emplace_back(err_fd, std::move(l.text) + "\n");
      text = "\r";
    }
    return text;
  }

  // The live part is drawn again in place, so that none of its frames goes into the history.
  void frame_locked(Writes& writes) {
    std::string text = log_lines_locked(writes);
    std::vector<DeviceRow> rows;
    rows.reserve(working.size());
    for (const auto& [id, r] : working) rows.push_back(r);
    const std::vector<std::string> lines =
        live_lines(std::move(rows), tally, Clock::now(), width, height);
    for (const std::string& l : lines) text += over(l);
    text += "\x1b[J" + park(lines.size());
    writes.emplace_back(fd, std::move(text));
    dirty = false;
  }

  // The blank line before the summary takes the live part's first line.
  void last_locked(Writes& writes) {
    if (!settled || resized.exchange(false)) read_size();
    std::string text = log_lines_locked(writes);
    writes.emplace_back(fd, text + over("") + "\x1b[J" + *summary);
  }

  // A terminal rewraps what is on it when it narrows, before the station hears of the new
  // size: a frame drawn for one size of a drag is wrapped by the next and pushed into the
  // history. So the live part is cleared at the first resize and nothing is written until the
  // size has held for kResizeSettle; then the lines that waited and the live part go out for
  // that size. (tmux rewraps at every step of a drag, yet tells of the size at most every
  // 250 ms.)
  void paint() {
    auto drawn_at = Clock::now() - kTick;
    auto resized_at = Clock::now();
    for (bool last = false; !last;) {
      Clock::duration wait = kFrame;
      Writes writes;
      {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (resized.exchange(false)) {
          if (settled) writes.emplace_back(fd, "\r" + clear_below());
          settled = false;
          resized_at = now;
        }
        if (!settled && now - resized_at >= kResizeSettle) {
          read_size();
          settled = true;
          dirty = true;
        }
        // The log lines and the summary are cut to the width: not to one of a drag's.
        if (summary && (settled || now - finish_asked >= kFinishSettle)) {
          last_locked(writes);
          last = true;
        } else if (stopping) {
          last = true;
        } else if (!settled) {
          wait = resized_at + kResizeSettle - now;
        } else if (dirty || !log.empty() || now - drawn_at >= kTick) {
          frame_locked(writes);
          drawn_at = now;
        }
      }
      for (const auto& [to, text] : writes) (void)write_fully(to, text);
      if (!last) wait_for(wait);
    }
    // No resize is to write to the pipe once it may be closed.
    int mine = wake_write.get();
    resize_wake.compare_exchange_strong(mine, -1);
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
};

class TerminalView : public StationView {
 public:
  TerminalView(int fd, int err_fd, const ConsoleOptions& options)
      : screen_(std::make_shared<TerminalState>(fd, err_fd, options)) {
    if (!make_pipe(screen_->wake_read, screen_->wake_write).ok()) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    for (int end : {screen_->wake_read.get(), screen_->wake_write.get()}) {
      ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    screen_->read_size();
    // The thread keeps the screen alive: it may outlive the view, held by a write that never
    // ends.
    painter_ = std::thread([s = screen_] { s->paint(); });
    resize_wake = screen_->wake_write.get();
    struct sigaction action {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
  }
  ~TerminalView() override {
    std::unique_lock lock(screen_->mutex);
    screen_->stopping = true;
    screen_->wake();
    const auto linger = screen_->stuck ? std::chrono::seconds(0) : std::chrono::seconds(1);
    const bool done = screen_->changed.wait_for(lock, linger, [this] { return screen_->done; });
    lock.unlock();
    if (done) {
      painter_.join();
    } else {
      // Its wake pipe stays open with the screen: the resize handler may still write to it.
      painter_.detach();
    }
  }

  void note(std::string_view line) override { log(std::string(line), false); }
  void error(std::string_view line) override { log(std::string(line), true); }
  void unit_started(const DeviceRow& row) override { unit_changed(row); }
  void unit_changed(const DeviceRow& row) override {
    std::lock_guard lock(screen_->mutex);
    screen_->working[row.id] = row;
    screen_->dirty = true;
  }
  void unit_step(std::string_view, const UnitStep&) override {}
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    std::lock_guard lock(screen_->mutex);
    screen_->working.erase(row.id);
    screen_->log.push(finished_line(row));
    screen_->tally = tally;
    screen_->dirty = true;
  }
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    std::unique_lock lock(screen_->mutex);
    screen_->working.clear();
    screen_->tally = tally;
    screen_->summary = summary_table(listed, tally);
    screen_->finish_asked = Clock::now();
    screen_->wake();
    const auto deadline = screen_->finish_asked + kFinishSettle + screen_->finish_deadline;
    if (!screen_->changed.wait_until(lock, deadline, [this] { return screen_->done; })) {
      screen_->stuck = true;
    }
  }

 private:
  void log(std::string line, bool error) {
    std::lock_guard lock(screen_->mutex);
    screen_->log.push(std::move(line), error);
  }

  std::shared_ptr<TerminalState> screen_;
  std::thread painter_;
};

}  // namespace

std::unique_ptr<StationView> make_terminal_view(int fd, int err_fd, const ConsoleOptions& options) {
  return std::make_unique<TerminalView>(fd, err_fd, options);
}

}  // namespace fwu
