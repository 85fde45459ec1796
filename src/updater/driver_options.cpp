#include "updater/driver_options.h"

#include "base/console.h"
#include "base/numbers.h"
#include "image/image_file.h"

namespace fwu {
namespace {

constexpr uint64_t kMaxPasses = 1'000'000'000;

// The largest --pause-scale: pauses of 1000 s and 5000 s are already past any use, and a larger
// factor soon gives a pause that the clock's 64-bit nanoseconds cannot hold.
constexpr double kMaxPauseScale = 1000;

// An unreadable file counts as an empty image, as an unreadable resource does. A file that the
// reader refuses (a directory, one over the size limit) is named on standard error too, since an
// empty image alone would hide why.
Bytes read_image(const std::string& path, const std::string& program) {
  Bytes data;
  ReadFailure failure = ReadFailure::kNone;
  if (Error e = read_image_file(path, data, &failure); !e.ok()) {
    if (failure == ReadFailure::kRefused) print_err(program + ": " + e.text() + "\n");
    return {};
  }
  return data;
}

Error bad(std::string_view option, const std::string& value, const Error& why) {
  return Error("bad " + std::string(option) + " " + value + ": " + why.text());
}

}  // namespace

Error apply_driver_option(std::string_view option, const std::string& value, DriverInputs& in,
                          const std::string& program) {
  if (option == "--image") {
    in.load_image = [value, program](const ImageLines& print) {
      return load_firmware(read_image(value, program), print);
    };
  } else if (option == "--ports") {
    in.list_ports = [value](std::vector<PortInfo>& ports) {
      return list_ports_from_file(value, ports);
    };
  } else if (option == "--max-passes") {
    uint64_t passes = 0;
    if (Error e = parse_whole(value, 0, kMaxPasses, passes); !e.ok()) return bad(option, value, e);
    in.max_passes = static_cast<int>(passes);
  } else if (Error e = parse_decimal(value, kMaxPauseScale, in.pause_scale); !e.ok()) {
    return bad(option, value, e);
  }
  return Error();
}

}  // namespace fwu
