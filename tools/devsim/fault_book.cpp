/*
 * Matches answers against the configured faults and keeps the report of the first one noted. The
 * device thread owns the counters; the mutex guards the byte totals and the report.
 */
#include "tools/devsim/fault_book.h"

namespace fwu::devsim {

int FaultBook::count(Point p, std::optional<Section> s) {
  // A new map entry starts at 0, so the first answer gets number 1.
  return ++counts_[{p, s ? static_cast<int>(*s) : -1}];
}

const Fault* FaultBook::find(Point p, std::optional<Section> s, int nth) const {
  for (const Fault& f : faults_) {
    if (f.point == p && (!f.section || f.section == s) && (f.nth == 0 || f.nth == nth)) return &f;
  }
  return nullptr;
}

void FaultBook::fired(const Fault& f) {
  std::lock_guard<std::mutex> hold(mu_);
  if (report_.fired) return;
  report_.fired = true;
  report_.fault = describe(f);
  // Later totals are measured from here.
  mark_ = received_;
}

void FaultBook::received(size_t n) {
  std::lock_guard<std::mutex> hold(mu_);
  received_ += n;
  if (report_.fired) report_.bytes_after = received_ - mark_;
}

FaultReport FaultBook::report() const {
  std::lock_guard<std::mutex> hold(mu_);
  return report_;
}

void FaultBook::reset() {
  counts_.clear();
  std::lock_guard<std::mutex> hold(mu_);
  received_ = mark_ = 0;
  report_ = FaultReport();
}

}  // namespace fwu::devsim
