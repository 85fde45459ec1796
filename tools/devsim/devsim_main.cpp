// devsim: the device simulator's command line.
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/numbers.h"
#include "base/version.h"
#include "image/firmware.h"
#include "image/image_file.h"
#include "tools/devsim/devsim.h"

namespace {

using namespace fwu::devsim;

volatile std::sig_atomic_t ending_signal = 0;
extern "C" void note_ending_signal(int) { ending_signal = 1; }

// One line or two for each option; the manual page (doc/man/devsim.1) says what each does at
// length, the faults' selectors, the summary and the exit statuses.
constexpr const char* kHelp = R"(usage: devsim [options]
Plays the USB serial device (its main application and its firmware updater) on a new
pseudo-terminal, or on an existing tty, for the updater to talk to. An option's value is the
next word or follows '=' (--ports FILE, --ports=FILE); S is seconds, 0 to 1000000. Each
option at length, the faults' selectors and the summary: man devsim.

Where it is found and what it keeps:
  --ports FILE           keep FILE listing the devices' current ports, in device order
  --list-extra ENTRY     also list ENTRY, before the devices: PATH or PATH,VID,PID (repeatable)
  --record DIR           write what arrives into DIR: each section's data and tag, and the
                         host's bytes of each connection
  --image FILE           at the end, compare each received section with FILE's

The device (these apply to the device being described, see --next-device):
  --start main|updater   the program it starts in (default: main)
  --return other|main    what a restart brings back (default: other)
  --restart-delay S      seconds between closing its port and coming back (default: 1)
  --usb-id VID:PID|none  identifiers it is listed with (default: 0483:5740); none: not USB
  --tty PATH             serve on the existing tty PATH (e.g. /dev/ttyGS0) instead of a pty
  --restart-hook CMD     with --tty: a restart closes PATH, runs CMD with /bin/sh -c, then
                         reopens PATH
  --vanish-hook CMD      with --tty: run CMD with /bin/sh -c after closing PATH for good
  --publish PATH         list PATH instead of the device's own path (e.g. /dev/ttyACM0)
  --location TEXT        where it is listed as attached (default: 1-K for the K-th device)
  --serial TEXT          its USB serial number (default: DEVSIM and K in four digits)
  --appear-after S       its port opens and is listed only S seconds after devsim started
  --after-done restart|vanish
                         once updated: restart into its main application (default), or
                         close its port for good
  --units N              serve N units at its place in turn, 1 to 9999 (default: 1)
  --unit-gap S           seconds between a unit vanishing and the next appearing (default: 4)

Faults (of the device being described):
  --fault SEL=ACTION     at the answers SEL selects, do ACTION instead (repeatable), e.g.
                         --fault block-ack:3=none  --fault start-ack:maincode=wrong:07
  --vanish SEL[:half]    same as --fault SEL=vanish (with :half, =vanish-half)
  --prompt STYLE         normal | upper | echo-lf | partial[:N] | slow:SECONDS | extra |
                         late:SECONDS
  --silent               read everything, answer nothing
  --flood                write output without a pause for as long as the port exists

Several devices:
  --devices N            make the device being described N alike devices, 1 to 256
  --next-device          the device options that follow describe one more device

The run:
  --until-done           end once a device has finished (all three sections, then the
                         switch frame)
  --until-all-done       end once every device has finished or vanished for good
  --max-seconds S        end after S seconds at the latest
  --verbose              report each event on standard error
  -h, --help             show this text
  --version              show the version
SIGTERM and SIGINT end the run cleanly; then what each device received is printed.
Exit status: 0 the run ended normally (with --image: what was received matches); 1 a section
differs from --image's or is missing; 2 a bad command line or --image; 3 --max-seconds passed
before --until-done or --until-all-done was reached; 4 the simulator could not run as asked.
)";

int usage_error(const std::string& why) {
  fwu::print_err("devsim: " + why + "\n");
  fwu::print_err("usage: devsim [options]; see devsim --help\n");
  return 2;
}

// The longest time any option takes: over eleven days, past any run, and far inside what the
// clocks' 64-bit nanoseconds hold (a delay is turned into them).
constexpr double kMaxSeconds = 1e6;
// The most devices one --devices gives: each is a pty master and (Linux) a watch on its slave's
// opens, so 256 of them hold about 520 descriptors, inside the 1024 that select() serves where
// the devices wait with it (see raise_descriptor_limit).
constexpr uint64_t kMaxDevices = 256;
// The most units one device's place serves in turn (--units): a long shift's worth.
constexpr uint64_t kMaxUnits = 9999;

