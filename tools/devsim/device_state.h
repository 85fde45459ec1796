#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "tools/devsim/model.h"
#include "tools/devsim/programs.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {

/// Where the unit at a device's place stands and what it received, with the earlier units in
/// brief and the problems met. The device thread alone changes it; the snapshots are taken from
/// any thread.
class DeviceState {
 public:
  /// What becomes of the host's raw bytes: kept (connections()), kept while their connection is
  /// open (for its record at its end), or only counted (connection_sizes()).
  enum class Raw { kKept, kUntilEnd, kCounted };
  /// The first unit, in `start` and with `serial` (empty: unknown).
  DeviceState(Program start, std::string serial, Raw raw)
      : raw_(raw), program_(start), serial_(std::move(serial)) {}

  /// A new connection's raw record begins, empty (connections(), oldest first).
  void begin_connection();
  /// The connection is listed at `path` (path()).
  void serving(std::string path);
  /// The connection ended: no longer listed. Returns its number (from 1) and, with `copy`, its
  /// bytes in `raw` (empty when they were only counted).
  size_t end_connection(bool copy, Bytes& raw);
  /// `bytes` arrived from the host on the current connection.
  void received(ByteView bytes);
  /// `n` bytes fitted no step of the program and were dropped.
  void add_ignored(size_t n);
  /// The program's change to the record of the section being taken.
  void apply(SectionChange& c);
  /// The switch frame came: done, and finished too once every section is here.
  void switched();
  /// A restart into `next` began.
  void restarting(Program next);
  /// The last unit closed its port for good.
  void vanished_for_good();
  /// The unit there now is kept in brief; the next one, with `serial`, starts afresh in `start`.
  void next_unit(std::string serial, Program start);
  void add_problem(std::string text);

  // Snapshots, as the device's accessors of the same names give them.
  std::string path() const;
  Program program() const;
  SectionRecord section(Section s) const;
  std::vector<Bytes> connections() const;
  std::vector<size_t> connection_sizes() const;
  int restarts() const;
  bool done() const;
  bool finished() const;
  bool vanished() const;
  /// Whether the `units`-th unit is there and finished or vanished for good.
  bool through(int units) const;
  int unit() const;
  std::string serial() const;
  std::vector<UnitRecord> earlier_units() const;
  std::vector<std::string> problems() const;
  size_t ignored() const;

 private:
  // A member, copied under the lock.
  template <class T>
  T locked(const T& member) const {
    std::lock_guard<std::mutex> hold(mu_);
    return member;
  }

  const Raw raw_;
  mutable std::mutex mu_;
  std::string path_;
  Program program_;
  std::array<SectionRecord, kSectionCount> sections_;
  std::vector<Bytes> connections_;  // empty records where the bytes were not kept
  std::vector<size_t> connection_sizes_;
  int restarts_ = 0;
  bool done_ = false;
  bool finished_ = false;
  bool vanished_ = false;
  int unit_ = 1;
  std::string serial_;
  std::vector<UnitRecord> earlier_;
  std::vector<std::string> problems_;
  size_t ignored_ = 0;
};

}  // namespace fwu::devsim
