// devsim: the device simulator's command line.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/version.h"
#include "image/firmware.h"
#include "image/image_file.h"
#include "tools/devsim/devsim.h"

namespace {

using namespace fwu::devsim;

volatile std::sig_atomic_t ending_signal = 0;
extern "C" void note_ending_signal(int) { ending_signal = 1; }

constexpr const char* kHelp = R"(usage: devsim [options]
Plays the USB serial device (its main application and its firmware updater) on a new
pseudo-terminal, or on an existing tty, for the updater to talk to.

Where it is found and what it keeps:
  --ports FILE           keep FILE listing the devices' current ports, in device order, as
                         PATH<TAB>VID<TAB>PID<TAB>LOCATION<TAB>SERIAL (the last two as far as
                         known); a device's line is missing while it restarts
  --list-extra ENTRY     also list ENTRY, before the devices: PATH or PATH,VID,PID (repeatable)
  --record DIR           write what arrives into DIR: fwupdater.data, fwupdater.tag, maincode.*,
                         fpgacore.* and conn-N.raw (the host's bytes of each connection); with
                         several devices into DIR/device-K
  --image FILE           at the end, compare each received section with FILE's

The device (these apply to the device being described, see --next-device):
  --start main|updater   the program it starts in (default: main)
  --return other|main    what a restart brings back: the other program (default), or the main
                         application again (an updater that never takes over)
  --restart-delay S      seconds between closing its port and coming back (default: 1)
  --usb-id VID:PID|none  identifiers it is listed with (default: 0483:5740); none: not USB
  --tty PATH             serve on the existing tty PATH (e.g. /dev/ttyGS0) instead of a pty
  --restart-hook CMD     with --tty: a restart closes PATH, runs CMD with /bin/sh -c (the
                         environment has DEVSIM_RESTART_DELAY), then reopens PATH
  --vanish-hook CMD      with --tty: run CMD with /bin/sh -c after closing PATH for good
  --publish PATH         list PATH instead of the device's own path (e.g. /dev/ttyACM0)
  --location TEXT        where it is listed as attached, the same across its restarts
                         (default: 1-K for the K-th device; with --tty: unknown, as the host
                         sees the real one); '' lists it as unknown. With --devices N, the
                         N devices get TEXT.1 ... TEXT.N (the ports of a hub at TEXT). Two
                         devices may be given one location (one swapped in for the other,
                         with --appear-after); keeping them from being listed at once is yours
  --serial TEXT          its USB serial number, any bytes but tab and line feed, carried as
                         they stand (default: DEVSIM and K in four digits, e.g. DEVSIM0001;
                         with --tty: unknown); '' lists it without one. With --devices N,
                         all N get TEXT. Location and serial are listed for USB ports only
  --appear-after S       its port opens and is listed only S seconds after devsim started
  --after-done restart|vanish
                         once its updater got the switch frame: restart into its main
                         application and stay listed at its location, answering its prompt
                         (default), or close its port for good (unplugged once updated)
  --units N              serve N units at its place in turn, as a production line does
                         (default: 1): once a unit vanished for good (updated, or a vanish
                         fault), the next appears at the same location --unit-gap seconds
                         later, in --start's program, with the next serial number: the first
                         unit's trailing number raised by the number of devices each time
                         (DEVSIM0001, DEVSIM0017, DEVSIM0033 ... for device 1 of 16), so that
                         no two units of the run share one. Every unit but the last vanishes
                         once updated, whatever --after-done says; faults apply to each unit,
                         counted afresh. The summary lists each earlier unit in a line;
                         --record puts a later unit's records into DIR/unit-K
  --unit-gap S           seconds between a unit vanishing and the next appearing (default: 4,
                         clear of the 3 s a station waits before it serves a place again)

Faults (of the device being described):
  --fault SEL=ACTION     at the answers SEL selects, do ACTION instead (repeatable; the first
                         fault that matches an answer wins)
        SEL     POINT[:SECTION][:N]
        POINT   prompt | echo | reply | start-ack | block-ack (or block) | tag-ack | end-ack
        SECTION fwupdater | maincode | fpgacore (start-ack, block-ack, tag-ack; default: any)
        N       the N-th time (from 1): block-ack counts the blocks of each section transfer,
                the others count from the device's start; default: every time
        ACTION  none | wrong:HEX (send these bytes instead) | delay:SECONDS | vanish |
                vanish-half (block-ack only: vanish after half of the block's data arrived)
        e.g.    --fault block-ack:3=none  --fault start-ack:maincode=wrong:07
                --fault echo=delay:2.0    --fault reply=wrong:AA55FF
  --vanish SEL[:half]    same as --fault SEL=vanish (with :half, =vanish-half), e.g.
                         --vanish block:3:half  --vanish tag-ack:maincode
  --prompt STYLE         normal | upper ("\r\nCMD :>") | echo-lf (the line feed echoed
                         first) | partial[:N] (the first N bytes, default 7) | slow:SECONDS
                         (one byte at a time) | extra (more text after the prompt)
  --silent               read everything, answer nothing
  --flood                write output without a pause for as long as the port exists

Several devices:
  --devices N            make the device being described N alike devices (each with its own
                         default location and serial)
  --next-device          the device options that follow describe one more device

The run:
  --until-done           end once a device has finished: it holds all three sections and its
                         updater got the switch frame AA 55 5A after the last of them
  --until-all-done       end once every device has finished (as above) or vanished for good
                         (with --units, its last unit)
  --max-seconds S        end after S seconds at the latest
  --verbose              report each event on standard error
  --help                 show this text
  --version              show the version
SIGTERM and SIGINT end the run cleanly. At the end, what each device received is printed on
standard output, under a line naming the device ("device 1 (USB 0483:5740 at 1-1, serial
DEVSIM0001), started as ..."; serial and location bytes outside printable ASCII as \xHH).

Exit status:
  0  the run ended normally (--until-done or --until-all-done reached, a signal, or
     --max-seconds without either) and, with --image, every section received whole matches
     the image and, with --until-done too, a device finished
  1  with --image: a section differs from the image, or one is missing (see above)
  2  a bad command line, or an --image that cannot be read or is no valid image
  3  --max-seconds passed before --until-done or --until-all-done was reached
  4  the simulator could not run as asked (a pty, tty, port-list file, record folder or hook
     failed; the summary names it)
)";

int usage_error(const std::string& why) {
  fwu::print_err("devsim: " + why + "\n");
  fwu::print_err("usage: devsim [options]; see devsim --help\n");
  return 2;
}

// The longest time any option takes: over eleven days, past any run, and far inside what the
// clocks' 64-bit nanoseconds hold (a delay is turned into them).
constexpr double kMaxSeconds = 1e6;
// The most devices one simulator plays: each is a pty and threads of its own.
constexpr int kMaxDevices = 100;
// The most units one device's place serves in turn (--units): a long shift's worth.
constexpr int kMaxUnits = 9999;

bool parse_seconds(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > kMaxSeconds) return false;
  value = v;
  return true;
}

bool parse_count(const std::string& text, int& value, int most = kMaxDevices) {
  if (text.empty() || text.size() > 4) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > most) return false;
  value = v;
  return true;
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

// Parses argv into `o`; an error text for a bad command line.
std::string parse(int argc, char** argv, Options& o) {
  std::vector<DeviceConfig>& devs = o.config.devices;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    DeviceConfig& d = devs.back();
    std::string v;
    if (opt == "--help") {
      o.help = true;
    } else if (opt == "--version") {
      o.version = true;
    } else if (opt == "--until-done") {
      o.until_done = true;
    } else if (opt == "--until-all-done") {
      o.until_all_done = true;
    } else if (opt == "--verbose") {
      o.verbose = true;
    } else if (opt == "--silent") {
      d.silent = true;
    } else if (opt == "--flood") {
      d.flood = true;
    } else if (opt == "--next-device") {
      devs.emplace_back();
      o.copies.push_back(1);
    } else if (opt == "--ports" || opt == "--record" || opt == "--image" || opt == "--tty" ||
               opt == "--restart-hook" || opt == "--vanish-hook" || opt == "--publish" ||
               opt == "--start" || opt == "--return" || opt == "--restart-delay" ||
               opt == "--usb-id" || opt == "--fault" || opt == "--vanish" || opt == "--prompt" ||
               opt == "--devices" || opt == "--max-seconds" || opt == "--list-extra" ||
               opt == "--location" || opt == "--serial" || opt == "--appear-after" ||
               opt == "--after-done" || opt == "--units" || opt == "--unit-gap") {
      if (!value(v)) return opt + " needs a value";
      // Empty, these would read as not given at all.
      if (v.empty() && (opt == "--ports" || opt == "--record" || opt == "--image")) {
        return opt + " needs a name, not an empty one";
      }
      if (opt == "--ports") {
        o.config.ports_file = v;
      } else if (opt == "--record") {
        o.config.record_dir = v;
      } else if (opt == "--image") {
        o.image = v;
      } else if (opt == "--tty") {
        d.tty = v;
      } else if (opt == "--restart-hook") {
        d.restart_hook = v;
      } else if (opt == "--vanish-hook") {
        d.vanish_hook = v;
      } else if (opt == "--publish") {
        if (!plain_field(v)) return "--publish: no tabs, line ends or other control characters";
        d.publish_path = v;
      } else if (opt == "--start") {
        if (v != "main" && v != "updater") return "--start takes main or updater";
        d.start = v == "main" ? Program::kMainApp : Program::kUpdater;
      } else if (opt == "--return") {
        if (v != "main" && v != "other") return "--return takes other or main";
        d.comeback = v == "main" ? Comeback::kMainApp : Comeback::kOther;
      } else if (opt == "--restart-delay") {
        if (!parse_seconds(v, d.restart_delay)) {
          return "bad --restart-delay '" + v + "' (0 to 1e6 seconds)";
        }
      } else if (opt == "--location") {
        if (!plain_field(v)) return "--location: no tabs, line ends or other control characters";
        d.location = v;
      } else if (opt == "--serial") {
        // The device's own text: any byte the port-list file can carry.
        if (v.find_first_of("\t\n") != std::string::npos) return "--serial: no tabs or line feeds";
        d.serial = v;
      } else if (opt == "--appear-after") {
        if (!parse_seconds(v, d.appear_after)) {
          return "bad --appear-after '" + v + "' (0 to 1e6 seconds)";
        }
      } else if (opt == "--after-done") {
        if (v != "restart" && v != "vanish") return "--after-done takes restart or vanish";
        d.after_done = v == "restart" ? AfterDone::kRestart : AfterDone::kVanish;
      } else if (opt == "--units") {
        if (!parse_count(v, d.units, kMaxUnits)) {
          return "bad --units '" + v + "' (1 to " + std::to_string(kMaxUnits) + ")";
        }
      } else if (opt == "--unit-gap") {
        if (!parse_seconds(v, d.unit_gap)) return "bad --unit-gap '" + v + "' (0 to 1e6 seconds)";
      } else if (opt == "--max-seconds") {
        if (!parse_seconds(v, o.max_seconds) || o.max_seconds <= 0) {
          return "bad --max-seconds '" + v + "' (above 0, up to 1e6 seconds)";
        }
      } else if (opt == "--devices") {
        if (!parse_count(v, o.copies.back())) {
          return "bad --devices '" + v + "' (1 to " + std::to_string(kMaxDevices) + ")";
        }
      } else if (opt == "--usb-id") {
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
      } else if (opt == "--fault" || opt == "--vanish") {
        Fault f;
        const fwu::Error e = opt == "--fault" ? parse_fault(v, f) : parse_vanish(v, f);
        if (!e.ok()) return opt + " " + v + ": " + e.text();
        if (f.delay > kMaxSeconds) return opt + " " + v + ": a delay of at most 1e6 seconds";
        d.faults.push_back(f);
      } else if (opt == "--prompt") {
        if (fwu::Error e = parse_prompt(v, d.prompt); !e.ok()) return "--prompt: " + e.text();
        if (d.prompt.gap > kMaxSeconds) return "--prompt: a gap of at most 1e6 seconds";
      } else if (opt == "--list-extra") {
        fwu::PortInfo p;
        const size_t c1 = v.find(',');
        if (!plain_field(v)) return "--list-extra: no tabs, line ends or other control characters";
        if (c1 == std::string::npos) {
          p.path = v;
        } else {
          const size_t c2 = v.find(',', c1 + 1);
          if (c2 == std::string::npos) return "--list-extra takes PATH or PATH,VID,PID";
          p = {v.substr(0, c1), true, v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1)};
        }
        o.config.extra_ports.push_back(p);
      }
    } else {
      return "unknown option '" + opt + "'";
    }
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

// The exit status that the received sections earn (see the help text).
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
