#include "station/view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/console.h"
#include "base/descriptors.h"
#include "base/local_time.h"
#include "base/stop.h"
#include "base/unique_fd.h"
#include "protocol/progress.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;

// Columns padded to their widest cell; the last one is not padded.
std::vector<std::string> format_table(const std::vector<std::vector<std::string>>& cells) {
  std::vector<size_t> width;
  for (const auto& line : cells) {
    width.resize(std::max(width.size(), line.size()));
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::vector<std::string> lines;
  for (const auto& line : cells) {
    std::string row;
    for (size_t i = 0; i < line.size(); ++i) {
      row += line[i];
      if (i + 1 < line.size()) row += std::string(width[i] - line[i].size() + 2, ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    lines.push_back(std::move(row));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + '\n';
  return text;
}

std::string shown(const std::string& text) { return text.empty() ? "-" : shown_text(text); }

std::string mode_text(DeviceMode mode) {
  return mode == kMainApp ? "main app" : mode == kUpdater ? "updater" : "-";
}

// What a working device is doing, for the RESULT column.
std::string working_text(const DeviceRow& r, Clock::time_point now) {
  if (!r.missing_since) return "working";
  const auto away = std::chrono::duration_cast<std::chrono::seconds>(now - *r.missing_since);
  return "waiting for the unit to come back, " + std::to_string(away.count()) + " s";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::string status_line(size_t working, const StationTally& tally, Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - tally.started);
  const long long s = elapsed.count();
  // A rate from the first few units says little: none until a minute has passed.
  const std::string per_hour =
      s < 60 ? "-"
             : std::to_string(std::llround(static_cast<double>(tally.updated + tally.failed) *
                                           3600.0 / static_cast<double>(s)));
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return "working " + std::to_string(working) + "  updated " + std::to_string(tally.updated) +
         "  failed " + std::to_string(tally.failed) + "  " + per_hour + " units/h  " + clock;
}

// Each line of `text` (ending in a line feed) after `prefix`.
std::string prefixed(std::string_view text, const std::string& prefix) {
  std::string lines;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    lines += prefix;
    lines += text.substr(0, end + 1);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A step as the updater's console tells it (its dots aside), a line each without its line feed.
std::vector<std::string> step_lines(const UnitStep& step) {
  const auto line = [](std::string text) {
    text.pop_back();  // the line feed
    return std::vector<std::string>{std::move(text)};
  };
  switch (step.kind) {
    case UnitStep::Kind::kPortTried: {
      PortInfo port;
      port.path = step.port;
      return line(found_port_line(port));
    }
    case UnitStep::Kind::kPortFound:
      return line(port_found_line(step.port, step.mode));
    case UnitStep::Kind::kSectionStarted:
      return line(section_data_line(*step.section));
    case UnitStep::Kind::kTagSending:
      return line(section_tag_line(*step.section));
    case UnitStep::Kind::kGaveUp: {
      std::vector<std::string> lines;
      for (size_t at = 0;;) {
        const size_t end = step.text.find('\n', at);
        lines.push_back(step.text.substr(at, end - at));
        if (end == std::string::npos) return lines;
        at = end + 1;
      }
    }
    case UnitStep::Kind::kUpdated:
      return {"updated"};
    case UnitStep::Kind::kFailed:
      return {"failed: " + shown_text(step.text)};
  }
  return {};
}

class LineView : public StationView {
 public:
  LineView(int fd, int err_fd, WallClock clock)
      : fd_(fd), err_fd_(err_fd), clock_(std::move(clock)) {}
  void note(std::string_view line) override { write(fd_, std::string(line) + '\n'); }
  void unit_started(const DeviceRow&) override {}
  void unit_changed(const DeviceRow&) override {}
  // A line each, stamped as it goes out, as the updater prints them one by one.
  void unit_step(std::string_view location, const UnitStep& step) override {
    const std::string prefix = "[" + shown(std::string(location)) + "] ";
    for (const std::string& line : step_lines(step)) write(fd_, prefix + line + '\n');
  }
  void unit_finished(const DeviceRow&, const StationTally&) override {}
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    write(fd_, summary_table(listed, tally));
  }
  void error(std::string_view line) override { write(err_fd_, std::string(line) + '\n'); }

 private:
  void write(int fd, const std::string& text) {
    std::lock_guard lock(mutex_);
    (void)write_fully(fd, prefixed(text, iso_local_time(clock_()) + " "));
  }
  int fd_;
  int err_fd_;
  WallClock clock_;
  std::mutex mutex_;
};

// The terminal view's painter sleeps in poll() on this pipe, so that a resize wakes it at once
// and the live part is drawn again for the new size.
std::atomic<bool> resized{false};
std::atomic<int> resize_wake{-1};
extern "C" void note_resize(int) {
  const int saved = errno;
  resized = true;
  const int fd = resize_wake.load();
  if (fd >= 0) (void)!::write(fd, "", 1);
  errno = saved;
}

class TerminalView : public StationView {
 public:
  TerminalView(int fd, int err_fd) : fd_(fd), err_fd_(err_fd) {
    if (!make_pipe(wake_read_, wake_write_).ok()) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    for (int end : {wake_read_.get(), wake_write_.get()}) {
      ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    resize_wake = wake_write_.get();
    struct sigaction action {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    read_size();
    painter_.emplace([this](StopToken stop) { paint(stop); });
  }
  ~TerminalView() override {
    stop_painter();
    resize_wake = -1;
  }

  void note(std::string_view line) override {
    std::lock_guard lock(mutex_);
    log_.emplace_back(line);
    dirty_ = true;
  }
  void unit_started(const DeviceRow& row) override { unit_changed(row); }
  void unit_changed(const DeviceRow& row) override {
    std::lock_guard lock(mutex_);
    working_[row.id] = row;
    dirty_ = true;
  }
  void unit_step(std::string_view, const UnitStep&) override {}
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    std::lock_guard lock(mutex_);
    working_.erase(row.id);
    log_.push_back(finished_line(row));
    tally_ = tally;
    dirty_ = true;
  }
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    {
      // The log lines and the summary are cut to the width: not to one of a drag's.
      std::unique_lock lock(mutex_);
      settled_changed_.wait_for(lock, kFinishSettle, [this] { return settled_ && !resized; });
    }
    stop_painter();
    std::lock_guard lock(mutex_);
    if (!settled_ || resized.exchange(false)) read_size();
    working_.clear();
    tally_ = tally;
    finished_ = true;
    // The blank line before the summary takes the live part's first line.
    const std::string text = "\r" + log_lines_locked() + over("") + "\x1b[J";
    (void)write_fully(fd_, text + summary_table(listed, tally));
  }
  void error(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (!settled_) read_size();  // the live part is already cleared; no redraw until it settles
    if (!finished_) (void)write_fully(fd_, "\r" + log_lines_locked() + clear_below());
    (void)write_fully(err_fd_, std::string(line) + "\n");
    if (!finished_ && settled_) redraw_locked();
  }

 private:
  static constexpr auto kFrame = std::chrono::milliseconds(100);  // ten redraws a second at most
  static constexpr auto kTick = std::chrono::seconds(1);          // the clocks on the screen
  // tmux passes a drag's sizes on at most every 250 ms, and rewraps its screen at each step.
  static constexpr auto kResizeSettle = std::chrono::milliseconds(400);
  static constexpr auto kFinishSettle = std::chrono::seconds(1);

  void stop_painter() {
    if (!painter_) return;
    painter_->request_stop();
    (void)!::write(wake_write_.get(), "", 1);
    painter_.reset();  // joins it
  }

  void read_size() {
    winsize size{};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      width_ = size.ws_col;
      height_ = size.ws_row;
    }
  }

  // Sleeps until `length` has passed, a resize, or a stop.
  void wait_for(Clock::duration length) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(length).count();
    pollfd wake{wake_read_.get(), POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(std::max<long long>(ms, 0))) > 0) {
      char drained[64];
      while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
    }
  }

  // A terminal rewraps what is on it when it narrows, before the station hears of the new size:
  // a frame drawn for one size of a drag is wrapped by the next and pushed into the history. So
  // the live part is cleared at the first resize and nothing is written until the size has held
  // for kResizeSettle; then the log lines that waited and the live part go out for that size.
  // (tmux rewraps at every step of a drag, yet tells of the size at most every 250 ms.)
  void paint(const StopToken& stop) {
    auto drawn_at = Clock::now() - kTick;
    auto resized_at = Clock::now();
    while (!stop.stop_requested()) {
      Clock::duration wait = kFrame;
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (resized.exchange(false)) {
          if (settled_) (void)write_fully(fd_, "\r" + clear_below());
          settled_ = false;
          resized_at = now;
        }
        if (!settled_ && now - resized_at >= kResizeSettle) {
          read_size();
          settled_ = true;
          dirty_ = true;
          settled_changed_.notify_all();
        }
        if (!settled_) {
          wait = resized_at + kResizeSettle - now;
        } else if (dirty_ || now - drawn_at >= kTick) {
          redraw_locked();
          drawn_at = now;
        }
      }
      wait_for(wait);
    }
  }

  // Between frames the cursor waits on the live part's first line, not below it: a terminal
  // made shorter drops the lines below its cursor first (tmux does), so that no frame's line is
  // pushed into the history, and a narrower one rewraps only what is drawn again next.
  static std::string park(size_t lines) {
    return lines > 0 ? "\x1b[" + std::to_string(lines) + "F" : "";
  }

  // Lines written over the last frame, each cleared whole before it is written: a terminal that
  // rewraps (tmux) takes a row for as wide as the longest text it ever held, unless it was
  // cleared from its first column, and would wrap a short row written over a long one. The
  // screen is never cleared from its top left corner: some terminals keep a whole cleared
  // screen in their history.
  static std::string over(const std::string& line) { return "\x1b[K" + line + "\n"; }

  // From the start of a line, that line and all below it cleared, the cursor left where it was.
  // Not by clearing to the end of the screen from its top left corner, which tmux takes for a
  // clear screen and pushes the whole screen, live part and all, into the history.
  static std::string clear_below() {
    return "\x1b[K\x1b"
           "7\x1b[B\x1b[J\x1b"
           "8";
  }

  std::string log_lines_locked() {
    std::string text;
    for (const std::string& l : log_) text += over(cut_to_width(l, width_));
    log_.clear();
    return text;
  }

  // The log's new lines go above the live part, once each, and scroll into the terminal's
  // history; the live part is drawn again in place, so that none of its frames does.
  void redraw_locked() {
    std::string text = "\r" + log_lines_locked();
    std::vector<DeviceRow> working;
    working.reserve(working_.size());
    for (const auto& [id, r] : working_) working.push_back(r);
    const std::vector<std::string> lines =
        live_lines(std::move(working), tally_, Clock::now(), width_, height_);
    for (const std::string& l : lines) text += over(l);
    text += "\x1b[J" + park(lines.size());
    (void)write_fully(fd_, text);
    dirty_ = false;
  }

  int fd_;
  int err_fd_;
  UniqueFd wake_read_, wake_write_;
  int width_ = 80;
  int height_ = 24;
  std::mutex mutex_;
  std::map<size_t, DeviceRow> working_;
  std::vector<std::string> log_;
  StationTally tally_;
  bool dirty_ = true;
  bool settled_ = true;  // no resize waiting to settle
  std::condition_variable settled_changed_;
  bool finished_ = false;
  std::optional<StopThread> painter_;  // last: it uses the members above
};

