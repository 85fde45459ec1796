#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "tools/devsim/model.h"

namespace fwu::devsim {

/// The record files of one device's place: per unit, the host's bytes of each connection
/// (conn-N.raw) and each section received (KEY.data, and KEY.tag once complete). A later unit's
/// go into the sub-folder "unit-K". A file that cannot be written is told to `problem`.
class Recorder {
 public:
  /// `dir` empty: nothing is written.
  Recorder(std::string dir, std::function<void(const std::string&)> problem)
      : dir_(std::move(dir)), unit_dir_(dir_), problem_(std::move(problem)) {}

  /// Whether records are written at all: where not, the device need not copy them out.
  bool writes() const { return !dir_.empty(); }
  /// From now on, records go to unit `unit`'s sub-folder, made here.
  void next_unit(int unit);
  /// The `number`-th connection's bytes (from 1).
  void write_connection(size_t number, ByteView raw);
  /// What arrived of `s`; nothing before its start was acknowledged.
  void write_section(Section s, const SectionRecord& rec);

 private:
  void write(const std::string& name, ByteView bytes);

  const std::string dir_;
  std::string unit_dir_;
  const std::function<void(const std::string&)> problem_;
};

/// `rec` in brief, for an earlier unit's record.
SectionBrief brief_of(const SectionRecord& rec);

}  // namespace fwu::devsim
