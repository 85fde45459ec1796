/*
 * Runs a set of simulated devices from start to stop and tells what they received. start()
 * completes the configuration, builds the devices, publishes the port list, opens the first ports
 * and only then assigns devices to event loops and starts the loops' threads. All loops share the
 * reading end of one pipe; stop() writes to it, joins them and clears the port board. The
 * accessors forward to the device at an index, and problems() and summary() gather these snapshots
 * into text.
 */
#include "tools/devsim/devsim.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/descriptors.h"
#include "base/hex.h"
#include "tools/devsim/device.h"
#include "tools/devsim/event_loop.h"
#include "tools/devsim/port_board.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {
namespace {

const char* display_name(Section s) { return wire::codes(s).display; }

// Location and serial are escaped because either may hold control bytes that would upset a
// terminal. A device that is not USB shows neither.
std::string usb_text(const DeviceConfig& c, const std::string& serial) {
  if (!c.usb) return "not USB";
  const std::string location = c.location.value_or("");
  return "USB " + c.vid + ":" + c.pid +
         (location.empty() ? " at an unknown location" : " at " + escaped(location)) +
         (serial.empty() ? ", no serial" : ", serial " + escaped(serial));
}

// Fills in the identifiers that `c`, the `k`-th device (from 1), was not given.
void give_defaults(DeviceConfig& c, size_t k) {
  // The width of 4 is a minimum: k = 1 gives DEVSIM0001 and k = 10000 gives DEVSIM10000. Even a
  // 20-digit number fits the buffer.
  char serial[32];
  std::snprintf(serial, sizeof serial, "DEVSIM%04zu", k);
  // Only a device without a configured tty gets made-up identifiers; an existing tty gets empty
  // ones, which mean unknown. An identifier given as an empty string counts as given and is kept.
  const bool own = c.tty.empty();
  if (!c.location) c.location = own ? "1-" + std::to_string(k) : "";
  if (!c.serial) c.serial = own ? serial : "";
}

std::string unit_line(const UnitRecord& u, const FirmWare* image);

}  // namespace

Devsim::Devsim(Config config) : config_(std::move(config)) {}

// Joins the loop threads before the members they use are destroyed.
Devsim::~Devsim() { stop(); }

Error Devsim::start() {
  // The flag is set before anything can fail, so a failed start cannot be tried again on the same
  // object.
  if (started_) return Error("the simulator was started before");
  started_ = true;
  if (config_.devices.empty()) return Error("no devices");
  // Every device is handed this one instant, so its time base does not depend on its place in the
  // list or on how long the setup below takes.
  const auto begun = std::chrono::steady_clock::now();
  for (size_t i = 0; i < config_.devices.size(); ++i) give_defaults(config_.devices[i], i + 1);
  if (!make_pipe(stop_read_, stop_write_).ok()) return Error("pipe failed");
  board_ =
      std::make_unique<PortBoard>(config_.ports_file, config_.extra_ports, config_.devices.size());
  // A single device records straight into the folder; with two, they use "/device-1" and
  // "/device-2" below it.
  const bool several = config_.devices.size() > 1;
  for (size_t i = 0; i < config_.devices.size(); ++i) {
    std::string dir = config_.record_dir;
    if (!dir.empty() && several) dir += "/device-" + std::to_string(i + 1);
    if (!dir.empty()) {
      std::error_code ec;
      // A folder that already exists is no error here, so a run can reuse one.
      std::filesystem::create_directories(dir, ec);
      if (ec) return Error("cannot make the record folder " + dir + ": " + ec.message());
    }
    // A later unit's serial is the device count on, so that no two units of a run share one.
    devices_.push_back(std::make_unique<Device>(i, config_.devices[i], *board_, dir, config_.log,
                                                config_.devices.size(), config_.keep_connections));
  }
  // A port list that cannot be written ends the start before open_first() is called on any device.
  if (Error e = board_->publish(); !e.ok()) return Error("cannot write the port list: " + e.text());
  for (auto& d : devices_) {
    // A device that appears later is not opened here, but it still gets its loop below.
    if (d->config().appear_after > 0) continue;
    if (Error e = d->open_first(); !e.ok()) return e;
  }
  // A loop each: a device's answer waits for no other device's (shared loops answered their
  // ready devices one after the other, and that was most of what the simulator added to a
  // station's time at scale). Asked for shared loops, devices take turns on them, but one with a
  // hook has its own, so that its hook's run holds up no other device.
  const size_t sharing = static_cast<size_t>(
      std::count_if(devices_.begin(), devices_.end(), [](const auto& d) { return !d->blocks(); }));
  // Never more loops than devices to put on them: 6 devices without hooks and 2 threads give 2
  // loops, with 10 threads 6. Zero threads give 0, and then each device takes the branch with its
  // own loop.
  const size_t shared = std::min(sharing, config_.threads);
  for (size_t k = 0; k < shared; ++k) {
    loops_.push_back(std::make_unique<EventLoop>(stop_read_.get()));
  }
  size_t next = 0;
  for (auto& d : devices_) {
    if (d->blocks() || shared == 0) {
      // One device's waits are one descriptor's: select() waits on it in one call, where epoll
      // takes a descriptor of its own and re-arms the port at each wait.
      loops_.push_back(std::make_unique<EventLoop>(stop_read_.get(), EventLoop::Poller::kSelect));
      d->start(*loops_.back(), begun);
    } else {
      // The shared loops were added first, so the remainder picks only among them, whatever was
      // appended since. `next` counts only sharing devices, which keeps the turns even: with 2
      // loops they go to 0, 1, 0, 1.
      d->start(*loops_[next++ % shared], begun);
    }
  }
  // No thread runs until every device has its loop and loops_ has stopped growing.
  for (auto& l : loops_) l->start();
  return Error();
}