class TeeView : public StationView {
 public:
  TeeView(std::unique_ptr<StationView> first, std::unique_ptr<StationView> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void note(std::string_view line) override {
    first_->note(line);
    second_->note(line);
  }
  void unit_started(const DeviceRow& row) override {
    first_->unit_started(row);
    second_->unit_started(row);
  }
  void unit_changed(const DeviceRow& row) override {
    first_->unit_changed(row);
    second_->unit_changed(row);
  }
  void unit_step(std::string_view location, const UnitStep& step) override {
    first_->unit_step(location, step);
    second_->unit_step(location, step);
  }
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    first_->unit_finished(row, tally);
    second_->unit_finished(row, tally);
  }
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    first_->finish(listed, tally);
    second_->finish(listed, tally);
  }
  void error(std::string_view line) override {
    first_->error(line);
    second_->error(line);
  }

 private:
  std::unique_ptr<StationView> first_, second_;
};

}  // namespace

std::string_view result_text(UnitResult result) {
  switch (result) {
    case UnitResult::kUpdated:
      return "updated";
    case UnitResult::kFailed:
      return "failed";
    case UnitResult::kInterrupted:
      return "interrupted";
    case UnitResult::kWorking:
      break;
  }
  return "";
}

std::string shown_text(const std::string& text) {
  const std::string p = printable(text);
  // printable() gives UTF-8: a character is a byte that does not continue a sequence.
  size_t chars = 0, cut = p.size();
  for (size_t i = 0; i < p.size(); ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
    if (chars == kShownLength - 3) cut = i;
    if (++chars > kShownLength) return p.substr(0, cut) + "...";
  }
  return p;
}

