#pragma once

#include "base/error.h"
#include "image/firmware.h"
#include "protocol/progress.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// Section and tag of the firmware updater (kSections holds the codes).
Error send_fwupdater(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs = console_printer());
/// Section and tag of the main code.
Error send_maincode(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs = console_printer());
/// Section and tag of the FPGA core.
Error send_fpgacore(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs = console_printer());
/// "fwupdater self\n", answered by "fwupdater self\r\n", or by one stray main-application prompt
/// and the echo (a device that answered the probe late).
Error prepare_main_app(SerialPort& sp);
/// AA 55 FF 01, answered by AA 55 FF 02, or by one stray updater prompt and the reply.
Error prepare_firmware_updater(SerialPort& sp);
/// The main-application exchange: command, firmware-updater section, end code 0x0F.
Error full_cycle_main_app(SerialPort& sp, const FirmWare& fw,
                          UpdateObserver& obs = console_printer());
/// The updater exchange: command, main code, FPGA core, end code and 0x10, switch frame.
Error full_cycle_fwupdater(SerialPort& sp, const FirmWare& fw,
                           UpdateObserver& obs = console_printer());
/// Writes the switch frame AA 55 5A; always succeeds.
Error switch_to_main_app(SerialPort& sp);

}  // namespace fwu
