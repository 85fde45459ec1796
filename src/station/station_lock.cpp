#include "station/station_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/hex.h"
#include "image/md5.h"

namespace fwu {
namespace {

// A folder every user may write to, so that two users' stations on one machine meet there.
std::string system_lock_folder() {
#if defined(__linux__)
  if (::access("/run/lock", W_OK | X_OK) == 0) return "/run/lock";
#endif
  return "/tmp";
}

std::string source_name(const std::string& ports_file) {
  if (ports_file.empty()) return "the system's serial ports";
  return "the ports of " + ports_file;
}

// The pid the holder wrote into the lock file ("" when it could not be read).
std::string holder_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  std::string pid(text, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

bool try_lock_file(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

namespace {

// A name for `file` that every spelling of its path shares.
std::string path_key(const std::string& file) {
  char real[PATH_MAX];
  std::string path = file;
  if (::realpath(file.c_str(), real)) {
    path = real;
  } else if (const size_t slash = file.rfind('/');
             // A file that is not there yet: its folder's real path and its name.
             ::realpath(slash == std::string::npos ? "." : file.substr(0, slash + 1).c_str(),
                        real)) {
    path = std::string(real) + "/" + file.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  const Md5Digest digest = md5(bytes_of(path));
  return hex_text(ByteView(digest.data(), 8));
}

}  // namespace

std::string station_lock_path(const std::string& ports_file, const std::string& folder) {
  const std::string key = ports_file.empty() ? "system" : path_key(ports_file);
  return (folder.empty() ? system_lock_folder() : folder) + "/firmware-station." + key + ".lock";
}

std::string report_lock_path(const std::string& report, const std::string& folder) {
  return (folder.empty() ? system_lock_folder() : folder) + "/firmware-station.report." +
         path_key(report) + ".lock";
}

Error StationLock::take(const std::string& ports_file, const std::string& folder) {
  return take_file(station_lock_path(ports_file, folder), [&](const std::string& pid) {
    return "another station" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
           " is running on " + source_name(ports_file) + "; this one touches nothing";
  });
}

Error StationLock::take_report(const std::string& report, const std::string& folder) {
  return take_file(report_lock_path(report, folder), [&](const std::string& pid) {
    return "report " + report + " is in use by another station" +
           (pid.empty() ? std::string() : " (pid " + pid + ")");
  });
}

Error StationLock::take_file(const std::string& path,
                             const std::function<std::string(const std::string& pid)>& refused) {
  path_ = path;
  // Without O_CREAT first: a sticky folder refuses O_CREAT on another user's file.
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    fd.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() >= 0) ::fchmod(fd.get(), 0644);
  }
  // Another user's lock file: a read-only descriptor locks as well.
  if (fd.get() < 0 && errno == EACCES) fd.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Error("cannot take the station's lock " + path_ + ": " + errno_text(errno));
  }
  if (!try_lock_file(fd.get())) {
    held_ = true;
    return Error(refused(holder_pid(fd.get())));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)write_all(fd.get(), pid);
  fd_ = std::move(fd);
  return Error();
}

}  // namespace fwu
