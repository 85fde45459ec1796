/*
 * Searches a port list for the device and hands it over open. serial_findport keeps the entries
 * with the right USB identifiers that are not known to be another unit, opens each in turn, wakes
 * it with two line feeds and stops at the first that answers with a known prompt. One SerialPort
 * serves the whole search, so a candidate that gives no prompt is closed before the next is
 * opened.
 */
#include "serial_link/discovery.h"

#include "base/console.h"

namespace fwu {
namespace {

// Both prompts have 8 bytes: CR, LF, three letters, a space, ':' and '>'. One read of fixed length
// can therefore match either.
constexpr int kPromptLength = 8;
const Bytes kMainPrompt = bytes_of(kMainAppPrompt);
const Bytes kUpdPrompt = bytes_of(kUpdaterPrompt);
const Bytes kWake = {0x0A};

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
  // The locations are equal here, so only the serials can tell the units apart: entry 1-1/A
  // against unit 1-1/B gives true, against 1-1 with no serial false.
  return !unit.serial.empty() && !p.serial.empty() && p.serial != unit.serial;
}

std::string listing_failed_text(const Error& cause) {
  return "Error while enumerating serial ports: " + cause.text();
}

void note_unopened(const std::string& path, const Error& e, OpenFailure why, FoundPort& found) {
  if (why == OpenFailure::kHeld) {
    found.held = "Port " + path + " is held by another program";
  } else if (why == OpenFailure::kNoDescriptor || why == OpenFailure::kNoThread) {
    found.short_of = "cannot open " + path + ": " + e.text();
  }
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
  FoundPort found;
  std::vector<PortInfo> ports;
  if (Error e = list_ports(ports); !e.ok()) {
    found.err = Error(listing_failed_text(e));
    return found;
  }
  for (PortInfo& p : ports) {
    if (!is_device_candidate(p) || other_unit(p, keep_to)) continue;
    observer.port_tried(p);
    if (Error e = sp->Open(p.path, kProbeBaud, kProbeTimeout); !e.ok()) {
      note_unopened(p.path, e, sp->LastOpenFailure(), found);
      continue;
    }
    if (DeviceMode mode = probe(*sp); mode != kNoDevice) {
      // This leaves the local `sp` null, so the search must return here and not go round the loop
      // again.
      found.sp = std::move(sp);
      found.mode = mode;
      found.port = std::move(p);
      return found;
    }
    sp->Close();
  }
  return found;
}

}  // namespace fwu
