#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "image/firmware.h"
#include "serial_link/port_list.h"
#include "tools/devsim/fault_book.h"
#include "tools/devsim/model.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {

class Device;
class EventLoop;
class PortBoard;

/// A whole simulator run: its devices and where it publishes and records.
struct Config {
  std::vector<DeviceConfig> devices{DeviceConfig{}};
  /// Port-list file that lists the devices' current ports; empty: publish nowhere.
  std::string ports_file{};
  /// Entries listed before the devices' own (other ports of the host).
  std::vector<PortInfo> extra_ports{};
  /// Folder for the records; empty: keep them in memory only. With several devices each gets
  /// its own sub-folder "device-K" (K from 1).
  std::string record_dir{};
  /// Called from the device threads with one line per event (no line feed); may be empty.
  std::function<void(const std::string&)> log{};
  /// How many threads serve the devices between them (each thread one wait over its devices'
  /// ports); 0: a thread each. A device with a hook, which blocks while it runs, has a thread of
  /// its own besides.
  size_t threads = 0;
  /// Whether the host's raw bytes stay in memory for connections(); false: only their counts
  /// (connection_sizes()), which is all that the summary tells.
  bool keep_connections = true;
};

/// The device simulator: N devices, a thread each, on their own pseudo-terminals (or
/// existing ttys), publishing their current ports in one port-list file. All accessors are
/// thread-safe and give snapshots.
class Devsim {
 public:
  explicit Devsim(Config config);
  /// Stops the devices if they still run.
  ~Devsim();
  Devsim(const Devsim&) = delete;
  Devsim& operator=(const Devsim&) = delete;

  /// Opens every device's first port, publishes them all, then starts the device threads. When
  /// it returns success, each device's port is open and listed in the port-list file, except
  /// those of devices that appear later (DeviceConfig::appear_after). Once only.
  Error start();
  /// Ends the device threads and joins them; the port-list file is left listing only the extra
  /// ports, and the records of the open connections are written. Safe to call twice.
  void stop();

  /// The number of devices; `dev` below counts from 0 in the order of Config::devices.
  size_t device_count() const;
  /// The device's port as it is published now; empty before it appeared, while it restarts and
  /// after it vanished.
  std::string slave_path(size_t dev = 0) const;
  /// The program the device runs now (or comes back in, while it restarts).
  Program program(size_t dev = 0) const;
  SectionRecord section(Section s, size_t dev = 0) const;
  /// The raw host-to-device bytes of each connection (one per port lifetime), oldest first.
  /// Empty records when Config::keep_connections is false.
  std::vector<Bytes> connections(size_t dev = 0) const;
  /// The bytes the host sent on each connection, oldest first.
  std::vector<size_t> connection_sizes(size_t dev = 0) const;
  /// Restarts performed (each closed the port and came back, or is coming back).
  int restarts(size_t dev = 0) const;
  /// Whether the device received the switch frame in its updater.
  bool done(size_t dev = 0) const;
  /// Whether it holds all three sections and was told to start its main application after the
  /// last of them (the end of a whole update).
  bool finished(size_t dev = 0) const;
  /// Whether it closed its port for good (a vanish fault, or AfterDone::kVanish); with several
  /// units, once its last unit did.
  bool vanished(size_t dev = 0) const;
  /// Whether its last unit finished or vanished for good: the device's place is through.
  bool through(size_t dev = 0) const;
  /// The unit at its place now (from 1) and the earlier ones, oldest first. The accessors above
  /// tell of the unit there now.
  int unit(size_t dev = 0) const;
  std::vector<UnitRecord> earlier_units(size_t dev = 0) const;
  /// Where it is listed as attached and the serial number of the unit there now (defaults filled
  /// in); empty: unknown.
  std::string location(size_t dev = 0) const;
  std::string serial(size_t dev = 0) const;
  FaultReport fault_report(size_t dev = 0) const;
  /// Problems met while running (a port that could not be opened, a record that could not be
  /// written, a hook that failed); empty when all went well.
  std::vector<std::string> problems() const;

  /// Polls `condition` every 5 ms until it holds or `seconds` pass; returns its last value.
  bool wait_for(const std::function<bool()>& condition, double seconds) const;

  /// A readable account of what every device received, each device headed by its identifiers
  /// (serial bytes outside printable ASCII as \xHH). With `image`, each complete section is
  /// marked "matches image" or "DIFFERS from image".
  std::string summary(const FirmWare* image) const;

 private:
  Config config_;
  std::unique_ptr<PortBoard> board_;
  std::vector<std::unique_ptr<Device>> devices_;
  // Written to stop the device threads, which wait on its reading end.
  UniqueFd stop_read_, stop_write_;
  // After the devices, so that their tasks end before the devices go.
  std::vector<std::unique_ptr<EventLoop>> loops_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace fwu::devsim
