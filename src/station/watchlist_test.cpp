#include "station/watchlist.h"

#include <gtest/gtest.h>

namespace fwu {
namespace {

using namespace std::chrono_literals;
using Listed = std::map<std::string, std::string>;
using Serve = std::vector<std::string>;

TEST(Watchlist, ServesEachNewLocationOnceAndNotWhileItsWorkerRuns) {
  Watchlist w;
  const auto t0 = Watchlist::Clock::now();
  EXPECT_EQ(w.observe(t0, {{"1-1", "A"}, {"1-2", ""}}), (Serve{"1-1", "1-2"}));
  EXPECT_EQ(w.observe(t0 + 1s, {{"1-1", "A"}, {"1-2", ""}}), Serve{});
  EXPECT_EQ(w.observe(t0 + 2s, {{"1-2", ""}}), Serve{});  // a restart while it runs
  EXPECT_EQ(w.observe(t0 + 9s, {{"1-1", "A"}, {"1-2", ""}, {"2-1", "C"}}), Serve{"2-1"});
}

// After a worker ended: what brings its location back, by serial numbers and absence.
TEST(Watchlist, ServesAnEndedLocationAgainForAnotherDeviceOrOnceItWasEmpty) {
  const struct {
    const char* name;
    std::string served, now;  // serial numbers: of the device served, of the one listed now
    std::chrono::milliseconds absent;  // how long the location was missing after the end
    bool serve;
  } cases[] = {
      {"same device stays", "A", "A", 0ms, false},
      {"same device after its final restart", "A", "A", 1500ms, false},
      {"same serial replugged", "A", "A", 5000ms, true},
      {"another device", "A", "B", 0ms, true},
      {"unknown serial, restart", "", "", 1500ms, false},
      {"unknown serial, unplugged", "", "", 3000ms, true},
      {"unknown now, unplugged", "A", "", 3500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchlist w;
    auto t = Watchlist::Clock::now();
    ASSERT_EQ(w.observe(t, {{"1-1", c.served}}), Serve{"1-1"});
    w.ended("1-1");
    if (c.absent > 0ms) {
      EXPECT_EQ(w.observe(t += 100ms, {}), Serve{});
      t += c.absent;
      EXPECT_EQ(w.observe(t, {}), Serve{});
    }
    EXPECT_EQ(w.observe(t += 100ms, {{"1-1", c.now}}), c.serve ? Serve{"1-1"} : Serve{});
  }
}

// A unit taken out after its update and another put in within kAbsence: where serial numbers
// cannot tell them apart (unknown, or shared), the new one is not served, and it is named once. The
// unit's own final restart (missing right after its worker ended) is not such a case.
TEST(Watchlist, NamesAUnitPluggedInTooSoonAfterThePreviousOneLeft) {
  const struct {
    const char* name;
    std::string served, now;
    bool seen_after_end;  // listed again after its worker ended, before it went missing
    std::chrono::milliseconds absent;
    bool too_soon, serve;
  } cases[] = {
      {"swapped too soon", "", "", true, 2300ms, true, false},
      {"swapped after 3 s", "", "", true, 3100ms, false, true},
      {"its own final restart", "", "", false, 1500ms, false, false},
      {"known serials tell", "A", "B", true, 500ms, false, true},
      {"one serial, swapped too soon", "A", "A", true, 500ms, true, false},
      {"one serial, swapped after 3 s", "A", "A", true, 3100ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchlist w;
    auto t = Watchlist::Clock::now();
    ASSERT_EQ(w.observe(t, {{"4-1", c.served}}), Serve{"4-1"});
    w.ended("4-1");
    if (c.seen_after_end) {
      EXPECT_EQ(w.observe(t += 100ms, {{"4-1", c.served}}), Serve{});
    }
    std::vector<std::string> too_soon;
    EXPECT_EQ(w.observe(t += 100ms, {}, &too_soon), Serve{});
    EXPECT_EQ(w.observe(t += c.absent, {}, &too_soon), Serve{});
    EXPECT_EQ(w.observe(t += 100ms, {{"4-1", c.now}}, &too_soon), c.serve ? Serve{"4-1"} : Serve{});
    EXPECT_EQ(too_soon, c.too_soon ? Serve{"4-1"} : Serve{});
    EXPECT_EQ(w.observe(t += 100ms, {{"4-1", c.now}}, &too_soon), Serve{});  // named once
    EXPECT_EQ(too_soon.size(), c.too_soon ? 1u : 0u);
  }
}

// A place forgotten (its unit taken to have come back elsewhere) serves the next unit listed there
// at once, whatever its serial and however soon.
TEST(Watchlist, AForgottenPlaceServesTheNextUnitAtOnce) {
  Watchlist w;
  const auto t = Watchlist::Clock::now();
  ASSERT_EQ(w.observe(t, {{"1-1", "SAME"}}), Serve{"1-1"});
  EXPECT_EQ(w.observe(t + 100ms, {}), Serve{});  // away for its restart
  w.forget("1-1");
  EXPECT_EQ(w.observe(t + 500ms, {{"1-1", "SAME"}}), Serve{"1-1"});
}

}  // namespace
}  // namespace fwu
