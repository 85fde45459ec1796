/*
 * Turns devsim's command line into a CommandLine by means of one table, in which an entry pairs an
 * option's description with the function that applies its value. Options act in the order given:
 * device options write to the last entry of config.devices, and --next-device appends a fresh
 * entry for the options after it. config.devices and copies run in parallel, one entry of each per
 * described device, so they have to grow together. Once the options are read, expand_devices
 * checks what depends on several of them and replaces the described devices with the devices to
 * run. The help text is built from the same table.
 */
#include "tools/devsim/devsim_options.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/numbers.h"

namespace fwu::devsim {
namespace {

using Text = const std::string&;
using enum ValueCompletion;

// The longest time any option takes: over eleven days, past any run, and far inside what the
// clocks' 64-bit nanoseconds hold (a delay is turned into them).
constexpr uint64_t kMaxSeconds = 1'000'000;
// Shared by the options for which 0 is a valid time; --max-seconds states a range of its own
// because it refuses 0.
constexpr OptionRange kSeconds = {0, kMaxSeconds};
// The most devices one --devices gives: each is a pty master and (Linux) a watch on its slave's
// opens, so 256 of them hold about 520 descriptors, inside the 1024 that select() serves where
// the devices wait with it (see raise_descriptor_limit).
constexpr uint64_t kMaxDevices = 256;
// The most units one device's place serves in turn (--units): a long shift's worth.
constexpr uint64_t kMaxUnits = 9999;

// The device being described; --next-device adds one.
DeviceConfig& dev(CommandLine& line) { return line.config.devices.back(); }

// Reads a time straight into the caller's field. Only the upper limit is handed to the parser:
// spec.range.low is not looked at here, so an option that refuses its low end has to test for that
// itself, as --max-seconds does.
Error seconds(const OptionSpec& spec, Text text, double& value) {
  if (Error e = parse_decimal(text, static_cast<double>(spec.range.high), value); !e.ok()) {
    return bad_value(spec.names, text, e.text() + " seconds", Quoted::kSingle);
  }
  return Error();
}

// Reads a whole number within the option's range, both ends taken from its table entry. The number
// goes through a local, so a refused text leaves the caller's value as it was.
Error count(const OptionSpec& spec, Text text, int& value) {
  uint64_t n = 0;
  if (Error e = parse_whole(text, spec.range.low, spec.range.high, n); !e.ok()) {
    return bad_value(spec.names, text, e.text(), Quoted::kSingle);
  }
  // The narrowing loses nothing as long as the option's upper limit fits an int; those in the
  // table are 9999 and 256. A new option with a larger limit would need a wider field.
  value = static_cast<int>(n);
  return Error();
}

// Empty, these would read as not given at all.
Error name(const OptionSpec& spec, Text text, std::string& into) {
  if (text.empty()) return Error(std::string(spec.names) + " needs a name, not an empty one");
  into = text;
  return Error();
}

// A text for PATH, VID, PID or LOCATION of the port list, which refuses any control character
// there (below 0x20, or 0x7F).
bool plain_field(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there, count
    // as below 0x20 and be refused. An empty text passes, as it has no character to refuse.
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
  });
}

// Stores the text only if the port list can carry it; on refusal `into` keeps its earlier value.
// Unlike name(), it accepts an empty text.
Error no_controls(const OptionSpec& spec, Text text, std::string& into) {
  if (!plain_field(text)) {
    return Error(std::string(spec.names) + ": no tabs, line ends or other control characters");
  }
  into = text;
  return Error();
}

Error set_usb_id(const OptionSpec&, CommandLine& line, Text v) {
  DeviceConfig& d = dev(line);
  const size_t colon = v.find(':');
  // Tested before the colon, since "none" has no colon and would otherwise be refused as
  // malformed.
  if (v == "none") {
    d.usb = false;
  } else if (colon == std::string::npos || !plain_field(v)) {
    return Error("--usb-id takes VID:PID or none");
  } else {
    // Set again explicitly, so that an earlier --usb-id none is undone and the last value given
    // wins.
    d.usb = true;
    // The first colon splits the text: in 0483:5740 it is at index 4, so vid gets the four
    // characters before it and pid everything from index 5 on.
    d.vid = v.substr(0, colon);
    d.pid = v.substr(colon + 1);
  }
  return Error();
}