std::string cut_to_width(const std::string& line, int width) {
  // The last column stays free: a character there leaves some terminals waiting to wrap.
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars++ == room) return line.substr(0, i);
  }
  return line;
}

bool natural_less(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

bool smart_terminal(int fd, const char* term) {
  // As ninja's LinePrinter: without a TERM, nothing says that the terminal takes cursor control.
  return ::isatty(fd) == 1 && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

std::unique_ptr<StationView> make_line_view(int fd, int err_fd, WallClock clock) {
  return std::make_unique<LineView>(fd, err_fd, std::move(clock));
}
std::unique_ptr<StationView> make_terminal_view(int fd, int err_fd) {
  return std::make_unique<TerminalView>(fd, err_fd);
}
std::unique_ptr<StationView> make_tee_view(std::unique_ptr<StationView> first,
                                           std::unique_ptr<StationView> second) {
  return std::make_unique<TeeView>(std::move(first), std::move(second));
}

std::vector<std::string> live_lines(std::vector<DeviceRow> working, const StationTally& tally,
                                    Clock::time_point now, int width, int height) {
  const int room = height - 1;  // the cursor's line stays below the live part
  if (room < 1) return {};
  std::vector<std::string> lines = {status_line(working.size(), tally, now)};
  const size_t left = static_cast<size_t>(room - 1);
  if (!working.empty() && left > 0) {
    std::stable_sort(working.begin(), working.end(), [](const DeviceRow& x, const DeviceRow& y) {
      return natural_less(x.location, y.location);
    });
    // A header and the rows, or, when they do not all fit, as many as do and a line for the rest.
    const size_t shown_rows = working.size() + 1 <= left ? working.size()
                              : left >= 2                ? left - 2
                                                         : 0;
    if (shown_rows > 0) {
      std::vector<std::vector<std::string>> cells = {
          {"LOCATION", "SERIAL", "MODE", "SECTION", "PERCENT", "RESULT"}};
      for (size_t k = 0; k < shown_rows; ++k) {
        const DeviceRow& r = working[k];
        cells.push_back({shown(r.location), shown(r.serial), mode_text(r.mode),
                         r.section ? std::string(r.section->name) : "-",
                         r.section ? std::to_string(r.percent) + "%" : "-", working_text(r, now)});
      }
      for (std::string& l : format_table(cells)) lines.push_back(std::move(l));
    }
    if (shown_rows < working.size()) {
      lines.push_back("... and " + std::to_string(working.size() - shown_rows) +
                      " more units working, not shown");
    }
  }
  for (std::string& l : lines) l = cut_to_width(l, width);
  return lines;
}

std::string devices_text(size_t n) { return std::to_string(n) + (n == 1 ? " device" : " devices"); }

std::string finished_line(const DeviceRow& row) {
  std::string line = "[" + shown(row.location) + "] " + shown(row.serial) + " " +
                     std::string(result_text(row.result)) + " in " + seconds_text(row.seconds) +
                     " s";
  if (!row.error.empty()) line += ": " + shown_text(row.error);
  return line;
}

std::string summary_table(const std::vector<DeviceRow>& listed, const StationTally& tally) {
  std::vector<const DeviceRow*> rows;
  for (const DeviceRow& r : listed) rows.push_back(&r);
  // As the live part shows them; two units at one place in the order they were taken up.
  std::sort(rows.begin(), rows.end(), [](const DeviceRow* x, const DeviceRow* y) {
    if (natural_less(x->location, y->location)) return true;
    if (natural_less(y->location, x->location)) return false;
    return x->id < y->id;
  });
  std::string text;
  if (!rows.empty()) {
    std::vector<std::vector<std::string>> cells = {
        {"LOCATION", "SERIAL", "RESULT", "SECONDS", "ERROR"}};
    for (const DeviceRow* r : rows) {
      cells.push_back({shown(r->location), shown(r->serial), std::string(result_text(r->result)),
                       seconds_text(r->seconds), r->error.empty() ? "-" : shown_text(r->error)});
    }
    text = joined(format_table(cells));
  }
  text += devices_text(tally.updated + tally.failed) + ": " + std::to_string(tally.updated) +
          " updated, " + std::to_string(tally.failed) + " failed\n";
  if (tally.lost == 1) text += "1 record of the report was lost: see standard error\n";
  if (tally.lost > 1) {
    text += std::to_string(tally.lost) + " records of the report were lost: see standard error\n";
  }
  return text;
}

}  // namespace fwu