void Devsim::stop() {
  // A negative descriptor means that start() never made the pipe, so there is nothing to end.
  // After a start that failed later, loops_ is still empty and the rest only tidies up.
  if (stopped_ || stop_write_.get() < 0) return;
  stopped_ = true;
  const char one = 1;
  // One byte is enough for all loops as long as none of them reads it: it keeps the shared end
  // readable for those that look later.
  [[maybe_unused]] ssize_t n = ::write(stop_write_.get(), &one, 1);
  for (auto& l : loops_) l->join();
  // Cleared after the joins, so that no device thread can list a port again afterwards.
  if (board_) board_->clear();
  // The loops wait on this descriptor, so it is closed only once they have ended.
  stop_read_.reset(-1);
  stop_write_.reset(-1);
}

// Counts the devices built so far, hence 0 before start().
size_t Devsim::device_count() const { return devices_.size(); }
// at() throws std::out_of_range for an index with no device, here and in the accessors below.
std::string Devsim::slave_path(size_t dev) const { return devices_.at(dev)->path(); }
Program Devsim::program(size_t dev) const { return devices_.at(dev)->program(); }
SectionRecord Devsim::section(Section s, size_t dev) const { return devices_.at(dev)->section(s); }
std::vector<Bytes> Devsim::connections(size_t dev) const { return devices_.at(dev)->connections(); }
std::vector<size_t> Devsim::connection_sizes(size_t dev) const {
  return devices_.at(dev)->connection_sizes();
}
int Devsim::restarts(size_t dev) const { return devices_.at(dev)->restarts(); }
bool Devsim::done(size_t dev) const { return devices_.at(dev)->done(); }
bool Devsim::finished(size_t dev) const { return devices_.at(dev)->finished(); }
bool Devsim::vanished(size_t dev) const { return devices_.at(dev)->vanished(); }
std::string Devsim::location(size_t dev) const {
  return devices_.at(dev)->config().location.value_or("");
}
std::string Devsim::serial(size_t dev) const { return devices_.at(dev)->serial(); }
bool Devsim::through(size_t dev) const { return devices_.at(dev)->through(); }
int Devsim::unit(size_t dev) const { return devices_.at(dev)->unit(); }
std::vector<UnitRecord> Devsim::earlier_units(size_t dev) const {
  return devices_.at(dev)->earlier_units();
}
FaultReport Devsim::fault_report(size_t dev) const { return devices_.at(dev)->fault_report(); }

std::vector<std::string> Devsim::problems() const {
  std::vector<std::string> all;
  for (size_t i = 0; i < devices_.size(); ++i) {
    for (const std::string& p : devices_[i]->problems()) {
      // Numbered from 1 as in the summary, whereas the accessors count from 0.
      all.push_back("device " + std::to_string(i + 1) + ": " + p);
    }
  }
  return all;
}