// Serves both --fault and --vanish. The two differ only in their parser, and either way the result
// is a Fault in the same list.
Error add_fault(const OptionSpec& spec, CommandLine& line, Text v) {
  Fault f;
  // The parser is chosen by the option's name as the table spells it, so renaming --vanish there
  // without changing this test would send its values to parse_fault.
  const Error e = spec.names == "--vanish" ? parse_vanish(v, f) : parse_fault(v, f);
  if (!e.ok()) return Error(std::string(spec.names) + " " + v + ": " + e.text());
  // Appended rather than replaced: repeated options add up, and the faults of both options stay in
  // command-line order.
  dev(line).faults.push_back(f);
  return Error();
}

// Takes PATH alone or PATH,VID,PID. The control-character test covers the whole entry at once, so
// the pieces cut from it need no test of their own.
Error add_extra(const OptionSpec&, CommandLine& line, Text v) {
  PortInfo port;
  const size_t c1 = v.find(',');
  if (!plain_field(v)) return Error("--list-extra: no tabs, line ends or other control characters");
  // With a path alone, the remaining fields keep PortInfo's defaults.
  if (c1 == std::string::npos) {
    port.path = v;
  } else {
    const size_t c2 = v.find(',', c1 + 1);
    if (c2 == std::string::npos) return Error("--list-extra takes PATH or PATH,VID,PID");
    // For /dev/ttyUSB0,0403,6001 the commas are at 12 and 17: the path is the first 12 characters,
    // VID the 17 - 12 - 1 = 4 from index 13, and PID the rest from 18. Being the rest, PID would
    // include any further comma. The true marks the port as USB, and the fields not named here
    // keep their defaults.
    port = {v.substr(0, c1), true, v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1)};
  }
  // Belongs to the whole run and not to a device, so its place relative to --next-device makes no
  // difference.
  line.config.extra_ports.push_back(port);
  return Error();
}

// The in-order setting is essential: the device options write to whichever device is last at that
// moment, so applying them in another order would give them to the wrong device. The limit 1000000
// in the intro is written out by hand and has to follow kMaxSeconds.
const ProgramSpec kProgram = {
    .name = "devsim",
    .usage = "usage: devsim [options]\n",
    // One line or two for each option; the manual page (doc/man/devsim.1) says what each does at
    // length, the faults' selectors, the summary and the exit statuses.
    .intro =
        "Plays the USB serial device (its main application and its firmware updater) on a new\n"
        "pseudo-terminal, or on an existing tty, for the updater to talk to. An option's value "
        "is the\nnext word or follows '=' (--ports FILE, --ports=FILE); S is seconds, 0 to "
        "1000000. Each\noption at length, the faults' selectors and the summary: man devsim.\n",
    .outro =
        "SIGTERM and SIGINT end the run cleanly; then what each device received is printed.\n"
        "Exit status: 0 the run ended normally (with --image: what was received matches); "
        "1 a section\ndiffers from --image's or is missing; 2 a bad command line or "
        "--image; 3 --max-seconds passed\nbefore --until-done or --until-all-done was "
        "reached; 4 the simulator could not run as asked.\n",
    .column = 25,
    .long_label = LongLabel::kOwnLine,
    .order = ApplyOrder::kInOrder,
};

