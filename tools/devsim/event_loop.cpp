#include "tools/devsim/event_loop.h"

#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#endif

#include <algorithm>
#include <cerrno>

#include "base/descriptors.h"

namespace fwu::devsim {

EventLoop::EventLoop(int stop_fd, Poller poller) : stop_fd_(stop_fd) {
#if defined(__linux__)
  if (poller == Poller::kBest) {
    // Without epoll the loop selects, as on other systems.
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_fd_;
    if (epoll_fd_ >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
      ::close(epoll_fd_);
      epoll_fd_ = -1;
    }
  }
#else
  (void)poller;
#endif
}

EventLoop::~EventLoop() {
  join();
#if defined(__linux__)
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
#endif
}

void EventLoop::start() {
  thread_ = std::thread([this] { run(); });
}

void EventLoop::join() {
  if (thread_.joinable()) thread_.join();
}

void EventLoop::run() {
  for (Task<void>& t : tasks_) t.h_.resume();
  // A task that has not ended waits on the loop: the waits end with the last task.
  while (!waiting_.empty()) turn();
}

EventLoop::Wait EventLoop::wait(int fd, bool read, bool write, Clock::time_point deadline) {
  return Wait(this, fd, read, write, deadline);
}

Task<bool> EventLoop::sleep(Clock::duration d) {
  const auto deadline = Clock::now() + d;
  while (Clock::now() < deadline) {
    if ((co_await wait(-1, false, false, deadline)).stopped) co_return false;
  }
  co_return !stopped_;
}

bool EventLoop::add(Wait* w) {
#if defined(__linux__)
  if (epoll_fd_ >= 0 && w->fd_ >= 0 && (w->read_ || w->write_)) {
    std::vector<Wait*>& on_fd = by_fd_[w->fd_];
    on_fd.push_back(w);
    if (!arm(w->fd_)) {
      on_fd.pop_back();
      if (on_fd.empty()) by_fd_.erase(w->fd_);
      w->result_.failed = true;
      return false;
    }
  }
#endif
  waiting_.push_back(w);
  return true;
}

void EventLoop::resume_ended() {
  const auto now = Clock::now();
  std::vector<Wait*> ended, still;
  for (Wait* w : waiting_) {
    if (w->ended_ || stopped_ || now >= w->deadline_) {
      ended.push_back(w);
    } else {
      still.push_back(w);
    }
  }
#if defined(__linux__)
  // A wait that ended without its descriptor's event leaves the registration armed; should the
  // event come later, it finds no wait.
  for (Wait* w : ended) {
    if (w->ended_) continue;
    const auto it = by_fd_.find(w->fd_);
    if (it == by_fd_.end()) continue;
    std::erase(it->second, w);
    if (it->second.empty()) by_fd_.erase(it);
  }
#endif
  // Resumed tasks wait again on the new list.
  waiting_ = std::move(still);
  for (Wait* w : ended) w->handle_.resume();
}

void EventLoop::turn() {
  Clock::time_point earliest = Clock::time_point::max();
  for (const Wait* w : waiting_) earliest = std::min(earliest, w->deadline_);
#if defined(__linux__)
  if (epoll_fd_ >= 0) {
    int ms = -1;
    if (earliest != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
    }
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_fd_, events, 64, ms);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      const uint32_t got = events[i].events;
      if (fd == stop_fd_) {
        stopped_ = true;
        continue;
      }
      const auto it = by_fd_.find(fd);
      if (it == by_fd_.end()) continue;  // its wait ended before the event came
      // A hang-up or an error ends every wait on the descriptor: select() calls it readable,
      // and a write's wait looks at the host again.
      const bool over = (got & (EPOLLHUP | EPOLLERR)) != 0;
      std::vector<Wait*> left;
      for (Wait* w : it->second) {
        w->result_.readable = w->read_ && (over || (got & (EPOLLIN | EPOLLRDHUP)) != 0);
        w->result_.writable = w->write_ && (got & (EPOLLOUT | EPOLLERR)) != 0;
        w->ended_ = over || w->result_.readable || w->result_.writable;
        if (!w->ended_) left.push_back(w);
      }
      if (left.empty()) {
        by_fd_.erase(it);
      } else {
        // The event disarmed the descriptor; the waits that it did not end need it again.
        it->second = std::move(left);
        if (!arm(fd)) {
          for (Wait* w : it->second) w->result_.failed = w->ended_ = true;
          by_fd_.erase(fd);
        }
      }
    }
    resume_ended();
    return;
  }
#endif
  std::vector<FdWait> fds;
  fds.reserve(waiting_.size() + 1);
  for (const Wait* w : waiting_) fds.push_back({.fd = w->fd_, .read = w->read_, .write = w->write_});
  fds.push_back({.fd = stop_fd_, .read = true});
  std::vector<bool> failed(fds.size(), false);
  if (fwu::wait_ready(fds, earliest) < 0) {
    // One descriptor that cannot be waited on fails its own wait only: look at each alone.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].read || fds[i].write)) continue;
      failed[i] = fwu::wait_ready({&fds[i], 1}, Clock::now()) < 0;
    }
  }
  if (fds.back().readable || failed.back()) stopped_ = true;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    Wait* w = waiting_[i];
    w->result_.readable = w->read_ && fds[i].readable;
    w->result_.writable = w->write_ && fds[i].writable;
    w->result_.failed = failed[i];
    w->ended_ = failed[i] || w->result_.readable || w->result_.writable;
  }
  resume_ended();
}

#if defined(__linux__)
bool EventLoop::arm(int fd) {
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  for (const Wait* w : by_fd_[fd]) {
    if (w->read_) ev.events |= EPOLLIN;
    if (w->write_) ev.events |= EPOLLOUT;
  }
  ev.data.fd = fd;
  // Registered before, or closed since and gone from the set with its file (a new file on the
  // same number is not registered).
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}
#endif

}  // namespace fwu::devsim
