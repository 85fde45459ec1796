#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace fwu {

/// Asks a task to stop: a flag that, once set, stays set and wakes every pause at once. The
/// role of C++20's stop token, which LLVM's libc++ (and so Xcode's) has only from release 20.
class StopToken {
 public:
  /// A token that no one can stop.
  StopToken() = default;

  /// Whether a StopSource stands behind this token.
  bool stop_possible() const { return state_ != nullptr; }
  bool stop_requested() const;

  /// Sleeps for `length`, or less when a stop is requested meanwhile; true when stopped.
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> length) const {
    if (!state_) {
      std::this_thread::sleep_for(length);
      return false;
    }
    std::unique_lock lock(state_->mutex);
    return state_->woken.wait_for(lock, length, [this] { return state_->stopped; });
  }

 private:
  friend class StopSource;
  struct State {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopped = false;
  };
  explicit StopToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

/// The side that requests the stop; its tokens, and its copies, share its flag.
class StopSource {
 public:
  StopSource() : state_(std::make_shared<StopToken::State>()) {}

  StopToken token() const { return StopToken(state_); }
  /// Sets the flag and wakes every pause of its tokens.
  void request_stop();
  bool stop_requested() const { return token().stop_requested(); }

 private:
  std::shared_ptr<StopToken::State> state_;
};

/// A thread that is handed a StopToken, and that is asked to stop and joined when it goes (the
/// role of C++20's joining thread).
class StopThread {
 public:
  StopThread() = default;
  /// Runs `body(token)` in a new thread; throws std::system_error when no thread can be had.
  template <class F>
  explicit StopThread(F&& body) : StopThread(StopSource(), std::forward<F>(body)) {}
  /// The same, with the stop of `source`, which others may share.
  template <class F>
  StopThread(StopSource source, F&& body) : source_(std::move(source)) {
    thread_ = std::thread(
        [body = std::forward<F>(body), token = source_.token()]() mutable { body(token); });
  }
  ~StopThread() {
    request_stop();
    join();
  }
  StopThread(StopThread&&) = default;
  StopThread& operator=(StopThread&&) = delete;

  void request_stop() { source_.request_stop(); }
  /// Waits for the thread's end (at once when it has none).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  StopSource source_;
  std::thread thread_;
};

}  // namespace fwu
