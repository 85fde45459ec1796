/*
 * Answers from memory which serial numbers were updated with one image, starting from the report
 * and its rotated files. build reads the files oldest first, and read_file hands each matching
 * record to add_locked, the path that add also takes for a live update. A later update thus
 * replaces an earlier one's time and place, while a serial seen at a second place stays shared for
 * good. One mutex covers the maps; read_file holds it for a whole file, so look-ups wait
 * meanwhile.
 */
#include "station/updated_index.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

#include "base/files.h"

#ifdef FWU_HAVE_ZLIB
#include <zlib.h>
#endif

namespace fwu {
namespace {

// The fields of a record that the index needs, read without building the record's tree (a
// report of a million lines is read at start-up).
struct RecordFields : nlohmann::json_sax<nlohmann::json> {
  std::string time, station, location, serial, result, md5;

  // The parser gives a key before its value, so the name is kept here for the string() call that
  // follows.
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool string(string_t& value) override {
    // Depth 1 is the record's own object: a "serial" nested deeper is not the unit's and is passed
    // over.
    if (depth_ == 1) {
      std::string* field = key_ == "time"       ? &time
                           : key_ == "station"  ? &station
                           : key_ == "location" ? &location
                           : key_ == "serial"   ? &serial
                           : key_ == "result"   ? &result
                                                : nullptr;
      if (field) *field = value;
    } else if (depth_ == 2 && in_image_ && key_ == "md5") {
      md5 = value;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    in_image_ = depth_ == 1 && key_ == "image";
    ++depth_;
    return true;
  }
  bool end_object() override {
    // Back at the record's level the image is over. Without the reset, strings of a later array
    // named "md5" would pass for the image's.
    if (--depth_ == 1) in_image_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // False makes sax_parse fail, and read_file then names the line as unreadable.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::string key_;
  int depth_ = 0;
  bool in_image_ = false;
};

// Calls `line` with each line of `file`, a compressed one (gzip) read as it is written; false
// when the file cannot be read (or, in a build without zlib, is compressed).
bool each_line(const std::string& file, const std::function<void(std::string_view)>& line) {
  std::string pending;
  // Lines may straddle two reads: "ab\nc" then "d\n" gives "ab" and then "cd". The view handed to
  // `line` points into `pending`, so it is good only during that call.
  const auto take = [&](const char* data, size_t size) {
    pending.append(data, size);
    size_t at = 0;
    for (size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
      line(std::string_view(pending).substr(at, end - at));
    }
    pending.erase(0, at);
  };
  std::vector<char> buffer(1 << 16);
#ifdef FWU_HAVE_ZLIB
  // gzread passes a file that is not compressed through as it is.
  gzFile in = gzopen(file.c_str(), "rb");
  if (!in) return false;
  int n;
  while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    take(buffer.data(), static_cast<size_t>(n));
  }
  // gzread returns 0 at the end of the file and a negative number on an error.
  const bool ok = n == 0;
  gzclose(in);
#else
  if (file.ends_with(".gz")) return false;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return false;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) take(buffer.data(), n);
  const bool ok = !std::ferror(in);
  std::fclose(in);
#endif
  // A last line without its newline still counts as a line.
  if (!pending.empty()) line(pending);
  return ok;
}

}  // namespace

// `named` runs on across the files, so the limit is for the whole report: with 15 bad lines, 10
// are named and the closing line says 5 more. A file that cannot be read is named regardless of
// the limit.
void UpdatedIndex::build(const std::string& report, std::vector<std::string>& problems) {
  const std::vector<std::string> files = rotated_files(report);
  std::vector<std::string> oldest_first(files.rbegin(), files.rend());
  oldest_first.push_back(report);
  size_t named = 0;
  for (const std::string& file : oldest_first) read_file(file, problems, named);
  if (named > kNamedProblems) {
    problems.push_back(std::to_string(named - kNamedProblems) +
                       " more lines of the report could not be read: skipped");
  }
}

void UpdatedIndex::read_file(const std::string& file, std::vector<std::string>& problems,
                             size_t& named) {
  // These match only text with no space after the colon, so they have to follow the way the report
  // writes its records.
  const std::string result = "\"result\":\"updated\"";
  const std::string md5 = "\"md5\":\"" + md5_ + "\"";
  const auto bad = [&](const std::string& what) {
    if (++named <= kNamedProblems) problems.push_back(what);
  };
  size_t number = 0;
  // Held across the file, which is why the callback uses add_locked: add would lock the same mutex
  // again.
  std::lock_guard lock(mutex_);
  const bool read = each_line(file, [&](std::string_view text) {
    ++number;
    if (text.empty()) return;
    // Only the lines that can be an update with this image are parsed whole; the others are
    // only checked, which costs a third as much.
    if (text.find(result) == std::string_view::npos || text.find(md5) == std::string_view::npos) {
      if (!nlohmann::json::accept(text)) {
        bad("report " + file + " line " + std::to_string(number) + " cannot be read: skipped");
      }
      return;
    }
    RecordFields f;
    // The first character is checked because an array at the top would put its strings at depth 1,
    // where the record's fields are looked for.
    if (text.front() != '{' || !nlohmann::json::sax_parse(text, &f)) {
      bad("report " + file + " line " + std::to_string(number) + " cannot be read: skipped");
      return;
    }
    // The text search can also hit a nested object, so the parsed fields decide.
    if (f.result != "updated" || f.md5 != md5_) return;
    add_locked(f.serial, {std::move(f.time), std::move(f.station), std::move(f.location)});
  });
  if (!read) problems.push_back("report " + file + " cannot be read: its records are not known");
}

// `last` may be null, and it is written only when the answer is kUpdated.
UpdatedIndex::Answer UpdatedIndex::look_up(const std::string& serial, Update* last) const {
  if (serial.empty()) return Answer::kNotUpdated;
  std::lock_guard lock(mutex_);
  const auto it = serials_.find(serial);
  if (it == serials_.end()) return Answer::kNotUpdated;
  const Entry& e = it->second;
  if (e.shared) return Answer::kShared;
  if (last) {
    // at() relies on add_locked keeping a long_times_ entry for exactly those serials whose
    // long_time is set.
    last->time = e.long_time ? long_times_.at(serial) : std::string(e.time.data(), e.time.size());
    std::tie(last->station, last->location) = places_[e.place];
  }
  return Answer::kUpdated;
}

void UpdatedIndex::add(const std::string& serial, const Update& update) {
  std::lock_guard lock(mutex_);
  add_locked(serial, update);
}

// A new pair's number is the size of places_ before it is appended, so it is also its index there:
// the first pair gets 0, the next 1.
uint32_t UpdatedIndex::place_of(const Update& update) {
  auto [it, is_new] = place_ids_.try_emplace({update.station, update.location},
                                             static_cast<uint32_t>(places_.size()));
  if (is_new) places_.push_back(it->first);
  return it->second;
}

// The caller holds the mutex.
void UpdatedIndex::add_locked(const std::string& serial, const Update& update) {
  if (serial.empty()) return;
  const uint32_t place = place_of(update);
  // is_new matters below: a fresh entry has place 0, so a first update at place 3 would otherwise
  // look like a move and mark the serial shared.
  auto [it, is_new] = serials_.try_emplace(serial);
  Entry& e = it->second;
  // Updated at two places: a batch that shares one serial number, whose units cannot be told
  // apart by it.
  if (!is_new && e.place != place) e.shared = true;
  e.place = place;
  // Only a time of exactly 25 characters fits the inline array; a shorter one such as "t2" goes to
  // long_times_ as well.
  e.long_time = update.time.size() != kTimeSize;
  if (e.long_time) {
    long_times_[serial] = update.time;
  } else {
    std::copy(update.time.begin(), update.time.end(), e.time.begin());
    // Drops the text that an earlier update of another length may have left.
    long_times_.erase(serial);
  }
}

// Shared serials are counted too.
size_t UpdatedIndex::size() const {
  std::lock_guard lock(mutex_);
  return serials_.size();
}

}  // namespace fwu
