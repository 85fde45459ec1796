/*
 * Runs the life of a simulated device as a coroutine on an event loop: its port appears,
 * connections are served, the device restarts, vanishes and may be followed by a next unit. run()
 * loops over the units and serve_unit() over the restarts of one unit, guided by the Flow that
 * serve() returns. Either open_first() is called before start(), or run() opens the port itself
 * after the configured delay. What other threads may ask goes through state_ and faults_.
 */
#include "tools/devsim/device.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace fwu::devsim {
namespace {

constexpr std::string_view kFloodText = "flood\r\n";

}  // namespace

// The later initialisers read the members config_ and record_dir_, since the parameters have been
// moved from. They also rely on the declaration order: state_ comes after records_ because it asks
// whether records are written, to choose if raw bytes are kept, held until the connection ends or
// just counted.
Device::Device(size_t index, DeviceConfig config, PortBoard& board, std::string record_dir,
               std::function<void(const std::string&)> log, size_t serial_step,
               bool keep_connections)
    : index_(index),
      config_(std::move(config)),
      board_(board),
      record_dir_(std::move(record_dir)),
      log_(std::move(log)),
      flood_(config_.flood ? bytes_of(kFloodText) : Bytes{}),
      serial_step_(serial_step),
      records_(record_dir_, [this](const std::string& text) { problem(text); }),
      faults_(config_.faults),
      state_(config_.start, config_.serial.value_or(""),
             keep_connections    ? DeviceState::Raw::kKept
             : records_.writes() ? DeviceState::Raw::kUntilEnd
                                 : DeviceState::Raw::kCounted) {}

Error Device::open_first() {
  if (Error e = open_endpoint(); !e.ok()) return e;
  begin_connection();
  return Error();
}

void Device::start(EventLoop& loop, Clock::time_point begun) {
  // Set before the spawn, because the task's sleeps go through loop_.
  loop_ = &loop;
  loop.spawn(run(begun));
}

Task<bool> Device::pause(double seconds) {
  return loop_->sleep(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Task<void> Device::run(Clock::time_point begun) {
  // An empty ep_ means that open_first() has not opened a port.
  if (!ep_ && !co_await appear(begun)) co_return;
  for (;;) {
    const char* why = co_await serve_unit();
    if (!why) co_return;
    // With `units` at 3, unit 2 still gets a successor and unit 3 does not.
    const bool last = state_.unit() >= config_.units;
    vanish(why, last);
    if (last) co_return;
    if (!co_await pause(config_.unit_gap)) co_return;
    // Comes before open_first(), so that the new serial number, program and records are in place
    // when the port opens.
    next_unit();
    if (Error e = open_first(); !e.ok()) {
      problem("unit " + std::to_string(state_.unit()) + " cannot appear: " + e.text());
      co_return;
    }
  }
}

// Serves the unit at its place through its restarts until it vanishes for good (why, for the
// log) or the run stops (nullptr).
Task<const char*> Device::serve_unit() {
  for (;;) {
    const Flow f = co_await serve();
    // Done for every Flow, a stop included, so that the connection's records are written in each
    // case.
    end_connection();
    if (f == Flow::kStop) co_return nullptr;
    if (f == Flow::kVanish) co_return "vanished for good";
    // A done unit leaves when the config says so or when more units are due. With two units the
    // first one always makes room, while the second stays and restarts unless after_done is
    // kVanish.
    if (done() && (config_.after_done == AfterDone::kVanish || state_.unit() < config_.units)) {
      co_return "finished, and vanished for good";
    }
    // The updater always hands over to the main application. The main application restarts into
    // the updater, or into itself when `comeback` is kMainApp.
    const Program next =
        state_.program() == Program::kUpdater || config_.comeback == Comeback::kMainApp
            ? Program::kMainApp
            : Program::kUpdater;
    state_.restarting(next);
    log(std::string("restarting into its ") + program_name(next));
    // A port that does not come back ends the whole run like a stop: no further unit follows.
    if (!co_await come_back()) co_return nullptr;
  }
}

Task<bool> Device::appear(Clock::time_point begun) {
  // Counted from `begun`, not from the task's first turn: with appear_after at 2 s and a task that
  // first runs after 0.3 s, the sleep is 1.7 s.
  const auto at = begun + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(config_.appear_after));
  if (!co_await loop_->sleep(at - Clock::now())) co_return false;
  if (Error e = open_first(); !e.ok()) {
    problem("cannot appear: " + e.text());
    co_return false;
  }
  co_return true;
}

void Device::vanish(const char* why, bool last) {
  log(last ? std::string(why)
           : std::string(why) + "; the next unit comes in " + std::to_string(config_.unit_gap) +
                 " s");
  // The hook runs for every unit that goes, but only the last one sets the vanished state, so
  // vanished() does not report the gap between two units.
  if (!config_.vanish_hook.empty()) call_hook(config_.vanish_hook, "vanish hook");
  if (!last) return;
  state_.vanished_for_good();
}

// The unit that vanished is kept in brief, and a new one takes its place: new records, a new
// serial number, the first program again, faults counted afresh.
void Device::next_unit() {
  const int unit = state_.unit() + 1;
  // Derived from the configured serial and the unit number, not from the previous unit's serial; a
  // serial that is not configured is passed on as empty.
  state_.next_unit(unit_serial(config_.serial.value_or(""), unit, serial_step_), config_.start);
  faults_.reset();
  records_.next_unit(unit);
  log("unit " + std::to_string(unit) + " (serial " + escaped(serial()) + ") appears");
}

void Device::problem(const std::string& text) {
  log("problem: " + text);
  state_.add_problem(text);
}

void Device::log(const std::string& text) const {
  // Numbers devices from 1 in the log: index 0 appears as "device 1".
  if (log_) log_("device " + std::to_string(index_ + 1) + ": " + text);
}

// These accessors take no lock of their own; they rely on that of state_ and faults_. config_ is
// const, so through() can read it from any thread.
std::string Device::path() const { return state_.path(); }
Program Device::program() const { return state_.program(); }
SectionRecord Device::section(Section s) const { return state_.section(s); }
std::vector<Bytes> Device::connections() const { return state_.connections(); }
std::vector<size_t> Device::connection_sizes() const { return state_.connection_sizes(); }
int Device::restarts() const { return state_.restarts(); }
bool Device::done() const { return state_.done(); }
bool Device::finished() const { return state_.finished(); }
bool Device::vanished() const { return state_.vanished(); }
bool Device::through() const { return state_.through(config_.units); }
int Device::unit() const { return state_.unit(); }
std::string Device::serial() const { return state_.serial(); }
std::vector<UnitRecord> Device::earlier_units() const { return state_.earlier_units(); }
FaultReport Device::fault_report() const { return faults_.report(); }
std::vector<std::string> Device::problems() const { return state_.problems(); }
size_t Device::ignored() const { return state_.ignored(); }

}  // namespace fwu::devsim
