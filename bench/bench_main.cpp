// updater_bench: the benchmarks, one after the other, and their figures side by side at the end.
// They measure and print; a missed target is reported, not failed. The exit status is 1 only
// when a measurement could not be made (an update that did not complete, a bad command line).
#include <signal.h>
#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/descriptors.h"
#include "bench/bench.h"
#include "tests/support/files.h"

namespace fwu::bench {

// The samples are passed by value, so sorting leaves the caller's list alone. An even count takes
// the mean of the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. An empty
// list returns all zeros.
Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Neither `run.ok` nor `run.problem` is set here; the caller gets the outcome from the returned
// Error alone.
Error read_usage(const std::string& path, int want, const std::string& what, ProgramRun& run) {
  int status = -1;
  double user = 0, system = 0;
  // The format mirrors the line that rusage_run prints, so the two must change together. Wall time
  // and memory go straight into `run`, which may therefore be partly filled when fewer than five
  // fields match.
  if (std::sscanf(testing::read_text(path).c_str(),
                  "status %d wall %lf maxrss_kib %ld user %lf system %lf", &status, &run.wall,
                  &run.rss_kib, &user, &system) != 5) {
    return Error("no resource usage in " + path);
  }
  // Computed before the status check, so a run that ended with the wrong status still carries its
  // costs.
  run.cpu = user + system;
  if (status != want) return Error(what + " ended with status " + std::to_string(status));
  return Error();
}

// `format` must hold exactly one conversion, for a double. Results beyond 63 characters are cut to
// fit the buffer.
std::string text(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string mib(long kib) { return text("%.2f MiB", static_cast<double>(kib) / 1024.0); }

// The search resumes one character after each match, so overlapping matches count: "aa" stands
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

namespace {

constexpr const char* kUsage =
    "usage: updater_bench [--harness PATH] [--devsim PATH] [--image FILE] [--reps N]\n"
    "                     [--update-reps N] [--station PATH] [--only transfer|update|station]\n"
    "                     [--station-units N[,N...]] [--sse-clients N] [--sample-ms N]\n"
    "                     [--ratio-file FILE]\n"
    "                     [--host-tty PATH --device-tty PATH]   (the transfer over that link)\n";

void print_table(const std::vector<Figure>& figures) {
  // Six is the length of the heading "figure", the least width of the first column.
  size_t w = 6;
  for (const Figure& f : figures) w = std::max(w, f.what.size());
  const int width = static_cast<int>(w);
  printf_out("\n%-*s  %-12s  %-22s  %-6s  %-8s\n", width, "figure", "measured", "reference",
             "ratio", "target");
  for (const Figure& f : figures) {
    printf_out("%-*s  %-12s  %-22s  %-6s  %-8s%s\n", width, f.what.c_str(), f.measured.c_str(),
               f.reference.empty() ? "-" : f.reference.c_str(),
               f.ratio.empty() ? "-" : f.ratio.c_str(), f.target.empty() ? "-" : f.target.c_str(),
               f.met ? "" : "  MISSED");
  }
}

// Accepts `least` to 1000 and leaves `value` untouched on failure. An overflowing number is
// clamped by strtol to an extreme of long, which the range check refuses.
bool parse_count(const char* text, int& value, long least = 1) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // An empty text needs its own test: strtol stops at its terminator, just as it does after a
  // complete number.
  if (*text == '\0' || *end != '\0' || v < least || v > 1000) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
  using namespace fwu::bench;
  // The floor's hosts and units live in this process: its descriptor table is sized before
  // their threads, as the station's is, so that the floor never waits for the table to grow.
  fwu::reserve_descriptors(FD_SETSIZE);
  // The four paths fill the first members of Setup in declaration order; reordering those members
  // would silently swap them.
  Setup setup{UPDATER_HARNESS, DEVSIM, FIRMWARE_IMAGE, RUSAGE_RUN};
  setup.station = FIRMWARE_STATION;
  setup.minimal_units = MINIMAL_UNITS;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    // Every option takes a value, so a last argument standing alone is a usage error, whatever it
    // says.
    if (i + 1 >= argc) {
      fwu::print_err(kUsage);
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (opt == "--harness") {
      setup.harness = value;
    } else if (opt == "--devsim") {
      setup.devsim = value;
    } else if (opt == "--image") {
      setup.image = value;
    } else if (opt == "--station") {
      setup.station = value;
    } else if (opt == "--reps") {
      ok = parse_count(value, setup.reps);
    } else if (opt == "--update-reps") {
      ok = parse_count(value, setup.update_reps);
    } else if (opt == "--station-units") {
      // The given list replaces the default one instead of extending it.
      setup.station_units.clear();
      std::string list = value;
      // With "1,4" the rounds start at 0 and 2, and the next start, 4, exceeds the size 3. The
      // `<=` gives a trailing comma one more round, whose empty item is refused.
      for (size_t at = 0; ok && at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        int units = 0;
        ok = parse_count(list.substr(at, comma - at).c_str(), units);
        setup.station_units.push_back(units);
        at = comma + 1;
      }
    } else if (opt == "--sse-clients") {
      ok = parse_count(value, setup.sse_clients);
    } else if (opt == "--sample-ms") {
      // Zero is allowed here, unlike for the other counts, because it turns sampling off.
      ok = parse_count(value, setup.sample_ms, 0);
    } else if (opt == "--ratio-file") {
      setup.ratio_file = value;
    } else if (opt == "--host-tty") {
      setup.host_tty = value;
    } else if (opt == "--device-tty") {
      setup.device_tty = value;
    } else if (opt == "--only") {
      only = value;
      ok = only == "transfer" || only == "update" || only == "station";
    } else {
      ok = false;
    }
    if (!ok) {
      fwu::print_err(kUsage);
      return 2;
    }
  }
  if (setup.host_tty.empty() != setup.device_tty.empty()) {
    fwu::print_err("updater_bench: --host-tty and --device-tty go together\n");
    return 2;
  }
  const bool on_tty = !setup.host_tty.empty();
  if (on_tty && only.empty()) only = "transfer";  // whole updates need the simulator's ptys
  if (on_tty && only != "transfer") {
    fwu::print_err("updater_bench: over a given link only the transfer is measured\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::ifstream in(setup.image, std::ios::binary);
  // A file that cannot be opened yields no bytes, so the verdict is left to load_firmware.
  fwu::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fwu::print_out("image " + setup.image + ": ");
  const std::optional<fwu::FirmWare> fw = fwu::load_firmware(std::move(data));
  if (!fw) return 1;

  std::vector<Figure> figures;
  bool ok = true;
  if (on_tty) {
    ok = transfer_bench_tty(setup, *fw, figures);
  } else if (only.empty() || only == "transfer") {
    ok = transfer_bench(setup, *fw, figures) && ok;
  }
  // The call stands left of `&& ok`, so this measurement runs even after an earlier one failed.
  if (only.empty() || only == "update") ok = update_bench(setup, *fw, figures) && ok;
  if (only.empty() || only == "station") ok = station_bench(setup, *fw, figures) && ok;
  // Printed after failures too, so the figures already gathered are still shown.
  print_table(figures);
  return ok ? 0 : 1;
}
