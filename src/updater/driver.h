#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/stop.h"
#include "image/firmware.h"
#include "protocol/progress.h"
#include "serial_link/discovery.h"
#include "serial_link/port_list.h"

namespace fwu {

/// The driver's own pauses in seconds, before DriverInputs::pause_scale: after every pass, and
/// before it gives up.
inline constexpr double kPassPause = 1.0;
inline constexpr double kGiveUpPause = 5.0;

/// What the update driver reads from the outside world; the program, the harness and the
/// station's workers differ only here.
struct DriverInputs {
  /// Loads and verifies the image, telling its lines to the printer given; no record when it is
  /// rejected.
  std::function<std::optional<FirmWare>(const ImageLines&)> load_image;
  /// The port list, fetched once per pass.
  PortLister list_ports;
  /// The pass limit.
  int max_passes = 1000;
  /// Factor on the driver's own pauses (1 s after a pass, 5 s before giving up).
  double pause_scale = 1.0;
  /// Once stop is requested, the passes end at the next pause (never inside an exchange).
  StopToken stop;
  /// The unit to keep to from the first pass on (a station's worker); empty, the first unit that
  /// answers, kept to from its first exchange on.
  UnitId keep_to;
  /// The unit got its firmware updater already (a station's unit that came back at another
  /// place): its main code and FPGA core are what is left.
  bool fwupdater_delivered = false;
  /// When given and abandoned, the exchange in progress fails at its next read or write.
  PortAbandon* abandon = nullptr;
  /// Told of everything the passes do; the console printer prints the program's lines and dots.
  UpdateObserver* observer = &console_printer();
};

/// How one device's update ended.
enum class UpdateEnd {
  kUpdated,     ///< both halves delivered
  kNoDevice,    ///< no device answered in the first pass
  kIncomplete,  ///< a half is missing when the passes ran out (or were stopped)
  kFailed,      ///< an exchange or the port listing failed
};

/// The account of one device's update.
struct UpdateOutcome {
  UpdateEnd end = UpdateEnd::kNoDevice;
  /// kFailed: the error's text; otherwise the line printed for the end (empty when updated).
  std::string error;
  /// The entry of the port each exchange was made on, in order (the device's location and
  /// serial number are those of the first).
  std::vector<PortInfo> ports;
  /// How many passes were made.
  int passes = 0;
  /// The last pass's candidate that could not be opened for want of a descriptor or thread
  /// ("cannot open PATH: " and the reason); empty when none.
  std::string short_of;
  /// The last pass's candidate that another program held ("Port PATH is held by another
  /// program"); empty when none.
  std::string held;
};

/// The program's inputs: the embedded image, libserialport's list, 1000 passes, real pauses.
DriverInputs program_inputs();

/// The search-and-update passes for one device with the verified image `fw`, told to the
/// observer: the passes and, when they end without a failure or an update, the verdict before
/// its 5 s pause. After
/// the first exchange it keeps to that unit (its location and serial number); a failed exchange
/// returns at once, with the port closed and nothing printed about it.
UpdateOutcome update_device(const FirmWare& fw, const DriverInputs& in);

/// Runs the whole update and returns the exit status: 0 when both halves were delivered, 1 when
/// the image was rejected, no device answered or a half is missing. A failed exchange ends the
/// process through the fatal log line (status 1).
int run_update(const DriverInputs& in);

}  // namespace fwu
