#include "station/view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/console.h"
#include "base/stop.h"

namespace fwu {
namespace {

// Columns padded to their widest cell; the last one is not padded.
std::string format_table(const std::vector<std::vector<std::string>>& cells) {
  std::vector<size_t> width;
  for (const auto& line : cells) {
    width.resize(std::max(width.size(), line.size()));
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::string text;
  for (const auto& line : cells) {
    std::string row;
    for (size_t i = 0; i < line.size(); ++i) {
      row += line[i];
      if (i + 1 < line.size()) row += std::string(width[i] - line[i].size() + 2, ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    text += row + '\n';
  }
  return text;
}

std::string shown(const std::string& text) { return text.empty() ? "-" : shown_text(text); }

// What a working device is doing, for the RESULT column.
std::string working_text(const DeviceRow& r) {
  if (!r.missing_since) return "working";
  const auto away = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - *r.missing_since);
  return "waiting for the unit to come back, " + std::to_string(away.count()) + " s";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

class LineView : public StationView {
 public:
  explicit LineView(int fd) : fd_(fd) {}
  void note(std::string_view line) override { write(std::string(line) + '\n'); }
  void event(std::string_view location, std::string_view line) override {
    write("[" + shown(std::string(location)) + "] " + std::string(line) + '\n');
  }
  void row(size_t, const DeviceRow&) override {}
  void finish(const std::vector<DeviceRow>& rows) override { write("\n" + summary_table(rows)); }

 private:
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    (void)write_fully(fd_, text);
  }
  int fd_;
  std::mutex mutex_;
};

class TableView : public StationView {
 public:
  explicit TableView(int fd) : fd_(fd), painter_([this](StopToken stop) { paint(stop); }) {}
  ~TableView() override { painter_.request_stop(); }

  void note(std::string_view line) override {
    std::lock_guard lock(mutex_);
    notes_.emplace_back(line);
    dirty_ = true;
  }
  void event(std::string_view, std::string_view) override {}
  void row(size_t index, const DeviceRow& row) override {
    std::lock_guard lock(mutex_);
    if (rows_.size() <= index) rows_.resize(index + 1);
    rows_[index] = row;
    dirty_ = true;
  }
  void finish(const std::vector<DeviceRow>& rows) override {
    painter_.request_stop();
    painter_.join();
    std::lock_guard lock(mutex_);
    rows_ = rows;
    redraw_locked();
    (void)write_fully(fd_, "\n" + summary_table(rows));
  }

 private:
  static constexpr auto kFrame = std::chrono::milliseconds(100);  // ten redraws a second at most

  void paint(const StopToken& stop) {
    do {
      std::lock_guard lock(mutex_);
      if (dirty_) redraw_locked();
    } while (!stop.sleep_for(kFrame));
  }

  // Notes go above the table, once each; the table is drawn again in place: up to its first
  // line, clear to the end of the screen, draw.
  void redraw_locked() {
    std::string text = drawn_lines_ > 0 ? "\x1b[" + std::to_string(drawn_lines_) + "F" : "";
    text += "\x1b[J";
    for (const std::string& n : notes_) text += n + '\n';
    notes_.clear();
    const std::string table = live_table(rows_);
    text += table;
    drawn_lines_ = static_cast<int>(std::count(table.begin(), table.end(), '\n'));
    (void)write_fully(fd_, text);
    dirty_ = false;
  }

  int fd_;
  std::mutex mutex_;
  std::vector<DeviceRow> rows_;
  std::vector<std::string> notes_;
  int drawn_lines_ = 0;
  bool dirty_ = true;
  StopThread painter_;
};

}  // namespace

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

std::unique_ptr<StationView> make_line_view(int fd) { return std::make_unique<LineView>(fd); }
std::unique_ptr<StationView> make_table_view(int fd) { return std::make_unique<TableView>(fd); }

std::string live_table(const std::vector<DeviceRow>& rows) {
  std::vector<std::vector<std::string>> cells = {
      {"LOCATION", "SERIAL", "MODE", "SECTION", "PERCENT", "RESULT"}};
  for (const DeviceRow& r : rows) {
    cells.push_back({shown(r.location), shown(r.serial), shown(r.mode), shown(r.section),
                     r.section.empty() ? "-" : std::to_string(r.percent) + "%",
                     r.result.empty() ? working_text(r) : r.result});
  }
  return format_table(cells);
}

std::string summary_table(const std::vector<DeviceRow>& rows) {
  std::vector<std::vector<std::string>> cells = {
      {"LOCATION", "SERIAL", "RESULT", "SECONDS", "ERROR"}};
  size_t updated = 0;
  for (const DeviceRow& r : rows) {
    if (r.result == "updated") ++updated;
    cells.push_back({shown(r.location), shown(r.serial), r.result, seconds_text(r.seconds),
                     r.error.empty() ? "-" : shown_text(r.error)});
  }
  return format_table(cells) + std::to_string(rows.size()) +
         " devices: " + std::to_string(updated) + " updated, " +
         std::to_string(rows.size() - updated) + " failed\n";
}

}  // namespace fwu
