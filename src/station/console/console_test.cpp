#include "station/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "station/console/pending_lines.h"
#include "station/console/view_test_kit.h"

namespace fwu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PendingLines, DropsTheOldestBeyondItsBoundAndSaysHowManyOnce) {
  PendingLines lines(3 * (10 + sizeof(PendingLines::Line)),
                     [](size_t n) { return std::to_string(n) + " dropped"; });
  for (int k = 0; k < 5; ++k) lines.push("line " + std::to_string(k) + "....", k == 4);
  std::vector<PendingLines::Line> taken = lines.take();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0].text, "2 dropped");
  EXPECT_EQ(taken[1].text, "line 2....");
  EXPECT_EQ(taken[3].text, "line 4....");
  EXPECT_TRUE(taken[3].error);
  EXPECT_EQ(lines.dropped(), 2u);
  EXPECT_TRUE(lines.empty());
  lines.push("again");
  taken = lines.take();
  ASSERT_EQ(taken.size(), 1u) << "the count is said once";
  EXPECT_EQ(taken[0].text, "again");
  // One line over the bound alone is kept: the newest is the one worth seeing.
  lines.push(std::string(1000, 'x'));
  EXPECT_EQ(lines.take().size(), 1u);

  EXPECT_EQ(dropped_lines_text(1, "standard output", true),
            "1 line of output was dropped while standard output was not read; the report has "
            "every record");
  EXPECT_EQ(dropped_lines_text(12, "standard error", false),
            "12 lines of output were dropped while standard error was not read");
}

// A pipe whose buffer is full: nobody reads it until the test does.
struct FullPipe : test_rows::Pipe {
  FullPipe() {
    ::fcntl(write.get(), F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '.');
    while (::write(write.get(), chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write.get(), F_SETFL, 0);  // the view's writes block, as on a stalled output
  }
  std::string drain() { return test_rows::drain(read.get()); }
};

// The plain lines on an output that nobody reads: no call waits for it, the oldest lines go
// beyond the bound, and once it is read the count comes before the newest lines; the summary is
// given up at the deadline.
TEST(LineView, AnOutputThatIsNotReadHoldsNoCallAndLosesOnlyTheOldestLines) {
  FullPipe out, err;
  ConsoleOptions options;
  options.pending_bytes = 4096;
  options.reported = true;
  options.finish_deadline = 300ms;
  auto view = make_line_view(
      out.write.get(), err.write.get(), [] { return std::time(nullptr); }, options);
  const auto start = Clock::now();
  for (int k = 0; k < 2000; ++k) view->note("note " + std::to_string(k));
  view->error("an error line");
  EXPECT_LT(Clock::now() - start, 2s) << "a call waited for the output";
  const auto finishing = Clock::now();
  view->finish({}, StationTally{});
  EXPECT_LT(Clock::now() - finishing, 2s) << "finish waited past its deadline";

  // Read again: the writer goes on with what is left.
  std::string text;
  for (const auto end = Clock::now() + 5s;
       text.find("note 1999\n") == std::string::npos && Clock::now() < end;) {
    text += out.drain();
    std::this_thread::sleep_for(10ms);
  }
  // "1 line of output was dropped ...", "12 lines of output were dropped ...": the writer may
  // name the loss more than once, as the output stalls and moves.
  const std::string what =
      " dropped while standard output was not read; the report has every record\n";
  ASSERT_NE(text.find(what), std::string::npos) << text.substr(text.find_last_of('.') + 1, 300);
  EXPECT_LT(text.find(what), text.find("note 1999\n"));
  // Every note is either written or counted, the oldest being the ones dropped (the first few
  // may have been on their way out when the output stalled).
  size_t dropped = 0, written = 0;
  std::istringstream lines(text.substr(text.find_last_of('.') + 1));
  for (std::string line; std::getline(lines, line);) {
    const std::string words = line.substr(line.find(' ') + 1);  // after the stamp
    if (words.rfind("note ", 0) == 0) ++written;
    if ((words + "\n").ends_with(what)) dropped += std::stoul(words);
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, 2000u) << text.substr(text.find_last_of('.') + 1, 300);
  std::string errors;
  for (const auto end = Clock::now() + 5s;
       errors.find("an error line\n") == std::string::npos && Clock::now() < end;) {
    errors += err.drain();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(errors.find("an error line\n"), std::string::npos);
  view.reset();
}

// A view that waits for the test: until released, each of its calls holds its thread.
class HeldView : public StationView {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::string calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void unit_started(const DeviceRow& r) override { add("started " + r.location); }
  void unit_changed(const DeviceRow& r) override { add("changed " + std::to_string(r.percent)); }
  void unit_step(std::string_view location, const UnitStep&) override {
    add("step " + std::string(location));
  }
  void unit_finished(const DeviceRow& r, const StationTally& t) override {
    add("finished " + r.location + " " + std::to_string(t.updated));
  }
  void note(std::string_view line) override { add("note " + std::string(line)); }
  void error(std::string_view line) override { add("error " + std::string(line)); }
  void finish(const std::vector<DeviceRow>& listed, const StationTally&) override {
    add("finish " + std::to_string(listed.size()));
  }

 private:
  void add(const std::string& what) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
    calls_ += what + "; ";
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::string calls_;
};

TEST(Console, ItsCallersNeverWaitForAViewAndItsEventsArriveInOrder) {
  auto owned = std::make_unique<HeldView>();
  HeldView& held = *owned;
  ConsoleOptions options;
  options.finish_deadline = 200ms;
  auto console = make_console(std::move(owned), options);
  DeviceRow row;
  row.location = "1-1";
  const auto start = Clock::now();
  console->unit_started(row);
  for (int p = 1; p <= 3; ++p) {
    row.percent = p;
    console->unit_changed(row);
  }
  console->unit_step("1-1", {});
  console->note("n");
  console->error("e");
  StationTally tally;
  tally.updated = 1;
  console->unit_finished(row, tally);
  EXPECT_LT(Clock::now() - start, 1s) << "a call waited for the view";
  // A view still held at the end is given up on: finish returns by its deadline.
  const auto finishing = Clock::now();
  console->finish({row}, tally);
  EXPECT_LT(Clock::now() - finishing, options.finish_deadline + 4s);
  EXPECT_EQ(held.calls(), "");
  held.release();
  for (const auto end = Clock::now() + 5s;
       held.calls().find("finish") == std::string::npos && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held.calls(),
            "started 1-1; changed 1; changed 2; changed 3; step 1-1; note n; error e; "
            "finished 1-1 1; finish 1; ");
  console.reset();
}

}  // namespace
}  // namespace fwu
