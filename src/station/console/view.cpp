/*
 * Fans each station event out to two owned views on the caller's own thread, and tests whether a
 * descriptor can take cursor control. The fan-out adds no lock, so thread safety rests on the two
 * views, and calls from different threads may reach them in different orders.
 */
#include "station/console/view.h"

#include <unistd.h>

namespace fwu {
namespace {

class TeeView : public StationView {
 public:
  TeeView(std::unique_ptr<StationView> first, std::unique_ptr<StationView> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void note(std::string_view line) override {
    first_->note(line);
    second_->note(line);
  }
  void unit_started(const DeviceRow& row) override {
    first_->unit_started(row);
    second_->unit_started(row);
  }
  void unit_changed(const DeviceRow& row) override {
    first_->unit_changed(row);
    second_->unit_changed(row);
  }
  void unit_step(std::string_view location, const UnitStep& step) override {
    first_->unit_step(location, step);
    second_->unit_step(location, step);
  }
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    first_->unit_finished(row, tally);
    second_->unit_finished(row, tally);
  }
  // The second view hears of the end only once the first returns: a stuck terminal view placed
  // first delays it about 4 s by default (1 s settling plus 3 s deadline).
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    first_->finish(listed, tally);
    second_->finish(listed, tally);
  }
  void error(std::string_view line) override {
    first_->error(line);
    second_->error(line);
  }

 private:
  // Destroyed in reverse order, second_ before first_.
  std::unique_ptr<StationView> first_, second_;
};

}  // namespace

// The null test must precede the dereference; only exactly "dumb" is refused, so "dumb-x" passes.
bool smart_terminal(int fd, const char* term) {
  // As ninja's LinePrinter: without a TERM, nothing says that the terminal takes cursor control.
  return ::isatty(fd) == 1 && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// Neither view may be null: calls are forwarded unchecked.
std::unique_ptr<StationView> make_tee_view(std::unique_ptr<StationView> first,
                                           std::unique_ptr<StationView> second) {
  return std::make_unique<TeeView>(std::move(first), std::move(second));
}

}  // namespace fwu
