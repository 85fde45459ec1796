#include <algorithm>

#include "base/descriptors.h"
#include "records/file_watch.h"

namespace fwu::records {

struct FileWatch::State {};

FileWatch::FileWatch() : state_(std::make_unique<State>()) {}
FileWatch::~FileWatch() = default;

Error FileWatch::watch(const std::string&) { return Error(); }

void FileWatch::wait(int stop_fd, std::chrono::milliseconds limit) {
  // A line appended is seen within 200 ms; a report is a few lines a minute.
  wait_readable(stop_fd,
                std::chrono::steady_clock::now() + std::min(limit, std::chrono::milliseconds(200)));
}

}  // namespace fwu::records