std::string bad(const char* option, const std::string& value, const std::string& why) {
  return std::string("bad ") + option + " '" + value + "': " + why;
}

std::string seconds(const char* option, const std::string& text, double& value) {
  if (fwu::Error e = fwu::parse_decimal(text, kMaxSeconds, value); !e.ok()) {
    return bad(option, text, e.text() + " seconds");
  }
  return "";
}

std::string count(const char* option, const std::string& text, uint64_t most, int& value) {
  uint64_t n = 0;
  if (fwu::Error e = fwu::parse_whole(text, 1, most, n); !e.ok())
    return bad(option, text, e.text());
  value = static_cast<int>(n);
  return "";
}

// A text for PATH, VID, PID or LOCATION of the port list, which refuses any control character
// there (below 0x20, or 0x7F).
bool plain_field(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
  });
}

struct Options {
  Config config;
  std::vector<int> copies{1};  // per described device
  std::string image;
  bool until_done = false;
  bool until_all_done = false;
  double max_seconds = 0;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Every option acts where it stands on the command line (CLI11's trigger_on_parse): the device
// options after --next-device describe the device it added, and a repeated option's last value
// wins. A value refused by its option ends the parse with the option's text.
class Parser {
 public:
  explicit Parser(CLI::App& app) : app_(app) {}

  void flag(const char* name, std::function<void()> act) {
    app_.add_flag_callback(name, std::move(act))->disable_flag_override()->trigger_on_parse();
  }
  void option(const char* name, const char* value,
              std::function<std::string(const std::string&)> apply) {
    app_.add_option_function<std::string>(name,
                                          [apply](const std::string& text) {
                                            if (std::string why = apply(text); !why.empty()) {
                                              throw CLI::ValidationError(why);
                                            }
                                          })
        ->type_name(value)
        ->trigger_on_parse();
  }
  // Empty, these would read as not given at all.
  void name(const char* option, const char* value, std::string& into) {
    this->option(option, value, [option, &into](const std::string& v) {
      if (v.empty()) return std::string(option) + " needs a name, not an empty one";
      into = v;
      return std::string();
    });
  }

 private:
  CLI::App& app_;
};

// Parses argv into `o`; an error text for a bad command line.
std::string parse(int argc, char** argv, Options& o) {
  std::vector<DeviceConfig>& devs = o.config.devices;
  // The device being described; looked up at each option, as --next-device adds one.
  auto dev = [&devs]() -> DeviceConfig& { return devs.back(); };
  using Text = const std::string&;
  CLI::App app;
  app.set_help_flag("-h,--help");
  Parser p(app);
  p.flag("--version", [&o] { o.version = true; });
  p.flag("--until-done", [&o] { o.until_done = true; });
  p.flag("--until-all-done", [&o] { o.until_all_done = true; });
  p.flag("--verbose", [&o] { o.verbose = true; });
  p.flag("--silent", [&] { dev().silent = true; });
  p.flag("--flood", [&] { dev().flood = true; });
  p.flag("--next-device", [&] {
    devs.emplace_back();
    o.copies.push_back(1);
  });
  p.name("--ports", "FILE", o.config.ports_file);
  p.name("--record", "DIR", o.config.record_dir);
  p.name("--image", "FILE", o.image);
  p.option("--tty", "PATH", [&](Text v) { return dev().tty = v, ""; });
  p.option("--restart-hook", "CMD", [&](Text v) { return dev().restart_hook = v, ""; });
  p.option("--vanish-hook", "CMD", [&](Text v) { return dev().vanish_hook = v, ""; });
  p.option("--publish", "PATH", [&](Text v) {
    if (!plain_field(v)) return "--publish: no tabs, line ends or other control characters";
    return dev().publish_path = v, "";
  });
  p.option("--start", "main|updater", [&](Text v) {
    if (v != "main" && v != "updater") return "--start takes main or updater";
    return dev().start = v == "main" ? Program::kMainApp : Program::kUpdater, "";
  });
  p.option("--return", "other|main", [&](Text v) {
    if (v != "main" && v != "other") return "--return takes other or main";
    return dev().comeback = v == "main" ? Comeback::kMainApp : Comeback::kOther, "";
  });
  p.option("--restart-delay", "S",
           [&](Text v) { return seconds("--restart-delay", v, dev().restart_delay); });
  p.option("--location", "TEXT", [&](Text v) {
    if (!plain_field(v)) return "--location: no tabs, line ends or other control characters";
    return dev().location = v, "";
  });
  p.option("--serial", "TEXT", [&](Text v) {
    // The device's own text: any byte the port-list file can carry.
    if (v.find_first_of("\t\n") != std::string::npos) return "--serial: no tabs or line feeds";
    return dev().serial = v, "";
  });
  p.option("--appear-after", "S",
           [&](Text v) { return seconds("--appear-after", v, dev().appear_after); });
  p.option("--after-done", "restart|vanish", [&](Text v) {
    if (v != "restart" && v != "vanish") return "--after-done takes restart or vanish";
    return dev().after_done = v == "restart" ? AfterDone::kRestart : AfterDone::kVanish, "";
  });
  p.option("--units", "N", [&](Text v) { return count("--units", v, kMaxUnits, dev().units); });
  p.option("--unit-gap", "S", [&](Text v) { return seconds("--unit-gap", v, dev().unit_gap); });
  p.option("--max-seconds", "S", [&](Text v) {
    if (!seconds("--max-seconds", v, o.max_seconds).empty() || o.max_seconds <= 0) {
      return bad("--max-seconds", v, "not a number above 0, up to 1000000 seconds");
    }
    return std::string();
  });
  p.option("--devices", "N",
           [&](Text v) { return count("--devices", v, kMaxDevices, o.copies.back()); });
  p.option("--usb-id", "VID:PID|none", [&](Text v) {
    DeviceConfig& d = dev();
    const size_t colon = v.find(':');
    if (v == "none") {
      d.usb = false;
    } else if (colon == std::string::npos || !plain_field(v)) {
      return "--usb-id takes VID:PID or none";
    } else {
      d.usb = true;
      d.vid = v.substr(0, colon);
      d.pid = v.substr(colon + 1);
    }
    return "";
  });
  for (const char* name : {"--fault", "--vanish"}) {
    const bool vanish = std::string_view(name) == "--vanish";
    p.option(name, vanish ? "SEL[:half]" : "SEL=ACTION", [&, name, vanish](Text v) {
      Fault f;
      const fwu::Error e = vanish ? parse_vanish(v, f) : parse_fault(v, f);
      if (!e.ok()) return name + (" " + v) + ": " + e.text();
      dev().faults.push_back(f);
      return std::string();
    });
  }
  p.option("--prompt", "STYLE", [&](Text v) {
    if (fwu::Error e = parse_prompt(v, dev().prompt); !e.ok()) return "--prompt: " + e.text();
    return std::string();
  });
  p.option("--list-extra", "ENTRY", [&](Text v) {
    fwu::PortInfo port;
    const size_t c1 = v.find(',');
    if (!plain_field(v)) return "--list-extra: no tabs, line ends or other control characters";
    if (c1 == std::string::npos) {
      port.path = v;
    } else {
      const size_t c2 = v.find(',', c1 + 1);
      if (c2 == std::string::npos) return "--list-extra takes PATH or PATH,VID,PID";
      port = {v.substr(0, c1), true, v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1)};
    }
    o.config.extra_ports.push_back(port);
    return "";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    o.help = true;
    return "";
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  for (const DeviceConfig& d : devs) {
    if (d.tty.empty() && (!d.restart_hook.empty() || !d.vanish_hook.empty())) {
      return "--restart-hook and --vanish-hook need --tty";
    }
  }
  // Expand --devices N into N copies of the device it was given for; a location given for
  // them becomes a hub's, as no two devices are listed at one place.
  std::vector<DeviceConfig> expanded;
  for (size_t k = 0; k < devs.size(); ++k) {
    for (int n = 0; n < o.copies[k]; ++n) {
      expanded.push_back(devs[k]);
      std::optional<std::string>& at = expanded.back().location;
      if (o.copies[k] > 1 && at && !at->empty()) *at += "." + std::to_string(n + 1);
    }
  }
  for (size_t a = 0; a < expanded.size(); ++a) {
    for (size_t b = a + 1; b < expanded.size(); ++b) {
      if (!expanded[a].tty.empty() && expanded[a].tty == expanded[b].tty) {
        return "several devices cannot share the tty " + expanded[a].tty;
      }
    }
  }
  devs = std::move(expanded);
  return "";
}

std::optional<fwu::FirmWare> read_image(const std::string& path) {
  fwu::Bytes data;
  if (fwu::Error e = fwu::read_image_file(path, data); !e.ok()) {
    fwu::print_err("devsim: " + e.text() + "\n");
    return std::nullopt;
  }
  fwu::print_out("devsim: image " + path + ": ");
  return fwu::load_firmware(std::move(data));
}

// The exit status that the received sections earn (the manual page's EXIT STATUS).
int verdict(const Devsim& sim, const fwu::FirmWare* image, const Options& o) {
  if (!image) return 0;
  bool finished_any = false;
  for (size_t dev = 0; dev < sim.device_count(); ++dev) {
    for (Section s : kSections) {
      const SectionRecord rec = sim.section(s, dev);
      if (rec.complete && !section_matches(rec, *image, s)) return 1;
    }
    for (const UnitRecord& u : sim.earlier_units(dev)) {
      for (size_t k = 0; k < kSectionCount; ++k) {
        if (u.sections[k].complete && !section_matches(u.sections[k], *image, kSections[k]))
          return 1;
      }
    }
    finished_any = finished_any || sim.finished(dev);
  }
  if (o.until_done && !finished_any) return 1;
  return 0;
}

// Whether the run reached the end that --until-done or --until-all-done asks for.
bool reached_end(const Devsim& sim, const Options& o) {
  bool any = false, all = true;
  for (size_t d = 0; d < sim.device_count(); ++d) {
    any = any || sim.finished(d);
    all = all && sim.through(d);
  }
  return (o.until_done && any) || (o.until_all_done && all);
}

// A soft limit below what the devices need (macOS's default is 256) is raised, though never past
// FD_SETSIZE: the devices wait with select(), which serves no descriptor from there on.
void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want =
      r.rlim_max == RLIM_INFINITY ? FD_SETSIZE : std::min<rlim_t>(r.rlim_max, FD_SETSIZE);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::string why = parse(argc, argv, o); !why.empty()) return usage_error(why);
  if (o.help) {
    fwu::print_out(kHelp);
    return 0;
  }
  if (o.version) {
    fwu::print_out(std::string("devsim ") + fwu::kVersion + "\n");
    return 0;
  }
  std::optional<fwu::FirmWare> image;
  if (!o.image.empty()) {
    image = read_image(o.image);
    if (!image) return usage_error("--image " + o.image + " cannot be read or is no valid image");
  }
  if (o.verbose) {
    o.config.log = [](const std::string& line) { fwu::print_err("devsim: " + line + "\n"); };
  }

  raise_descriptor_limit();
  // Block the ending signals before any thread starts, so that all of them inherit the mask and
  // only this thread, which unblocks them below, takes the signals.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction on_ending {};
  on_ending.sa_handler = note_ending_signal;
  sigemptyset(&on_ending.sa_mask);
  sigaction(SIGTERM, &on_ending, nullptr);
  sigaction(SIGINT, &on_ending, nullptr);

  // The summary tells only how many bytes each connection brought, and a record folder takes
  // them at the connection's end: a run of many units need not hold them all.
  o.config.keep_connections = false;
  Devsim sim(o.config);
  if (fwu::Error e = sim.start(); !e.ok()) {
    sim.stop();
    fwu::print_err("devsim: " + e.text() + "\n");
    return 4;
  }
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    const timespec tick{0, 20'000'000};
    nanosleep(&tick, nullptr);  // a signal ends it early
    if (ending_signal) break;
    if (reached_end(sim, o)) break;
    const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - begin;
    if (o.max_seconds > 0 && ran.count() >= o.max_seconds) {
      if (o.until_done || o.until_all_done) status = 3;
      break;
    }
  }
  sim.stop();
  fwu::print_out(sim.summary(image ? &*image : nullptr));
  if (status == 0) status = verdict(sim, image ? &*image : nullptr, o);
  if (status == 0 && !sim.problems().empty()) status = 4;
  return status;
}
