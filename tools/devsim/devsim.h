#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "serial_link/port_list.h"
#include "tools/devsim/fault.h"
#include "tools/devsim/fault_book.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {

class Device;
class PortBoard;

/// The device's two programs.
enum class Program { kMainApp, kUpdater };
/// What a device comes back in after a restart.
enum class Comeback {
  kOther,    ///< the other program: updater after the main application and the reverse
  kMainApp,  ///< always the main application (an updater that never takes over)
};
/// What a device does once its updater got the switch frame.
enum class AfterDone {
  kRestart,  ///< restarts into its main application and stays listed, answering its prompt
  kVanish,   ///< closes its port for good (unplugged once updated)
};

/// One simulated device.
struct DeviceConfig {
  Program start = Program::kMainApp;
  Comeback comeback = Comeback::kOther;
  double restart_delay = 1.0;  ///< seconds between closing the port and coming back
  bool usb = true;             ///< listed as a USB port; false: a plain `PATH` line
  std::string vid = "0483";    ///< published as it stands
  std::string pid = "5740";
  /// Where it is attached and its USB serial number, published with its port (USB only) and the
  /// same across its restarts; any bytes but tab and line feed. Empty: listed as unknown. None:
  /// the device's default, "1-K" and "DEVSIM" with K in four digits for the K-th device (from
  /// 1), or unknown with `tty` (the host sees the real ones through the system).
  std::optional<std::string> location{};
  std::optional<std::string> serial{};
  /// Seconds after Devsim::start before its first port opens and is listed.
  double appear_after = 0.0;
  AfterDone after_done = AfterDone::kRestart;
  /// Units served at this place in turn, as on a production line. Once a unit vanished for good
  /// (updated, or a vanish fault), the next appears `unit_gap` seconds later at the same
  /// location with the next serial number (see unit_serial). Every unit but the last vanishes
  /// once updated, whatever `after_done` says; faults count afresh for each unit.
  int units = 1;
  double unit_gap = 4.0;
  std::vector<Fault> faults{};
  PromptStyle prompt{};
  bool silent = false;  ///< reads everything, answers nothing
  bool flood = false;   ///< writes output without pause for as long as its port exists
  /// Serve on this existing tty (e.g. a USB gadget's /dev/ttyGS0) instead of a new pty.
  std::string tty{};
  /// With `tty`: a restart closes it, runs this through /bin/sh -c (with DEVSIM_RESTART_DELAY
  /// set to the delay in seconds), then reopens it; no further delay of its own.
  std::string restart_hook{};
  /// With `tty`: run through /bin/sh -c after the tty was closed for good (vanish).
  std::string vanish_hook{};
  /// The path to publish instead of the device's own (e.g. the host's /dev/ttyACM0).
  std::string publish_path{};
};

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
};

/// What a device received of one section.
struct SectionRecord {
  bool started = false;   ///< the start code was acknowledged
  bool complete = false;  ///< the tag arrived
  Bytes data{};           ///< the payload received so far
  Bytes tag{};
};

/// What an earlier unit received of one section, kept in brief once the unit vanished.
struct SectionBrief {
  bool started = false;
  bool complete = false;
  size_t bytes = 0;
  Md5Digest digest{};  ///< of the payload
  Bytes tag{};
};

/// An earlier unit at a device's place (DeviceConfig::units), kept in brief: the payloads of
/// hundreds of units would not fit in memory.
struct UnitRecord {
  int unit = 1;  ///< from 1
  std::string serial{};
  int restarts = 0;
  bool finished = false;
  std::array<SectionBrief, kSectionCount> sections{};
};

/// The device simulator: N devices, each in its own thread, on their own pseudo-terminals (or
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
  std::vector<Bytes> connections(size_t dev = 0) const;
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
  bool started_ = false;
  bool stopped_ = false;
};

/// The payload and tag of `s` in `fw`.
ByteView section_data(const FirmWare& fw, Section s);
ByteView section_tag(const FirmWare& fw, Section s);
/// Whether `rec` is complete and equals the section of `fw` byte for byte.
bool section_matches(const SectionRecord& rec, const FirmWare& fw, Section s);
/// Whether `brief` is complete and its payload's digest and its tag are those of `fw`'s `s`.
bool section_matches(const SectionBrief& brief, const FirmWare& fw, Section s);
/// The serial number of the `unit`-th unit (from 1) at a place whose first unit has `first`: a
/// trailing decimal number is raised by (unit - 1) * `step`, its width kept (DEVSIM0001,
/// DEVSIM0017, ... with a step of 16); a serial without one gets "-UNIT" from the second unit
/// on; an empty one (unknown) stays empty.
std::string unit_serial(std::string_view first, int unit, size_t step);
/// `text` with bytes below 0x20, 0x7F and from 0x80 written as \xHH (lower-case digits).
std::string escaped(std::string_view text);

}  // namespace fwu::devsim
