#include "protocol/sequences.h"

#include <cstdint>
#include <string_view>

#include "protocol/transfer.h"
#include "serial_link/discovery.h"

namespace fwu {
namespace {

// Texts as plain bytes: the command has no carriage return, its echo does.
constexpr uint8_t kMainAppCommand[] = {'f', 'w', 'u', 'p', 'd', 'a', 't', 'e',
                                       'r', ' ', 's', 'e', 'l', 'f', '\n'};
constexpr uint8_t kMainAppEcho[] = {'f', 'w', 'u', 'p', 'd', 'a', 't',  'e',
                                    'r', ' ', 's', 'e', 'l', 'f', '\r', '\n'};
constexpr uint8_t kUpdaterCommand[] = {0xAA, 0x55, 0xFF, 0x01};
constexpr uint8_t kUpdaterReply[] = {0xAA, 0x55, 0xFF, 0x02};
constexpr uint8_t kEndCode = 0x0F;
constexpr uint8_t kEndAck = 0x10;
constexpr uint8_t kSwitchFrame[] = {0xAA, 0x55, 0x5A};

Error send_section(SerialPort& sp, const FirmWare& fw, SectionId id, UpdateObserver& obs) {
  const Section& s = section(id);
  if (Error err = send_chunk(sp, s, fw.*s.data, obs); !err.ok()) return err;
  return send_hmac(sp, s, fw.*s.tag, obs);
}

}  // namespace

Error send_fwupdater(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs) {
  return send_section(sp, fw, SectionId::kFwUpdater, obs);
}

Error send_maincode(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs) {
  return send_section(sp, fw, SectionId::kMainCode, obs);
}

Error send_fpgacore(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs) {
  return send_section(sp, fw, SectionId::kFpgaCore, obs);
}

// The probe has read one prompt of the program; a second may still be on its way.
Error prepare_main_app(SerialPort& sp) {
  return send_and_expect_answer(sp, kMainAppCommand, kMainAppEcho, bytes_of(kMainAppPrompt));
}

Error prepare_firmware_updater(SerialPort& sp) {
  return send_and_expect_answer(sp, kUpdaterCommand, kUpdaterReply, bytes_of(kUpdaterPrompt));
}

Error full_cycle_main_app(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs) {
  if (Error err = prepare_main_app(sp); !err.ok()) return err;
  if (Error err = send_fwupdater(sp, fw, obs); !err.ok()) return err;
  // The main application restarts into its updater on the end code and answers nothing.
  send_byte(sp, kEndCode);
  return Error();
}

Error full_cycle_fwupdater(SerialPort& sp, const FirmWare& fw, UpdateObserver& obs) {
  if (Error err = prepare_firmware_updater(sp); !err.ok()) return err;
  if (Error err = send_maincode(sp, fw, obs); !err.ok()) return err;
  if (Error err = send_fpgacore(sp, fw, obs); !err.ok()) return err;
  send_byte(sp, kEndCode);
  if (Error err = expect_ack(sp, kEndAck); !err.ok()) return err;
  return switch_to_main_app(sp);
}

Error switch_to_main_app(SerialPort& sp) {
  // The device restarts on the switch frame, so nothing could tell whether it arrived.
  (void)sp.Write(kSwitchFrame);
  return Error();
}

}  // namespace fwu
