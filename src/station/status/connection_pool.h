#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "station/status/status_server.h"

namespace fwu {

/// Threads that answer 503 while kMaxStatusClients are served; more waiting connections than
/// kStatusWaiting are refused on the accepting thread itself.
inline constexpr size_t kStatusRefusers = 8;
inline constexpr size_t kStatusWaiting = 16;

/// Whether the pool thread that runs the calling connection serves it (false: it is to be
/// refused, the clients being at their limit).
bool pool_admits_this_connection();

/// httplib's connections, each on a thread of this pool: kMaxStatusClients at once are served,
/// the next ones answered 503. Its threads are started up front, so that a station short of
/// threads says so before it starts (the constructor throws std::system_error).
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool() { shutdown(); }

  void enqueue(std::function<void()> connection);
  void shutdown();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable woken_;
  std::deque<std::function<void()>> waiting_;
  size_t served_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// What httplib asks for at each listen: our pool, which outlives it.
class PoolQueue : public httplib::TaskQueue {
 public:
  explicit PoolQueue(ConnectionPool& pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  ConnectionPool& pool_;
};

}  // namespace fwu
