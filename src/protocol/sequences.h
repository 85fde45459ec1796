#pragma once

#include "base/error.h"
#include "image/firmware.h"
#include "serial_link/serial_port.h"

namespace fwu {

/// The firmware-updater section: codes 1/2, tag 17/18.
Error send_fwupdater(SerialPort& sp, const FirmWare& fw);
/// The main-code section: codes 3/4, tag 19/20.
Error send_maincode(SerialPort& sp, const FirmWare& fw);
/// The FPGA-core section: codes 5/6, tag 21/22.
Error send_fpgacore(SerialPort& sp, const FirmWare& fw);
/// "fwupdater self\n", answered by "fwupdater self\r\n".
Error prepare_main_app(SerialPort& sp);
/// AA 55 FF 01, answered by AA 55 FF 02.
Error prepare_firmware_updater(SerialPort& sp);
/// The main-application exchange: command, firmware-updater section, end code 0x0F.
Error full_cycle_main_app(SerialPort& sp, const FirmWare& fw);
/// The updater exchange: command, main code, FPGA core, end code and 0x10, switch frame.
Error full_cycle_fwupdater(SerialPort& sp, const FirmWare& fw);
/// Writes the switch frame AA 55 5A; always succeeds.
Error switch_to_main_app(SerialPort& sp);

}  // namespace fwu