bool Devsim::wait_for(const std::function<bool()>& condition, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (;;) {
    // Tested before the deadline, so the condition is evaluated at least once even with zero
    // seconds, and once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// One line for an earlier unit at a device's place, its sections in the words of the summary.
std::string unit_line(const UnitRecord& u, const FirmWare* image) {
  std::string out = "  earlier unit " + std::to_string(u.unit) + " (" +
                    (u.serial.empty() ? std::string("no serial") : "serial " + escaped(u.serial)) +
                    "): " + std::to_string(u.restarts) +
                    (u.restarts == 1 ? " restart, " : " restarts, ") +
                    (u.finished ? "finished" : "not finished");
  // u.sections is in the order of kSections, so one index serves both.
  for (size_t k = 0; k < kSectionCount; ++k) {
    const Section s = kSections[k];
    const SectionBrief& b = u.sections[k];
    out += std::string(k == 0 ? "; " : ", ") + display_name(s);
    if (!b.started) {
      out += " not received";
    } else if (!b.complete) {
      out += " incomplete (" + std::to_string(b.bytes) + " bytes)";
    } else if (image) {
      // Only a complete section is compared; one cut short is reported by its size even when an
      // image is given.
      out += section_matches(b, *image, s) ? " matches image" : " DIFFERS from image";
    } else {
      out += " " + std::to_string(b.bytes) + " bytes";
    }
  }
  return out + "\n";
}

}  // namespace

// Each value is a snapshot of its own, so while devices run the parts may stem from different
// moments. Calling it after stop(), as the command line does, gives a settled account.
std::string Devsim::summary(const FirmWare* image) const {
  std::string out;
  char line[512];
  for (size_t i = 0; i < devices_.size(); ++i) {
    const Device& d = *devices_[i];
    const DeviceConfig& c = d.config();
    // Read once, so that the number and the choice between "restart" and "restarts" agree.
    const int restarts = d.restarts();
    // Built whole, not in `line`: an escaped serial can be long.
    const std::string units =
        c.units > 1 ? "unit " + std::to_string(d.unit()) + " of " + std::to_string(c.units) + ", "
                    : "";
    // The order of the tests matters: a finished device is also done, so finished comes first. One
    // that was told to switch without all sections and then vanished reads "vanished for good".
    out += "device " + std::to_string(i + 1) + " (" + usb_text(c, d.serial()) + "), " + units +
           "started as " + (c.start == Program::kMainApp ? "main application" : "updater") + ": " +
           std::to_string(restarts) + (restarts == 1 ? " restart, " : " restarts, ") +
           (d.finished() ? "finished (all three sections, then told to start its main application)"
            : d.vanished() ? "vanished for good"
            : d.done()     ? "not finished (told to start its main application without all three "
                             "sections)"
                           : "not finished") +
           "\n";
    for (Section s : kSections) {
      // One copy of the record, so that its flags, size and tag belong together even while bytes
      // still arrive.
      const SectionRecord rec = d.section(s);
      if (!rec.started) {
        std::snprintf(line, sizeof line, "  %-10s not received\n", display_name(s));
      } else if (!rec.complete) {
        std::snprintf(line, sizeof line, "  %-10s %7zu bytes, no tag: incomplete\n",
                      display_name(s), rec.data.size());
      } else {
        const char* verdict = !image                            ? ""
                              : section_matches(rec, *image, s) ? "  matches image"
                                                                : "  DIFFERS from image";
        std::snprintf(line, sizeof line, "  %-10s %7zu bytes, tag %-32s%s\n", display_name(s),
                      rec.data.size(), hex_text(rec.tag).c_str(), verdict);
      }
      out += line;
    }
    const std::vector<size_t> conns = d.connection_sizes();
    // Two connections of 8 and 120 bytes read "connections: 2 (host sent 8, 120 bytes)".
    out += "  connections: " + std::to_string(conns.size()) + " (host sent";
    for (size_t k = 0; k < conns.size(); ++k) {
      out += (k == 0 ? " " : ", ") + std::to_string(conns[k]);
    }
    out += " bytes)\n";
    const FaultReport f = d.fault_report();
    if (f.fired) {
      out += "  fault " + f.fault + " fired; " +
             (f.bytes_after == 0 ? std::string("nothing arrived after it")
                                 : std::to_string(f.bytes_after) + " bytes arrived after it") +
             "\n";
    }
    if (const size_t n = d.ignored(); n > 0) {
      out += "  ignored " + std::to_string(n) + " unexpected byte" + (n == 1 ? "" : "s") + "\n";
    }
    // The lines above tell of the unit there now; its predecessors follow in brief, judged against
    // the same image.
    for (const UnitRecord& u : d.earlier_units()) out += unit_line(u, image);
    for (const std::string& p : d.problems()) out += "  problem: " + p + "\n";
  }
  return out;
}

}  // namespace fwu::devsim
