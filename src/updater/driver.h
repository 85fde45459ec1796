#pragma once

#include <functional>
#include <optional>

#include "image/firmware.h"
#include "serial_link/port_list.h"

namespace fwu {

/// What the update driver reads from the outside world; the program and the harness differ only
/// here.
struct DriverInputs {
  /// Loads and verifies the image, printing its lines; no record when it is rejected.
  std::function<std::optional<FirmWare>()> load_image;
  /// The port list, fetched once per pass.
  PortLister list_ports;
  /// The pass limit.
  int max_passes = 1000;
  /// Factor on the driver's own pauses (1 s after a pass, 5 s before giving up).
  double pause_scale = 1.0;
};

/// The program's inputs: the embedded image, libserialport's list, 1000 passes, real pauses.
DriverInputs program_inputs();

/// Runs the whole update and returns the exit status: 0 when both halves were delivered, 1 when
/// the image was rejected, no device answered or a half is missing. A failed exchange ends the
/// process through the fatal log line (status 1).
int run_update(const DriverInputs& in);

}  // namespace fwu