// An entry is a description followed by the function that applies the value; headings, --help and
// --version have no function. A function writes either to dev(l), the device being described, or
// to a field of the whole run. Entries stand under the heading they belong to, so a new option
// goes below the right one.
const Option<CommandLine> kOptions[] = {
    {{.help = "\nWhere it is found and what it keeps:", .role = OptionRole::kHeading}},
    {{.names = "--ports",
      .value = "FILE",
      .help = "keep FILE listing the devices' current ports, in device order",
      .completion = kFile},
     [](const OptionSpec& s, CommandLine& l, Text v) { return name(s, v, l.config.ports_file); }},
    {{.names = "--list-extra",
      .value = "ENTRY",
      .help = "also list ENTRY, before the devices: PATH or PATH,VID,PID (repeatable)"},
     add_extra},
    {{.names = "--record",
      .value = "DIR",
      .help = "write what arrives into DIR: each section's data and tag, and the\n"
              "host's bytes of each connection",
      .completion = kFolder},
     [](const OptionSpec& s, CommandLine& l, Text v) { return name(s, v, l.config.record_dir); }},
    {{.names = "--image",
      .value = "FILE",
      .help = "at the end, compare each received section with FILE's",
      .completion = kFile},
     [](const OptionSpec& s, CommandLine& l, Text v) { return name(s, v, l.image); }},
    {{.help = "\nThe device (these apply to the device being described, see --next-device):",
      .role = OptionRole::kHeading}},
    {{.names = "--start",
      .value = "main|updater",
      .help = "the program it starts in (default: {default})",
      .fallback = "main",
      .completion = kWords,
      .words = "main updater"},
     [](const OptionSpec&, CommandLine& l, Text v) {
       // The accepted words are tested here and also listed in .words for completion, so a new
       // word has to be added in both places. The same goes for --return and --after-done.
       if (v != "main" && v != "updater") return Error("--start takes main or updater");
       // After the test above, anything but "main" can only be "updater".
       dev(l).start = v == "main" ? Program::kMainApp : Program::kUpdater;
       return Error();
     }},
    {{.names = "--return",
      .value = "other|main",
      .help = "what a restart brings back (default: {default})",
      .fallback = "other",
      .completion = kWords,
      .words = "other main"},
     [](const OptionSpec&, CommandLine& l, Text v) {
       if (v != "main" && v != "other") return Error("--return takes other or main");
       dev(l).comeback = v == "main" ? Comeback::kMainApp : Comeback::kOther;
       return Error();
     }},
    {{.names = "--restart-delay",
      .value = "S",
      .help = "seconds between closing its port and coming back (default: {default})",
      .range = kSeconds,
      .fallback = "1"},
     [](const OptionSpec& s, CommandLine& l, Text v) {
       return seconds(s, v, dev(l).restart_delay);
     }},
    {{.names = "--usb-id",
      .value = "VID:PID|none",
      .help = "identifiers it is listed with (default: {default}); none: not USB",
      .fallback = "0483:5740",
      .completion = kWords,
      .words = "none"},
     set_usb_id},
    {{.names = "--tty",
      .value = "PATH",
      .help = "serve on the existing tty PATH (e.g. /dev/ttyGS0) instead of a pty",
      .completion = kFile},
     [](const OptionSpec&, CommandLine& l, Text v) { return dev(l).tty = v, Error(); }},
    {{.names = "--restart-hook",
      .value = "CMD",
      .help = "with --tty: a restart closes PATH, runs CMD with /bin/sh -c, then\nreopens PATH"},
     [](const OptionSpec&, CommandLine& l, Text v) { return dev(l).restart_hook = v, Error(); }},
    {{.names = "--vanish-hook",
      .value = "CMD",
      .help = "with --tty: run CMD with /bin/sh -c after closing PATH for good"},
     [](const OptionSpec&, CommandLine& l, Text v) { return dev(l).vanish_hook = v, Error(); }},
    {{.names = "--publish",
      .value = "PATH",
      .help = "list PATH instead of the device's own path (e.g. /dev/ttyACM0)",
      .completion = kFile},
     [](const OptionSpec& s, CommandLine& l, Text v) {
       // This text takes the place of the path in the port list, so it has to meet the list's rule
       // for PATH.
       return no_controls(s, v, dev(l).publish_path);
     }},
    {{.names = "--location",
      .value = "TEXT",
      .help = "where it is listed as attached (default: 1-K for the K-th device)"},
     [](const OptionSpec& s, CommandLine& l, Text v) {
       // The field is an optional, which no_controls cannot fill directly. Going through a local
       // also leaves it unset when the text is refused, so that "not given" stays distinct from
       // "given".
       std::string location;
       Error e = no_controls(s, v, location);
       if (e.ok()) dev(l).location = location;
       return e;
     }},
    {{.names = "--serial",
      .value = "TEXT",
      .help = "its USB serial number (default: DEVSIM and K in four digits)"},
     [](const OptionSpec&, CommandLine& l, Text v) {
       // The device's own text: any byte the port-list file can carry.
       if (v.find_first_of("\t\n") != std::string::npos) {
         // Looser than no_controls: a carriage return, for instance, passes here but is refused
         // for --location.
         return Error("--serial: no tabs or line feeds");
       }
       dev(l).serial = v;
       return Error();
     }},
    {{.names = "--appear-after",
      .value = "S",
      .help = "its port opens and is listed only S seconds after devsim started",
      .range = kSeconds},
     [](const OptionSpec& s, CommandLine& l, Text v) {
       return seconds(s, v, dev(l).appear_after);
     }},
    {{.names = "--after-done",
      .value = "restart|vanish",
      .help = "once updated: restart into its main application (default), or\n"
              "close its port for good",
      .completion = kWords,
      .words = "restart vanish"},
     [](const OptionSpec&, CommandLine& l, Text v) {
       if (v != "restart" && v != "vanish") return Error("--after-done takes restart or vanish");
       dev(l).after_done = v == "restart" ? AfterDone::kRestart : AfterDone::kVanish;
       return Error();
     }},
    {{.names = "--units",
      .value = "N",
      .help = "serve N units at its place in turn, {range} (default: {default})",
      .range = {1, kMaxUnits},
      .fallback = "1"},
     [](const OptionSpec& s, CommandLine& l, Text v) { return count(s, v, dev(l).units); }},
    {{.names = "--unit-gap",
      .value = "S",
      .help = "seconds between a unit vanishing and the next appearing (default: {default})",
      .range = kSeconds,
      .fallback = "4"},
     [](const OptionSpec& s, CommandLine& l, Text v) { return seconds(s, v, dev(l).unit_gap); }},
    {{.help = "\nFaults (of the device being described):", .role = OptionRole::kHeading}},
    {{.names = "--fault",
      .value = "SEL=ACTION",
      .help = "at the answers SEL selects, do ACTION instead (repeatable), e.g.\n"
              "--fault block-ack:3=none  --fault start-ack:maincode=wrong:07"},
     add_fault},
    {{.names = "--vanish",
      .value = "SEL[:half]",
      .help = "same as --fault SEL=vanish (with :half, =vanish-half)"},
     add_fault},
    {{.names = "--prompt",
      .value = "STYLE",
      .help = "normal | upper | echo-lf | partial[:N] | slow:SECONDS | extra |\nlate:SECONDS",
      .completion = kWords,
      .words = "normal upper echo-lf partial extra slow: late:"},
     [](const OptionSpec&, CommandLine& l, Text v) {
       if (Error e = parse_prompt(v, dev(l).prompt); !e.ok()) return Error("--prompt: " + e.text());
       return Error();
     }},
    {{.names = "--silent", .help = "read everything, answer nothing"},
     [](const OptionSpec&, CommandLine& l, Text) { return dev(l).silent = true, Error(); }},
    {{.names = "--flood", .help = "write output without a pause for as long as the port exists"},
     [](const OptionSpec&, CommandLine& l, Text) { return dev(l).flood = true, Error(); }},
    {{.help = "\nSeveral devices:", .role = OptionRole::kHeading}},
    {{.names = "--devices",
      .value = "N",
      .help = "make the device being described N alike devices, {range}",
      .range = {1, kMaxDevices}},
     [](const OptionSpec& s, CommandLine& l, Text v) { return count(s, v, l.copies.back()); }},
    {{.names = "--next-device", .help = "the device options that follow describe one more device"},
     [](const OptionSpec&, CommandLine& l, Text) {
       // The new device starts from DeviceConfig's defaults and takes over nothing from the one
       // before it.
       l.config.devices.emplace_back();
       // Keeps copies in step with devices; expand_devices reads copies[k] for device k and would
       // run past the end without this entry.
       l.copies.push_back(1);
       return Error();
     }},
    {{.help = "\nThe run:", .role = OptionRole::kHeading}},
    {{.names = "--until-done",
      .help = "end once a device has finished (all three sections, then the\nswitch frame)"},
     [](const OptionSpec&, CommandLine& l, Text) { return l.until_done = true, Error(); }},
    {{.names = "--until-all-done",
      .help = "end once every device has finished or vanished for good"},
     [](const OptionSpec&, CommandLine& l, Text) { return l.until_all_done = true, Error(); }},
    {{.names = "--max-seconds",
      .value = "S",
      .help = "end after S seconds at the latest",
      .range = {0, kMaxSeconds, OptionRange::Low::kRefused}},
     [](const OptionSpec& s, CommandLine& l, Text v) {
       // A 0 gets through seconds() and is caught by the second test: in max_seconds 0 stands for
       // "no limit", so accepting it would turn a limit into none. The text from seconds() is
       // dropped for one that states the lower bound as well.
       if (!seconds(s, v, l.max_seconds).ok() || l.max_seconds <= 0) {
         return bad_value(
             s.names, v, "not a number above 0, up to " + std::to_string(s.range.high) + " seconds",
             Quoted::kSingle);
       }
       return Error();
     }},
    {{.names = "--verbose", .help = "report each event on standard error"},
     [](const OptionSpec&, CommandLine& l, Text) { return l.verbose = true, Error(); }},
    {{.names = "-h,--help", .help = "show this text", .role = OptionRole::kHelp}},
    {{.names = "--version", .help = "show the version", .role = OptionRole::kVersion}},
};

