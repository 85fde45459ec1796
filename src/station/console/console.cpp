#include "station/console/console.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace fwu {
namespace {

using Event = std::function<void(StationView&)>;

// The queue and the views, kept alive by the console's thread as long as it runs.
struct Queue {
  explicit Queue(std::unique_ptr<StationView> v) : views(std::move(v)) {}
  std::unique_ptr<StationView> views;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  bool closing = false;  // the last event is in
  bool done = false;     // the thread has handed over every event and ended

  void drain() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return closing || !events.empty(); });
      if (events.empty()) break;
      std::deque<Event> taken;
      taken.swap(events);
      lock.unlock();
      for (Event& e : taken) e(*views);
      lock.lock();
    }
    done = true;
    changed.notify_all();
  }
};

class Console : public StationView {
 public:
  Console(std::unique_ptr<StationView> views, const ConsoleOptions& options)
      : queue_(std::make_shared<Queue>(std::move(views))), options_(options) {
    thread_ = std::thread([q = queue_] { q->drain(); });
  }
  ~Console() override {
    if (close(gave_up_ ? std::chrono::seconds(0) : std::chrono::seconds(1))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void unit_started(const DeviceRow& row) override {
    post([row](StationView& v) { v.unit_started(row); });
  }
  void unit_changed(const DeviceRow& row) override {
    post([row](StationView& v) { v.unit_changed(row); });
  }
  void unit_step(std::string_view location, const UnitStep& step) override {
    post([location = std::string(location), step](StationView& v) { v.unit_step(location, step); });
  }
  void unit_finished(const DeviceRow& row, const StationTally& tally) override {
    post([row, tally](StationView& v) { v.unit_finished(row, tally); });
  }
  void note(std::string_view line) override {
    post([line = std::string(line)](StationView& v) { v.note(line); });
  }
  void error(std::string_view line) override {
    post([line = std::string(line)](StationView& v) { v.error(line); });
  }
  void finish(const std::vector<DeviceRow>& listed, const StationTally& tally) override {
    post([listed, tally](StationView& v) { v.finish(listed, tally); });
    // The views wait for their own outputs up to the deadline; this waits for them, and a
    // little more for a terminal's resize to settle.
    gave_up_ = !close(options_.finish_deadline + std::chrono::seconds(2));
  }

 private:
  void post(Event e) {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closing) return;
    queue_->events.push_back(std::move(e));
    queue_->changed.notify_all();
  }

  // No event after this one; waits up to `limit` for the thread to hand over the rest. False
  // when it has not.
  bool close(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(queue_->mutex);
    queue_->closing = true;
    queue_->changed.notify_all();
    return queue_->changed.wait_for(lock, limit, [this] { return queue_->done; });
  }

  std::shared_ptr<Queue> queue_;
  ConsoleOptions options_;
  std::thread thread_;
  bool gave_up_ = false;  // finish ran out of time: the thread is held by an output
};

}  // namespace

std::unique_ptr<StationView> make_console(std::unique_ptr<StationView> views,
                                          const ConsoleOptions& options) {
  return std::make_unique<Console>(std::move(views), options);
}

}  // namespace fwu
