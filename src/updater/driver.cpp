/*
 * Brings one device up to date by alternating between its two modes, since each exchange delivers
 * just one half of the image. run_update loads the image and hands it to update_device, which
 * looks for the port afresh on each pass and picks the exchange from the mode found. What earlier
 * passes achieved lives in a few local flags, and the outcome becomes the exit status.
 */
#include "updater/driver.h"

#include <chrono>

#include "base/fatal.h"
#include "protocol/sequences.h"
#include "serial_link/discovery.h"

namespace fwu {
namespace {

// The scale applies here alone: at 0.5 the 5 s give-up pause lasts 2.5 s.
void pause(const DriverInputs& in, double seconds) {
  in.stop.sleep_for(std::chrono::duration<double>(seconds * in.pause_scale));
}

// Tells the closing `lines` and pauses, so that a user sees them before a window closes.
UpdateOutcome give_up(const DriverInputs& in, UpdateOutcome outcome, UpdateEnd end,
                      std::string lines) {
  (in.observer ? *in.observer : console_printer()).gave_up(lines);
  pause(in, kGiveUpPause);
  outcome.end = end;
  outcome.error = std::move(lines);
  return outcome;
}

}  // namespace

DriverInputs program_inputs() {
  DriverInputs in;
  in.load_image = [](const ImageLines& print) { return load_firmware(print); };
  in.list_ports = list_ports_libserialport;
  return in;
}

UpdateOutcome update_device(const FirmWare& fw, const DriverInputs& in) {
  UpdateOutcome outcome;
  bool foundport = false;
  bool updater_updated = in.fwupdater_delivered;
  bool maindata_updated = false;
  // 1 means the last exchange was with the main app, so an exchange in the other mode must still
  // follow before the loop may end.
  int state = in.fwupdater_delivered ? 1 : 0;
  // The unit served first: the passes keep to it from then on.
  UnitId served = in.keep_to;
  UpdateObserver& obs = in.observer ? *in.observer : console_printer();
  for (int i = 0; i < in.max_passes && (!updater_updated || !maindata_updated || state != 0) &&
                  !in.stop.stop_requested();
       ++i) {
    FoundPort found = serial_findport(in.list_ports, served, in.abandon, obs);
    ++outcome.passes;
    outcome.short_of = found.short_of;
    outcome.held = found.held;
    if (!found.err.ok()) {
      outcome.end = UpdateEnd::kFailed;
      outcome.error = found.err.text();
      return outcome;
    }
    // Silence is final only before the first exchange; afterwards a missing unit just uses up a
    // pass.
    if (found.mode == kNoDevice && !foundport) {
      return give_up(in, std::move(outcome), UpdateEnd::kNoDevice,
                     "can't find correct communication port");
    }
    if (found.mode == kNoDevice) obs.unit_missing();
    if (found.mode != kNoDevice) {
      obs.port_found(found.port, found.mode);
      SerialPort& sp = *found.sp;
      Error err;
      if (found.mode == kMainApp) {
        err = full_cycle_main_app(sp, fw, obs);
      } else {
        // A unit first found outside the main app takes three exchanges: main data, then the
        // updater through the main app, then this switch alone, as its main data is already
        // delivered.
        err = maindata_updated ? switch_to_main_app(sp) : full_cycle_fwupdater(sp, fw, obs);
      }
      sp.Close();
      obs.exchange_ended(found.mode, err);
      outcome.ports.push_back(found.port);
      if (!err.ok()) {
        outcome.end = UpdateEnd::kFailed;
        outcome.error = err.text();
        return outcome;
      }
      if (!foundport) {
        // Fills only what keep_to left empty, so a caller's choice is never overwritten.
        if (served.location.empty()) served.location = found.port.location;
        if (served.serial.empty()) served.serial = found.port.serial;
      }
      foundport = true;
      if (found.mode == kMainApp) {
        updater_updated = true;
        state = 1;
      } else {
        maindata_updated = true;
        state = 0;
      }
    }
    pause(in, kPassPause);
  }

  std::string verdict;
  if (!updater_updated) verdict += "unable to update firmware updater\n";
  if (!maindata_updated) verdict += "unable to update main code and fpga core\n";
  if (!verdict.empty()) {
    // Drops the final newline; with both halves missing, the one between the two lines stays.
    verdict.pop_back();
    return give_up(in, std::move(outcome), UpdateEnd::kIncomplete, std::move(verdict));
  }
  outcome.end = UpdateEnd::kUpdated;
  return outcome;
}

int run_update(const DriverInputs& in) {
  const std::optional<FirmWare> fw = in.load_image(print_image_line);
  if (!fw) {
    pause(in, kGiveUpPause);
    return 1;
  }
  const UpdateOutcome outcome = update_device(*fw, in);
  if (outcome.end == UpdateEnd::kFailed) fatal(outcome.error);
  return outcome.end == UpdateEnd::kUpdated ? 0 : 1;
}

}  // namespace fwu
