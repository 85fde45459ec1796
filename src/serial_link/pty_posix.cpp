#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "serial_link/pty.h"
#include "serial_link/tty.h"

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

namespace fwu {

Error open_pty(UniqueFd& master, std::string& slave_path) {
  int m = -1, s = -1;
  char name[256] = {};
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return Error("openpty: " + errno_text(errno));
  UniqueFd owned_master(m), slave(s);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  // Raw before anyone sees the path: a cooked slave would echo the device's bytes back to it and
  // turn its carriage returns into line feeds.
  if (Error e = set_raw_mode(s); !e.ok()) return e;
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  master.reset(owned_master.release());
  slave_path = name;
  return Error();
}

void keep_pty_raw([[maybe_unused]] int master) {
#if defined(__APPLE__)
  (void)set_raw_mode(master);
#endif
}

bool pty_slave_open(int master) {
  // macOS reports POLLHUP on a master only when POLLIN is asked for; Linux either way.
  pollfd p{master, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & POLLNVAL)) return true;
  return (p.revents & POLLHUP) == 0;
}

}  // namespace fwu
