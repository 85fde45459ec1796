#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serial_link/port_list.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// Which of the device's programs answered the probe.
using DeviceMode = int;
inline constexpr DeviceMode kNoDevice = 0;
inline constexpr DeviceMode kMainApp = 1;
inline constexpr DeviceMode kUpdater = 2;

/// The prompts that tell the programs apart, each the answer to a line feed. A device that
/// answers the probe's first line feed late still has its second prompt to send when the probe
/// has read the first.
inline constexpr std::string_view kMainAppPrompt = "\r\ncmd :>";
inline constexpr std::string_view kUpdaterPrompt = "\r\nupd :>";

/// The speed at which candidates are opened and probed (and the exchanges run), in bit/s.
inline constexpr int64_t kProbeBaud = 115200;
/// The probe's read time-out in seconds; the port found keeps it when it is handed over.
inline constexpr double kProbeTimeout = 1.0;

/// What a search found: an open port (owned by the caller, who must Close it), its mode and the
/// list entry it was found on; or no port and kNoDevice, with `err` set when the list could not
/// be had (listing_failed_text).
struct FoundPort {
  std::unique_ptr<SerialPort> sp;
  DeviceMode mode = kNoDevice;
  PortInfo port;
  Error err;
  /// A candidate that could not be opened for want of a descriptor or a thread: "cannot open
  /// PATH: " and the reason; empty when none.
  std::string short_of;
  /// A candidate that another program holds for exclusive use: "Port PATH is held by another
  /// program"; empty when none.
  std::string held;
};

/// The error text of a search whose port list could not be had: "Error while enumerating serial
/// ports: " and the lister's text.
std::string listing_failed_text(const Error& cause);

/// Tells `found` of the candidate at `path` that could not be opened (error `e`), by the kind of
/// the failure alone: kHeld sets `held`, kNoDescriptor and kNoThread set `short_of`, as named
/// above; any other kind is a port that is missing or wrong and sets nothing.
void note_unopened(const std::string& path, const Error& e, OpenFailure why, FoundPort& found);

/// A unit as the passes keep to it: where it is attached and its USB serial number, each empty
/// when unknown.
struct UnitId {
  std::string location;
  std::string serial;
};

/// Whether `p` is known to be another unit than `unit`: attached elsewhere (both locations known
/// and different), or at its location with another serial number (both serials known). Unknown
/// on either side tells nothing.
bool other_unit(const PortInfo& p, const UnitId& unit);

/// Whether the entry is one of the device's ports: USB, vendor "0483", product "5740", exactly.
bool is_device_candidate(const PortInfo& p);

/// Told of each candidate that a search probes.
class DiscoveryObserver {
 public:
  virtual ~DiscoveryObserver() = default;
  /// `port` is a candidate and is opened and probed now.
  virtual void port_tried(const PortInfo& /*port*/) {}
};

/// The line printed for a candidate probed: "Found port: PATH" and a line feed.
std::string found_port_line(const PortInfo& port);

/// Prints found_port_line on standard output for each candidate.
DiscoveryObserver& found_port_printer();

/// Looks for the device among the ports that `list_ports` gives, telling `observer` of each
/// candidate it probes. A candidate that is another unit than `keep_to` (other_unit) is passed
/// over untold and unopened. The ports it opens end their exchanges when `abandon` (if given) is
/// abandoned.
FoundPort serial_findport(const PortLister& list_ports, const UnitId& keep_to = {},
                          PortAbandon* abandon = nullptr,
                          DiscoveryObserver& observer = found_port_printer());

}  // namespace fwu
