#include "updater/driver.h"

#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/fatal.h"
#include "protocol/sequences.h"
#include "serial_link/discovery.h"

namespace fwu {
namespace {

constexpr double kPassPause = 1.0;
constexpr double kGiveUpPause = 5.0;

void pause(const DriverInputs& in, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * in.pause_scale));
}

}  // namespace

DriverInputs program_inputs() {
  DriverInputs in;
  in.load_image = [] { return load_firmware(); };
  in.list_ports = list_ports_libserialport;
  return in;
}

int run_update(const DriverInputs& in) {
  const std::optional<FirmWare> fw = in.load_image();
  if (!fw) {
    pause(in, kGiveUpPause);
    return 1;
  }

  bool foundport = false;
  bool updater_updated = false;
  bool maindata_updated = false;
  int state = 0;
  for (int i = 0; i < in.max_passes && (!updater_updated || !maindata_updated || state != 0); ++i) {
    FoundPort found = serial_findport(in.list_ports);
    if (found.mode == kNoDevice && !foundport) {
      print_out("can't find correct communication port\n");
      pause(in, kGiveUpPause);
      return 1;
    }
    if (found.mode == kMainApp) {
      SerialPort& sp = *found.sp;
      printf_out("port: %s - main app\n", sp.Portname().c_str());
      const Error err = full_cycle_main_app(sp, *fw);
      sp.Close();
      if (!err.ok()) fatal(err.text());
      foundport = true;
      updater_updated = true;
      state = 1;
    } else if (found.mode == kUpdater) {
      SerialPort& sp = *found.sp;
      printf_out("port: %s - updater\n", sp.Portname().c_str());
      const Error err = maindata_updated ? switch_to_main_app(sp) : full_cycle_fwupdater(sp, *fw);
      sp.Close();
      if (!err.ok()) fatal(err.text());
      maindata_updated = true;
      foundport = true;
      state = 0;
    }
    pause(in, kPassPause);
  }

  if (!updater_updated) print_out("unable to update firmware updater\n");
  if (!maindata_updated) print_out("unable to update main code and fpga core\n");
  if (!updater_updated || !maindata_updated) {
    pause(in, kGiveUpPause);
    return 1;
  }
  return 0;
}

}  // namespace fwu
