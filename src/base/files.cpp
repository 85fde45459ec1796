#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace fwu {
namespace {

std::string_view as_text(ByteView data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

Error system_error() { return Error(errno_text(errno)); }

}  // namespace

Error write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error write_all(int fd, ByteView data) { return write_all(fd, as_text(data)); }

Error replace_file(const std::string& path, std::string_view data, mode_t mode) {
  // In the target's folder, so that rename() replaces it atomically; hidden from listings.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return system_error();
  Error e = write_all(fd.get(), data);
  // mkostemp makes the file private: the mode is set whole.
  if (e.ok() && ::fchmod(fd.get(), mode) != 0) e = system_error();
  // Flushed before the rename, so that a crash cannot leave the new name on an empty file.
  if (e.ok() && ::fsync(fd.get()) != 0) e = system_error();
  if (!fd.close() && e.ok()) e = system_error();
  if (e.ok() && std::rename(temp.c_str(), path.c_str()) != 0) e = system_error();
  if (!e.ok()) ::unlink(temp.c_str());
  return e;
}

Error replace_file(const std::string& path, ByteView data, mode_t mode) {
  return replace_file(path, as_text(data), mode);
}

std::vector<std::string> rotated_files(const std::string& path) {
  const auto exists = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
  };
  std::vector<std::string> files;
  for (int n = 1;; ++n) {
    const std::string plain = path + "." + std::to_string(n);
    if (exists(plain)) {
      files.push_back(plain);
    } else if (exists(plain + ".gz")) {
      files.push_back(plain + ".gz");
    } else {
      return files;
    }
  }
}

}  // namespace fwu
