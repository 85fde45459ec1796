// TCP on the loopback, for the status page's tests and the benchmark's events clients.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace fwu::testing {

#if defined(MSG_NOSIGNAL)
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kNoSignal = 0;  // macOS: the socket's SO_NOSIGPIPE instead
#endif

/// A TCP socket connected to (or, with `listening`, bound and listening on) 127.0.0.1:`port`,
/// close-on-exec, that raises no SIGPIPE, with a receive buffer of `receive_buffer` bytes when
/// above 0; none when that fails. (macOS has neither SOCK_CLOEXEC nor MSG_NOSIGNAL.)
inline UniqueFd loopback_socket(int port, bool listening = false, int receive_buffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  const int yes = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  if (receive_buffer > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = listening ? ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                                  ::listen(fd.get(), 4) == 0
                            : ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return ok ? std::move(fd) : UniqueFd();
}

/// Sends the whole of `text` on `fd`; false once the peer is gone.
inline bool send_all(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, kNoSignal);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace fwu::testing
