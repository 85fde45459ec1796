#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/fault.h"

namespace fwu::devsim {

/// Where a fault that makes the host fail first fired, and what came after it.
struct FaultReport {
  bool fired = false;
  std::string fault{};     ///< as `describe` writes it
  size_t bytes_after = 0;  ///< host-to-device bytes that arrived after it (expected: 0)
};

/// One unit's faults at run time: which fault hits an answer, the answers counted at each point,
/// and the report of the first fault that stopped the host. count, find and reset are the device
/// thread's; the others are thread-safe.
class FaultBook {
 public:
  explicit FaultBook(std::vector<Fault> faults) : faults_(std::move(faults)) {}

  /// Counts one more answer at `p` (of `s`) and returns its number since the unit began (from 1).
  int count(Point p, std::optional<Section> s);
  /// The first fault that hits the `nth` answer at `p` of `s`; nullptr: none.
  const Fault* find(Point p, std::optional<Section> s, int nth) const;
  /// Notes that `f` fired and stops the host; only the first one is reported.
  void fired(const Fault& f);
  /// Notes `n` more bytes from the host, counted after the reported fault.
  void received(size_t n);
  FaultReport report() const;
  /// For the next unit: answers counted, bytes and report afresh.
  void reset();

 private:
  const std::vector<Fault> faults_;
  std::map<std::pair<Point, int>, int> counts_;

  mutable std::mutex mu_;
  size_t received_ = 0;
  size_t mark_ = 0;  // received_ when the reported fault fired
  FaultReport report_;
};

}  // namespace fwu::devsim
