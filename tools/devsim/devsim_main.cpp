// devsim: the device simulator's command line.
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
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
#include "tools/devsim/devsim_options.h"

namespace {

using namespace fwu::devsim;

volatile std::sig_atomic_t ending_signal = 0;
extern "C" void note_ending_signal(int) { ending_signal = 1; }

int usage_error(const std::string& why) {
  fwu::print_err("devsim: " + why + "\n");
  fwu::print_err("usage: devsim [options]; see devsim --help\n");
  return 2;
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
int verdict(const Devsim& sim, const fwu::FirmWare* image, const CommandLine& o) {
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
bool reached_end(const Devsim& sim, const CommandLine& o) {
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
  CommandLine o;
  fwu::Request request;
  if (fwu::Error e = parse_devsim_options(argc, argv, o, request); !e.ok()) {
    return usage_error(e.text());
  }
  if (request == fwu::Request::kHelp) {
    fwu::print_out(devsim_help());
    return 0;
  }
  if (request == fwu::Request::kVersion) {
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
