#include <string>
#include <utility>

#include "base/local_time.h"
#include "protocol/progress.h"
#include "station/console/line_writer.h"
#include "station/console/pending_lines.h"
#include "station/console/view.h"
#include "station/console/view_text.h"

namespace fwu {
namespace {

std::string shown(const std::string& text) { return text.empty() ? "-" : shown_text(text); }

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
    case UnitStep::Kind::kSkipped:
      return {"skipped: " + shown_text(step.text)};
  }
  return {};
}

// Plain lines, each stamped with the time it was handed over (not the time it went out, which
// a stalled reader may hold back), written by a thread per output.
class LineView : public StationView {
 public:
  LineView(int fd, int err_fd, WallClock clock, const ConsoleOptions& options)
      : clock_(std::move(clock)),
        finish_deadline_(options.finish_deadline),
        out_(fd, options.pending_bytes, dropped(clock_, "standard output", options.reported)),
        err_(err_fd, options.pending_bytes, dropped(clock_, "standard error", options.reported)) {}

  void note(std::string_view line) override { write(out_, line); }
  void unit_started(const DeviceRow&) override {}
  void unit_changed(const DeviceRow&) override {}
  // A line each, as the updater prints them one by one.
  void unit_step(std::string_view location, const UnitStep& step) override {
    const std::string prefix = "[" + shown(std::string(location)) + "] ";
    for (const std::string& line : step_lines(step)) write(out_, prefix + line);
  }
  // The quota's count after each unit that moves it, as the live view's status line shows it.
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    if (tally.quota && row.result == UnitResult::kUpdated) {
      write(out_, "firmware_station: " + quota_text(*tally.quota));
    }
  }
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    write(out_, summary_table(listed, tally));
    const auto deadline = std::chrono::steady_clock::now() + finish_deadline_;
    out_.flush(deadline);
    err_.flush(deadline);
  }
  void error(std::string_view line) override { write(err_, line); }

 private:
  static std::function<std::string(size_t)> dropped(WallClock clock, std::string what,
                                                    bool reported) {
    return [clock = std::move(clock), what = std::move(what), reported](size_t n) {
      return iso_local_time(clock()) + " " + dropped_lines_text(n, what, reported);
    };
  }

  // Each line of `text` (its last line feed optional), stamped.
  void write(LineWriter& to, std::string_view text) {
    const std::string stamp = iso_local_time(clock_()) + " ";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    for (;;) {
      const size_t end = text.find('\n');
      to.add(stamp + std::string(text.substr(0, end)));
      if (end == std::string_view::npos) return;
      text.remove_prefix(end + 1);
    }
  }

  WallClock clock_;
  std::chrono::milliseconds finish_deadline_;
  LineWriter out_, err_;
};

}  // namespace

std::unique_ptr<StationView> make_line_view(int fd, int err_fd, WallClock clock,
                                            const ConsoleOptions& options) {
  return std::make_unique<LineView>(fd, err_fd, std::move(clock), options);
}

}  // namespace fwu
