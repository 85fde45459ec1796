#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fwu::devsim {

using Clock = std::chrono::steady_clock;

/// A coroutine that a device's steps are written as: it starts when awaited (or when its loop
/// first runs it), and its end resumes whoever awaited it. One awaiter, moved not copied.
template <typename T = void>
class [[nodiscard]] Task;

namespace task_detail {

struct PromiseBase {
  std::coroutine_handle<> parent;
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      if (h.promise().parent) return h.promise().parent;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  // Nothing a device does throws on purpose; what would escape ends the process, as it would
  // from any thread.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace task_detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
    h_.promise().parent = parent;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

 private:
  friend promise_type;
  friend class EventLoop;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace task_detail {

template <typename T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace task_detail

/// How a wait on the loop ended.
struct Ready {
  bool readable = false, writable = false;
  bool stopped = false;  ///< the stop descriptor became readable (now or before)
  bool failed = false;   ///< the descriptor cannot be waited on (closed, or past FD_SETSIZE)
};

/// Runs the tasks of several devices on one thread: one wait over every descriptor that one of
/// them waits on (epoll on Linux, select() elsewhere), so that a busy simulator serves the
/// devices that are ready in one wake-up instead of one thread's wake-up each. A stop
/// descriptor, once readable, ends every wait and every wait after it.
class EventLoop {
 public:
  /// kSelect: select() on Linux too, as other systems wait: the lighter way for a loop of one
  /// device.
  enum class Poller { kBest, kSelect };
  explicit EventLoop(int stop_fd, Poller poller = Poller::kBest);
  /// Joins the thread if it runs; the owner signals the stop descriptor first.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Adds a task to run from the loop's start; before start() only.
  void spawn(Task<void> task) { tasks_.push_back(std::move(task)); }
  /// Runs the tasks on a thread of the loop's own until each has ended.
  void start();
  /// Waits for the thread to end.
  void join();
  /// Runs the tasks on the calling thread until each has ended.
  void run();

  class Wait;
  /// Waits until `fd` can be read (`read`) or written (`write`), `deadline` passes or the run
  /// stops; `fd` negative: until the deadline or the stop only.
  Wait wait(int fd, bool read, bool write, Clock::time_point deadline);
  /// Sleeps for `d`; false when the run stopped first.
  Task<bool> sleep(Clock::duration d);

  class Wait {
   public:
    bool await_ready() const noexcept { return loop_->stopped_; }
    bool await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      return loop_->add(this);
    }
    Ready await_resume() {
      if (loop_->stopped_) result_.stopped = true;
      return result_;
    }

   private:
    friend class EventLoop;
    Wait(EventLoop* loop, int fd, bool read, bool write, Clock::time_point deadline)
        : loop_(loop), fd_(fd), read_(read), write_(write), deadline_(deadline) {}
    EventLoop* loop_;
    int fd_;
    bool read_, write_;
    Clock::time_point deadline_;
    std::coroutine_handle<> handle_;
    Ready result_;
    bool ended_ = false;
  };

 private:
  // Takes `w` among the waits; false: it ended at once (its descriptor cannot be waited on).
  bool add(Wait* w);
  // One wait over the waits' descriptors and the stop descriptor, then the waits that it ended
  // resumed.
  void turn();
  // Takes the waits that ended (by their descriptor, a deadline or the stop) off the list and
  // resumes them.
  void resume_ended();

  const int stop_fd_;
  bool stopped_ = false;
  std::vector<Task<void>> tasks_;
  std::vector<Wait*> waiting_;
#if defined(__linux__)
  // One-shot registrations, armed for each wait; an event that comes after its wait ended finds
  // no wait and is dropped, and the descriptor stays disarmed until the next wait.
  int epoll_fd_ = -1;
  std::unordered_map<int, std::vector<Wait*>> by_fd_;
  bool arm(int fd);
#endif
  std::thread thread_;
};

}  // namespace fwu::devsim
