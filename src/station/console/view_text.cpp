#include "station/console/view_text.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/console.h"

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
  std::string line = "working " + std::to_string(working) + "  updated " +
                     std::to_string(tally.updated) + "  failed " + std::to_string(tally.failed);
  if (tally.skipped > 0) line += "  skipped " + std::to_string(tally.skipped);
  line += "  " + per_hour + " units/h  " + clock;
  if (tally.quota) line += "  " + quota_text(*tally.quota);
  return line;
}

}  // namespace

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
  text += devices_text(tally.updated + tally.failed + tally.skipped) + ": " +
          std::to_string(tally.updated) + " updated, " + std::to_string(tally.failed) + " failed";
  text += tally.skipped > 0 ? ", " + std::to_string(tally.skipped) + " skipped\n" : "\n";
  if (tally.quota) text += quota_text(*tally.quota) + "\n";
  if (tally.lost == 1) text += "1 record of the report was lost: see standard error\n";
  if (tally.lost > 1) {
    text += std::to_string(tally.lost) + " records of the report were lost: see standard error\n";
  }
  return text;
}

}  // namespace fwu
