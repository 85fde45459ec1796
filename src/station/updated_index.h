#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace fwu {

/// Which serial numbers a report shows updated with one image, and when and where last: the
/// look-up of --skip-updated, kept in memory and current as the station writes. Safe to call
/// from any thread.
class UpdatedIndex {
 public:
  /// Where and when a unit was updated, as its record says.
  struct Update {
    std::string time;  ///< the record's own, local ISO 8601 with its offset
    std::string station, location;
  };
  /// What the index says of a serial number.
  enum class Answer {
    kNotUpdated,  ///< no record updated it with the image (or no serial number at all)
    kUpdated,     ///< updated at one place: `last` says when and where
    kShared,      ///< updated at two places or more: units share it, none can be told apart
  };

  explicit UpdatedIndex(std::string md5) : md5_(std::move(md5)) {}

  /// Reads the records of `report` and of the files that rotation made of it, oldest first
  /// (REPORT.N.gz or REPORT.N down to REPORT.1, then REPORT). Each line that cannot be read is
  /// named in `problems` (with its file and line number) and skipped; past kNamedProblems they
  /// are counted instead.
  void build(const std::string& report, std::vector<std::string>& problems);
  /// Whether `serial` was updated with the image; `last` gets its last update when kUpdated.
  Answer look_up(const std::string& serial, Update* last) const;
  /// A unit with `serial` updated (with the image) at `update`.
  void add(const std::string& serial, const Update& update);
  /// How many serial numbers it holds.
  size_t size() const;

  static constexpr size_t kNamedProblems = 10;

 private:
  void add_locked(const std::string& serial, const Update& update);
  void read_file(const std::string& file, std::vector<std::string>& problems, size_t& named);

  // A shift of years may hold a million serial numbers: an entry keeps its time inline (as the
  // station writes it, 25 characters) and its place as a number.
  static constexpr size_t kTimeSize = 25;
  struct Entry {
    std::array<char, kTimeSize> time{};
    bool long_time = false;  // another writer's time, in long_times_
    bool shared = false;
    uint32_t place = 0;  // in places_
  };
  uint32_t place_of(const Update& update);

  const std::string md5_;
  mutable std::mutex mutex_;  // guards all below
  std::unordered_map<std::string, Entry> serials_;
  std::vector<std::pair<std::string, std::string>> places_;  // station and location
  std::map<std::pair<std::string, std::string>, uint32_t> place_ids_;
  std::unordered_map<std::string, std::string> long_times_;
};

}  // namespace fwu
