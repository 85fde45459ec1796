#include "serial_link/discovery.h"

#include "base/console.h"

namespace fwu {
namespace {

constexpr int64_t kProbeBaud = 115200;
constexpr double kProbeTimeout = 1.0;  // seconds
constexpr int kPromptLength = 8;
const Bytes kMainPrompt = bytes_of("\r\ncmd :>");
const Bytes kUpdPrompt = bytes_of("\r\nupd :>");
const Bytes kWake = {0x0A};

// Another device than the one the caller keeps to, as far as anyone can tell.
bool elsewhere(const PortInfo& p, std::string_view keep_to) {
  return !keep_to.empty() && !p.location.empty() && p.location != keep_to;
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

bool is_device_candidate(const PortInfo& p) {
  return p.usb && p.vid == "0483" && p.pid == "5740";
}

FoundPort serial_findport(const PortLister& list_ports, std::string_view keep_to) {
  auto sp = std::make_unique<SerialPort>();
  std::vector<PortInfo> ports;
  if (Error e = list_ports(ports); !e.ok()) {
    FoundPort failed;
    failed.err = Error("Error while enumerating serial ports: " + e.text());
    return failed;
  }
  for (PortInfo& p : ports) {
    if (!is_device_candidate(p) || elsewhere(p, keep_to)) continue;
    print_out("Found port: " + printable(p.path) + "\n");
    if (!sp->Open(p.path, kProbeBaud, kProbeTimeout).ok()) continue;
    if (DeviceMode mode = probe(*sp); mode != kNoDevice)
      return {std::move(sp), mode, std::move(p), Error()};
    sp->Close();
  }
  return {};
}

}  // namespace fwu
