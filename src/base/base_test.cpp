#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/error.h"
#include "base/fatal.h"
#include "base/local_time.h"
#include "base/stop.h"

namespace fwu {
namespace {

TEST(Error, EmptyTextIsSuccess) {
  EXPECT_TRUE(Error().ok());
  Error failed("Port has been closed");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.text(), "Port has been closed");
}

TEST(FatalLine, StampsLocalTimeAndEndsInOneLineFeed) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-05 07:08:09 UTC: every field zero-padded.
  const std::time_t when = 1709622489;
  EXPECT_EQ(fatal_line("boom", when), "2024/03/05 07:08:09 boom\n");
  // A text that already ends in a line feed gets no second one.
  EXPECT_EQ(fatal_line("boom\n", when), "2024/03/05 07:08:09 boom\n");
  EXPECT_EQ(fatal_line("", when), "2024/03/05 07:08:09 \n");
  setenv("TZ", "TST-1", 1);  // POSIX rule: one hour east of UTC, no tzdata needed
  tzset();
  EXPECT_EQ(fatal_line("x", when), "2024/03/05 08:08:09 x\n");
  // The zone is process-wide: left set, it would shift local times in later tests.
  unsetenv("TZ");
  tzset();
}

TEST(IsoLocalTime, GivesSecondsAndTheOffsetWithItsColon) {
  const std::time_t when = 1709622489;  // 2024-03-05 07:08:09 UTC
  // POSIX rules, no tzdata needed: east and west of UTC, and an offset of half an hour.
  const struct {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2024-03-05T07:08:09+00:00"},
      {"TST-1", "2024-03-05T08:08:09+01:00"},
      {"WST5", "2024-03-05T02:08:09-05:00"},
      {"IST-5:30", "2024-03-05T12:38:09+05:30"},
  };
  // A POSIX zone's sign is the reverse of the ISO offset's: IST-5:30 is ahead of UTC, so 07:08:09
  // becomes 12:38:09 and is shown as +05:30.
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(iso_local_time(when), c.text) << c.tz;
  }
  unsetenv("TZ");
  tzset();
}

TEST(Fatal, WritesTheLineAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
  // matches the pattern against its standard error. The stamp is the current time, hence digits
  // only.
  EXPECT_EXIT(fatal("Serial communcation error (received no answer) !!!"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Serial communcation error \\(received no answer\\) !!!\n$");
}

TEST(Console, StdoutAndStderrInterleaveInCallOrder) {
  // Both streams into one pipe: a buffered stream would reorder the pieces.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Nobody reads until all is written; the 29 bytes fit into the pipe's buffer, so no write
  // blocks.
  print_out("Sending main code data\n");
  print_err(".");
  printf_out("%s", "x");
  print_err(".\n");
  printf_err("%d", 42);
  // Put back before the check, so that a failure message reaches the real console.
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  // The last write end: while one is open, the read loop below would block instead of seeing the
  // end.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "Sending main code data\n.x.\n42");
}

TEST(Printable, EscapesWhatCouldSteerATerminalAndKeepsTheRest) {
  const struct {
    // Some literals are split because a \x escape takes in every hex digit after it: "\x9b31m"
    // would read 9b31 as one value.
    std::string text, shown;
  } cases[] = {
      {"/dev/ttyACM0", "/dev/ttyACM0"},
      {"", ""},
      {"SN\x1b[2J\r\n\t", "SN\\x1b[2J\\x0d\\x0a\\x09"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b"
       "31m"},                              // C1 CSI, well-formed UTF-8
      {"\xff\xfe", "\\xff\\xfe"},           // not UTF-8
      {"\xc3", "\\xc3"},                    // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"A\xe2\x80\xae"
       "B",
       "A\\xe2\\x80\\xaeB"},                                           // right-to-left override
      {"\xe2\x80\x8e\xe2\x81\xa9", "\\xe2\\x80\\x8e\\xe2\\x81\\xa9"},  // a mark, an isolate's end
      {"\xe2\x80\x8d\xe2\x81\xb0", "\xe2\x80\x8d\xe2\x81\xb0"},        // next to them: kept
  };
  // PrintToString escapes the raw bytes, so a failure message cannot upset the terminal itself.
  for (const auto& c : cases)
    EXPECT_EQ(printable(c.text), c.shown) << ::testing::PrintToString(c.text);
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(Stop, WakesAPauseAtOnceAndStaysSet) {
  StopSource source;
  const StopToken token = source.token();
  EXPECT_TRUE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  EXPECT_FALSE(token.sleep_for(milliseconds(20)));  // the whole pause, not stopped

  const auto begun = steady_clock::now();
  // The request comes from another thread while the main one is already in its 30 s pause.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    source.request_stop();
  });
  EXPECT_TRUE(token.sleep_for(seconds(30)));
  // The thread uses `source` by reference, so it must end before `source` does.
  stopper.join();
  EXPECT_LT(steady_clock::now() - begun, seconds(5));  // woken, not the 30 s
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(source.stop_requested());
  EXPECT_TRUE(token.sleep_for(seconds(30)));  // a later pause ends at once
}

TEST(Stop, ATokenWithoutSourceSleepsItsWholePause) {
  const StopToken never;
  EXPECT_FALSE(never.stop_possible());
  const auto begun = steady_clock::now();
  EXPECT_FALSE(never.sleep_for(milliseconds(30)));
  EXPECT_GE(steady_clock::now() - begun, milliseconds(30));
  EXPECT_FALSE(never.stop_requested());
}

TEST(StopThread, IsAskedToStopAndJoinedWhenItGoes) {
  std::atomic<bool> ended{false};
  const auto begun = steady_clock::now();
  {
    StopThread thread([&](StopToken stop) {
      // Only a stop request makes sleep_for give true, so the thread cannot end by itself within
      // the bound below.
      while (!stop.sleep_for(seconds(30))) {
      }
      ended = true;
    });
    StopThread moved(std::move(thread));  // the moved-from one neither stops nor joins it
  }
  // Reliably true only if the destructor waited for the thread: the flag is set as its last step.
  EXPECT_TRUE(ended);
  EXPECT_LT(steady_clock::now() - begun, seconds(5));
}

TEST(LocalTime, ParsesAnIsoTimeWithItsOffset) {
  EXPECT_EQ(parse_iso_time("1970-01-01T01:00:05+01:00"), 5);
  EXPECT_EQ(parse_iso_time("2026-12-17T20:41:07-02:30"), 1797540067 + 2 * 3600 + 1800);
  EXPECT_EQ(parse_iso_time("2026-12-17 20:41:07"), -1);
  EXPECT_EQ(parse_iso_time(""), -1);
}

}  // namespace
}  // namespace fwu
