#include "serial_link/discovery.h"

#include <cerrno>

#include "base/console.h"
#include "base/errno_text.h"

namespace fwu {
namespace {

constexpr int kPromptLength = 8;
const Bytes kMainPrompt = bytes_of(kMainAppPrompt);
const Bytes kUpdPrompt = bytes_of(kUpdaterPrompt);
const Bytes kWake = {0x0A};

// Failures that say the process ran short of something, not that the port is wrong.
bool short_of_resources(const Error& e) {
  return e.text() == errno_text(EMFILE) || e.text() == errno_text(ENFILE) ||
         e.text().starts_with("cannot start the port's watchdog: ");
}

// Wakes the device and tells its program by the prompt that it sends after the second line feed.
DeviceMode probe(SerialPort& sp) {
  sp.ResetBuff();
  sp.Write(kWake);
  sp.ResetBuff();
  sp.Write(kWake);
  auto [answer, err] = sp.Read(kPromptLength);
  if (!err.ok()) return kNoDevice;
  if (answer == kMainPrompt) return kMainApp;
  if (answer == kUpdPrompt) return kUpdater;
  return kNoDevice;
}

}  // namespace

bool is_device_candidate(const PortInfo& p) { return p.usb && p.vid == "0483" && p.pid == "5740"; }

bool other_unit(const PortInfo& p, const UnitId& unit) {
  if (unit.location.empty() || p.location.empty()) return false;
  if (p.location != unit.location) return true;
  return !unit.serial.empty() && !p.serial.empty() && p.serial != unit.serial;
}

std::string found_port_line(const PortInfo& port) {
  return "Found port: " + printable(port.path) + "\n";
}

DiscoveryObserver& found_port_printer() {
  struct Printer : DiscoveryObserver {
    void port_tried(const PortInfo& port) override { print_out(found_port_line(port)); }
  };
  static Printer printer;
  return printer;
}

FoundPort serial_findport(const PortLister& list_ports, const UnitId& keep_to, PortAbandon* abandon,
                          DiscoveryObserver& observer) {
  auto sp = std::make_unique<SerialPort>();
  if (abandon) sp->WatchAbandon(*abandon);
  std::vector<PortInfo> ports;
  if (Error e = list_ports(ports); !e.ok()) {
    FoundPort failed;
    failed.err = Error("Error while enumerating serial ports: " + e.text());
    return failed;
  }
  std::string short_of, held;
  for (PortInfo& p : ports) {
    if (!is_device_candidate(p) || other_unit(p, keep_to)) continue;
    observer.port_tried(p);
    if (Error e = sp->Open(p.path, kProbeBaud, kProbeTimeout); !e.ok()) {
      if (sp->LastOpenFailure() == OpenFailure::kHeld) {
        held = "Port " + p.path + " is held by another program";
      } else if (short_of_resources(e)) {
        short_of = "cannot open " + p.path + ": " + e.text();
      }
      continue;
    }
    if (DeviceMode mode = probe(*sp); mode != kNoDevice)
      return {std::move(sp), mode, std::move(p), Error(), std::move(short_of), std::move(held)};
    sp->Close();
  }
  FoundPort none;
  none.short_of = std::move(short_of);
  none.held = std::move(held);
  return none;
}

}  // namespace fwu
