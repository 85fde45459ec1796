#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace fwu::bench {

/// The last lines on standard output of a run that ends without an update (the search failure,
/// the verdicts), written out as a user reads them and on purpose not taken from the driver: the
/// soak checks the harness's output from outside.
inline constexpr const char* kNoPortLine = "can't find correct communication port";
inline constexpr const char* kNoFwupdater = "unable to update firmware updater";
inline constexpr const char* kNoMaincode = "unable to update main code and fpga core";

/// How a soak run must end.
enum class Outcome {
  kComplete,  ///< status 0, no fatal line, every section received equal to the image
  kFatal,     ///< status 1, the last line on standard error is the fatal line with `last_line`
  kNoPort,    ///< status 1, the last line on standard output is the search failure
  kVerdict,   ///< status 1, the last line on standard output is the verdict `last_line`
};

/// An inclusive range of byte counts.
struct Span {
  size_t min = 0, max = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

/// The lengths of an image's three payloads, in their order.
struct Sections {
  size_t fwupdater = 0, maincode = 0, fpgacore = 0;
};

/// One soak run: what the simulator and the harness are told, and what must come of it.
struct Plan {
  std::string label;                      ///< one line for the log
  bool sample_image = false;              ///< the sample image; otherwise `image`
  Bytes image;                            ///< a small image made for this run
  Sections sections;                      ///< the payload lengths of the run's image
  bool run_devsim = true;                 ///< false: an empty port list, no simulator
  std::vector<std::string> devsim_args;   ///< besides --ports, --record, --image, --verbose
  bool until_done = false;                ///< the simulator ends itself at the switch frame
  std::vector<std::string> harness_args;  ///< besides --ports, --image, --pause-scale
  Outcome outcome = Outcome::kComplete;
  std::string last_line;  ///< kFatal: the error text; kNoPort, kVerdict: the whole line
  /// The simulator must report the fault fired with nothing arriving after it.
  bool fault_marked = false;
  /// The host's bytes in each connection of the simulator, trailing empty ones left out.
  std::vector<Span> connections;
  /// Seconds by which the device answers the first line feed of each connection late (after
  /// the probe's second drain has begun); 0: at once. It changes nothing that must come of it.
  double late_prompt = 0;
};

/// Draws the plan of one run from `rng`; `sample` holds the sample image's payload lengths.
/// The same seed gives the same plans on every platform.
Plan draw_plan(std::mt19937_64& rng, const Sections& sample);

}  // namespace fwu::bench
