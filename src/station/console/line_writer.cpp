#include "station/console/line_writer.h"

#include <condition_variable>
#include <mutex>

#include "base/console.h"
#include "station/console/pending_lines.h"

namespace fwu {

struct LineWriter::State {
  State(int f, size_t bound, std::function<std::string(size_t)> dropped)
      : fd(f), pending(bound, std::move(dropped)) {}
  const int fd;
  std::mutex mutex;
  std::condition_variable woken;
  PendingLines pending;
  size_t added = 0;    // lines handed over
  size_t written = 0;  // of those, the ones written or dropped
  bool stopping = false;
  bool exited = false;
  bool stuck = false;  // a flush has run out of time: nobody waits for it again

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      woken.wait(lock, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) break;
      const size_t upto = added;
      std::string text;
      for (const PendingLines::Line& l : pending.take()) text += l.text + '\n';
      lock.unlock();
      // A write that fails (a closed pipe) loses what a console always lost then: nothing that
      // the report or the summary's counters do not have.
      (void)write_fully(fd, text);
      lock.lock();
      written = upto;
      woken.notify_all();
    }
    exited = true;
    woken.notify_all();
  }
};

LineWriter::LineWriter(int fd, size_t bound, std::function<std::string(size_t)> dropped)
    : state_(std::make_shared<State>(fd, bound, std::move(dropped))) {
  // The thread keeps the state alive: it may outlive the writer, held by a write that never
  // ends.
  thread_ = std::thread([s = state_] { s->run(); });
}

LineWriter::~LineWriter() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->woken.notify_all();
  const auto linger = state_->stuck ? std::chrono::seconds(0) : std::chrono::seconds(1);
  const bool exited = state_->woken.wait_for(lock, linger, [this] { return state_->exited; });
  lock.unlock();
  if (exited) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void LineWriter::add(std::string line) {
  std::lock_guard lock(state_->mutex);
  state_->pending.push(std::move(line));
  ++state_->added;
  state_->woken.notify_all();
}

bool LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  const size_t upto = state_->added;
  if (state_->woken.wait_until(lock, deadline, [&] { return state_->written >= upto; })) {
    return true;
  }
  state_->stuck = true;
  return false;
}

}  // namespace fwu
