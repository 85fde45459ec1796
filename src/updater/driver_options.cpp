#include "updater/driver_options.h"

#include "base/console.h"
#include "base/numbers.h"
#include "image/image_file.h"

namespace fwu {
namespace {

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

Error set_image(const OptionSpec&, DriverTarget& to, const std::string& value) {
  to.inputs.load_image = [value, program = std::string(to.program)](const ImageLines& print) {
    return load_firmware(read_image(value, program), print);
  };
  return Error();
}

Error set_ports(const OptionSpec&, DriverTarget& to, const std::string& value) {
  to.inputs.list_ports = [value](std::vector<PortInfo>& ports) {
    return list_ports_from_file(value, ports);
  };
  return Error();
}

Error set_max_passes(const OptionSpec& spec, DriverTarget& to, const std::string& value) {
  uint64_t passes = 0;
  if (Error e = parse_whole(value, spec.range.low, spec.range.high, passes); !e.ok()) {
    return bad_value(spec.names, value, e.text());
  }
  to.inputs.max_passes = static_cast<int>(passes);
  return Error();
}

Error set_pause_scale(const OptionSpec& spec, DriverTarget& to, const std::string& value) {
  const double most = static_cast<double>(spec.range.high);
  if (Error e = parse_decimal(value, most, to.inputs.pause_scale); !e.ok()) {
    return bad_value(spec.names, value, e.text());
  }
  return Error();
}

}  // namespace

const std::array<Option<DriverTarget>, 4> kDriverOptions = {{
    {{.names = "--image", .value = "FILE", .completion = ValueCompletion::kFile}, set_image},
    {{.names = "--ports", .value = "FILE", .completion = ValueCompletion::kFile}, set_ports},
    {{.names = "--max-passes", .value = "N", .range = {0, 1'000'000'000}, .fallback = "1000"},
     set_max_passes},
    // The largest --pause-scale: pauses of 1000 s and 5000 s are already past any use, and a
    // larger factor soon gives a pause that the clock's 64-bit nanoseconds cannot hold.
    {{.names = "--pause-scale", .value = "X", .range = {0, 1000}, .fallback = "1"},
     set_pause_scale},
}};

OptionSpec driver_option_spec(DriverInput input, std::string_view help) {
  OptionSpec spec = kDriverOptions[static_cast<size_t>(input)].spec;
  spec.help = help;
  return spec;
}

Error apply_driver_option(DriverInput input, const std::string& value, DriverInputs& in,
                          std::string_view program) {
  const Option<DriverTarget>& option = kDriverOptions[static_cast<size_t>(input)];
  DriverTarget target{in, program};
  return option.apply(option.spec, target, value);
}

}  // namespace fwu
