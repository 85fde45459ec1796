// minimal_units: the least a rack of units can be for the station's bench, in place of devsim: a
// thread a unit with blocking I/O (bench/unit_responder.h), each listed in a port-list file with a
// location and a serial of its own, the same frames and waits as devsim's. It ends once every
// unit took both exchanges (status 0) or one failed (status 1, its problem named).
//
//   minimal_units --ports FILE --image FILE --devices N --restart-delay S
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "bench/unit_responder.h"
#include "image/image_file.h"

namespace {

constexpr const char* kUsage =
    "usage: minimal_units --ports FILE --image FILE --devices N --restart-delay S\n";

}  // namespace

int main(int argc, char** argv) {
  std::string ports, image;
  long devices = 0;
  double delay = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    const char* value = argv[i + 1];
    if (opt == "--ports") {
      ports = value;
    } else if (opt == "--image") {
      image = value;
    } else if (opt == "--devices") {
      devices = std::strtol(value, nullptr, 10);
    } else if (opt == "--restart-delay") {
      delay = std::strtod(value, nullptr);
    } else {
      devices = 0;
      break;
    }
  }
  if (argc % 2 != 1 || ports.empty() || image.empty() || devices < 1 || devices > 1000 ||
      delay < 0) {
    fwu::print_err(kUsage);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  fwu::Bytes data;
  if (fwu::Error e = fwu::read_image_file(image, data); !e.ok()) {
    fwu::print_err("minimal_units: " + e.text() + "\n");
    return 2;
  }
  fwu::print_out("minimal_units: image " + image + ": ");
  const std::optional<fwu::FirmWare> fw = fwu::load_firmware(std::move(data));
  if (!fw) return 2;

  const auto n = static_cast<size_t>(devices);
  fwu::bench::UnitBoard board(ports, n);
  std::vector<std::unique_ptr<fwu::bench::UnitResponder>> units;
  for (size_t k = 0; k < n; ++k) {
    units.push_back(std::make_unique<fwu::bench::UnitResponder>(
        k, *fw, std::chrono::milliseconds(static_cast<long>(delay * 1000)), board));
  }
  int failed = 0;
  for (size_t k = 0; k < n; ++k) {
    if (const std::string p = units[k]->finish(); !p.empty()) {
      fwu::print_out("unit " + std::to_string(k + 1) + ": " + p + "\n");
      ++failed;
    }
  }
  fwu::print_out(std::to_string(n - static_cast<size_t>(failed)) + " units updated, " +
                 std::to_string(failed) + " failed\n");
  return failed == 0 ? 0 : 1;
}
