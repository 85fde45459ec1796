#pragma once

#include <memory>

#include "station/console/view.h"

namespace fwu {

/// The station's console: each call is an event put in a queue, which one thread hands, in
/// order, to `views` (the terminal or the plain lines, and the status page). The callers (the
/// workers, the scanner) never wait on a view. finish() waits for the views' own finish for at
/// most `options.finish_deadline` and a settling second; a console that could not finish by
/// then is left to end with the process. Throws std::system_error when no thread can be had.
std::unique_ptr<StationView> make_console(std::unique_ptr<StationView> views,
                                          const ConsoleOptions& options);

}  // namespace fwu
