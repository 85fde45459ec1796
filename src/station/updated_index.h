#pragma once

#include <cstddef>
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

  struct Entry {
    Update last;
    bool shared = false;
  };
  const std::string md5_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> serials_;
};

}  // namespace fwu