// Expands --devices N into N copies of the device it was given for; a location given for them
// becomes a hub's, as no two devices are listed at one place.
Error expand_devices(CommandLine& line) {
  std::vector<DeviceConfig>& devs = line.config.devices;
  // Checked only after all options are read, so a hook may stand before its --tty on the command
  // line. Looking at the devices before they are copied is enough, as copies have the same hooks
  // and tty.
  for (const DeviceConfig& d : devs) {
    if (d.tty.empty() && (!d.restart_hook.empty() || !d.vanish_hook.empty())) {
      return Error("--restart-hook and --vanish-hook need --tty");
    }
  }
  std::vector<DeviceConfig> expanded;
  for (size_t k = 0; k < devs.size(); ++k) {
    // The copies of one device stay next to each other, in the order described. With --devices 2
    // for the first device and one more after --next-device, copies is {2, 1} and the result is
    // first, first, second.
    for (int n = 0; n < line.copies[k]; ++n) {
      expanded.push_back(devs[k]);
      // Refers into the element just added, so it must not be used past the next push_back, which
      // may move the elements.
      std::optional<std::string>& at = expanded.back().location;
      // With --location 1-2 --devices 3 the copies get 1-2.1, 1-2.2 and 1-2.3; a device that
      // stands for one keeps 1-2 as it is. The suffixes do not pile up, because each copy is made
      // from the unchanged devs[k]. A location that was not given, or is empty, is left alone.
      if (line.copies[k] > 1 && at && !at->empty()) *at += "." + std::to_string(n + 1);
    }
  }
  // Runs on the expanded list, so --tty together with --devices 2 is refused just like two
  // described devices naming one tty. Devices without a tty get a pty each and cannot collide.
  for (size_t a = 0; a < expanded.size(); ++a) {
    for (size_t b = a + 1; b < expanded.size(); ++b) {
      if (!expanded[a].tty.empty() && expanded[a].tty == expanded[b].tty) {
        return Error("several devices cannot share the tty " + expanded[a].tty);
      }
    }
  }
  // Replaced only after the checks have passed, so an error leaves the described devices in place.
  // From here on copies no longer matches devices by index, so a CommandLine must be expanded only
  // once.
  devs = std::move(expanded);
  return Error();
}

}  // namespace

const ProgramSpec& devsim_program() { return kProgram; }

// The span refers to the constant table, so it stays valid for the whole run.
std::span<const Option<CommandLine>> devsim_options() { return kOptions; }

std::string devsim_help() { return help_text(kProgram, specs_of(devsim_options())); }

// Reads the options first, then checks and expands the devices. `line` is ready to run from only
// when the returned Error is ok and `request` does not ask for something else, such as the help.
Error parse_devsim_options(int argc, const char* const* argv, CommandLine& line, Request& request) {
  // parse_options needs a string for its last result, which is not read here.
  std::string unused;
  // A request for help returns before the checks across options, so --help is answered even beside
  // a hook that lacks its --tty. The Error returned is then an ok one, and the caller has to look
  // at `request`.
  if (Error e = parse_options(kProgram, devsim_options(), line, argc, argv, request, unused);
      !e.ok() || request == Request::kHelp) {
    return e;
  }
  return expand_devices(line);
}

}  // namespace fwu::devsim
