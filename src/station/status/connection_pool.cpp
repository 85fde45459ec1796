/*
 * Runs queued connections on a fixed set of threads, telling each through a thread-local flag
 * whether to serve or refuse. enqueue() hands work over under mutex_, serve() takes it in arrival
 * order, and shutdown() joins the threads once the queue has drained.
 */
#include "station/status/connection_pool.h"

#include <system_error>

namespace fwu {
namespace {

// Whether this pool thread serves its connection or refuses it (set before each connection).
thread_local bool admitted = false;

}  // namespace

bool pool_admits_this_connection() { return admitted; }

ConnectionPool::ConnectionPool() {
  try {
    for (size_t i = 0; i < kMaxStatusClients + kStatusRefusers; ++i) {
      threads_.emplace_back([this] { serve(); });
    }
  } catch (const std::system_error&) {
    // No destructor runs when a constructor throws, and destroying a joinable std::thread
    // terminates the process.
    shutdown();
    throw;
  }
}

void ConnectionPool::enqueue(std::function<void()> connection) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && waiting_.size() < kStatusWaiting) {
      waiting_.push_back(std::move(connection));
      woken_.notify_one();
      return;
    }
  }
  // A flood: refused here, bounded by the read time-out.
  admitted = false;
  connection();
}

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  for (std::thread& t : threads_) {
    // Lets shutdown() run again from the destructor.
    if (t.joinable()) t.join();
  }
}

void ConnectionPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    woken_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    // Empty here means stopping_ is set; connections still queued at shutdown are run first.
    if (waiting_.empty()) return;
    std::function<void()> connection = std::move(waiting_.front());
    waiting_.pop_front();
    // Decided as the connection starts, not when it was queued; refused ones never count in
    // served_.
    admitted = served_ < kMaxStatusClients;
    if (admitted) ++served_;
    lock.unlock();
    connection();
    lock.lock();
    if (admitted) --served_;
  }
}

}  // namespace fwu
