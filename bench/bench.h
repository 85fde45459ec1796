#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "image/firmware.h"

namespace fwu::bench {

/// A figure for the closing table: what was measured, against what, and the target.
struct Figure {
  std::string what;
  std::string measured;
  std::string reference;  ///< what it is compared with; empty when nothing
  std::string ratio;      ///< empty when nothing is compared
  std::string target;
  bool met = true;
};

/// Medians and extremes of a list of samples.
struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats stats_of(std::vector<double> samples);

/// One run of a program under rusage_run: whether it went as it should, and what it cost.
struct ProgramRun {
  bool ok = false;
  std::string problem;
  double wall = 0, cpu = 0;  ///< seconds; cpu is user + system
  long rss_kib = 0;
};

/// Reads the line that rusage_run wrote to `path` into `run`; an error unless the program
/// (`what`, for the message) ended with status `want`.
Error read_usage(const std::string& path, int want, const std::string& what, ProgramRun& run);

/// One number through a printf format.
std::string text(const char* format, double value);
std::string mib(long kib);
/// How often `what` stands in `text`.
int count_of(const std::string& text, const std::string& what);

/// Paths that the measurements need.
struct Setup {
  std::string harness;       ///< updater_harness
  std::string devsim;        ///< the simulator's command line
  std::string image;         ///< the image file that the build embeds
  std::string rusage_run;    ///< runs a program and reports its own resource usage
  int reps = 5;              ///< repetitions of the transfer measurement
  int update_reps = 3;       ///< runs of each whole-update scenario
  std::string host_tty{};    ///< with device_tty: the host side of a real serial link
  std::string device_tty{};  ///< its device side, where the simulator and the responder serve
  std::string station{};     ///< firmware_station
  /// The station's runs: with this many units (1 is the reference of the ratio).
  std::vector<int> station_units{1, 4, 16, 32, 64, 128, 256};
  /// Events clients attached to the station's status page in each run (0: no status page).
  int sse_clients = 0;
  /// The station's units played by a minimal thread-a-unit program beside devsim's; empty: not.
  std::string minimal_units{};
  /// How often the station's memory, threads and descriptors are sampled; 0: never.
  int sample_ms = 20;
  /// Where the ratios against the unit count go, for a plot; empty: nowhere.
  std::string ratio_file{};
};

/// Both exchanges of `fw` over a SerialPort against the in-process simulator, against a minimal
/// stop-and-wait loop with a minimal responder; prints its details and adds its figures.
bool transfer_bench(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures);

/// The same exchanges over an existing link (e.g. a USB gadget's /dev/ttyACM0 and /dev/ttyGS0),
/// the device side served in turn by the simulator and the minimal responder, beside the link's
/// bare round trip of one block frame; prints its details and adds its figures.
bool transfer_bench_tty(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures);

/// Whole updates (harness and simulator as processes, real pauses) against the floor of their
/// fixed waits, with the harness's peak memory and CPU time; prints details, adds figures.
bool update_bench(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures);

/// The station against 1, 16, 32, 64, 128 and 256 simulated units of `fw`, in turns: the
/// wall-time ratios beside those of the station against minimal units and of minimal hosts
/// against minimal units (the floor), each unit's seconds from its report against one unit's, the
/// station's and the simulator's CPU time a unit, the station's CPU time a block against the
/// minimal stop-and-wait host's, and the station's peak memory, threads and descriptors; prints
/// details, adds figures.
bool station_bench(const Setup& setup, const FirmWare& fw, std::vector<Figure>& figures);

}  // namespace fwu::bench
