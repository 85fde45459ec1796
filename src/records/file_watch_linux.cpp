#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/descriptors.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "records/file_watch.h"

namespace fwu::records {

struct FileWatch::State {
  UniqueFd inotify;
};

FileWatch::FileWatch() : state_(std::make_unique<State>()) {}
FileWatch::~FileWatch() = default;

Error FileWatch::watch(const std::string& report) {
  const size_t slash = report.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : report.substr(0, slash + 1);
  state_->inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state_->inotify.get() < 0) return Error("inotify: " + errno_text(errno));
  // The folder, not the file: a rotation replaces the file, and the watch must see the new one.
  const uint32_t events =
      IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
  if (inotify_add_watch(state_->inotify.get(), folder.c_str(), events) < 0) {
    const int err = errno;
    state_->inotify.reset(-1);
    return Error("inotify on " + folder + ": " + errno_text(err));
  }
  return Error();
}

void FileWatch::wait(int stop_fd, std::chrono::milliseconds limit) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      (state_->inotify.get() < 0 ? std::min(limit, std::chrono::milliseconds(200)) : limit);
  std::array<FdWait, 2> fds{
      {{.fd = stop_fd, .read = true}, {.fd = state_->inotify.get(), .read = true}}};
  if (wait_ready(fds, deadline) <= 0 || !fds[1].readable) return;
  // The events themselves do not matter: the shipper looks at the files again.
  alignas(inotify_event) char events[4096];
  while (::read(state_->inotify.get(), events, sizeof events) > 0) {
  }
}

}  // namespace fwu::records
