#pragma once

// What the simulator's parts share: a device's configuration and the records of what it received.
// The parts include this, never devsim.h, which is the front that puts them together.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "tools/devsim/fault.h"
#include "tools/devsim/wire.h"

namespace fwu::devsim {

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

/// The program's name as the logs write it: "main application" or "updater".
const char* program_name(Program p);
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
