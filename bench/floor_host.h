#pragma once

#include "base/error.h"
#include "image/firmware.h"

namespace fwu::bench {

/// The floor of the station's wall time at `units` units: as many minimal hosts at once, a thread
/// each with blocking I/O, each updating a UnitResponder of its own (a thread too, listed in
/// memory) the way the station's driver does, with its waits and nothing else: per pass the
/// port opened, drained until 0.1 s of silence, closed for 100 ms, woken with a line feed,
/// drained and closed again, woken, its prompt read; the exchange's frames; the port closed and
/// the 1 s pause; the unit back `restart_delay` seconds after its first exchange. `seconds`:
/// from their common start to the last host's end.
Error floor_run(const FirmWare& fw, int units, double restart_delay, double& seconds);

}  // namespace fwu::bench
