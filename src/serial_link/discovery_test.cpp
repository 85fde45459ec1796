/*
 * Runs the search against pseudo-terminals whose far ends answer each line feed with a chosen
 * text, then checks the result, the printed lines and which ports were opened. fixed_list supplies
 * the entries in place of the system's list, and find captures standard output around the call. A
 * test that gets a port back has to close it, since the result owns it open. note_unopened is also
 * called directly, which covers the failures for want of a descriptor or a thread without causing
 * them.
 */
#include "serial_link/discovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "tests/kit/pty_peer.h"

namespace fwu {
namespace {

using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Location and serial stay empty, that is unknown, so other_unit can never pass over an entry made
// here.
PortInfo device_entry(const std::string& path) { return {path, true, "0483", "5740"}; }

// The lister holds its own copy of the entries and replaces what `out` held. The search may move
// entries out of the list it is given without changing this one.
PortLister fixed_list(std::vector<PortInfo> ports) {
  return [ports](std::vector<PortInfo>& out) {
    out = ports;
    return Error();
  };
}

// Runs a search, giving its result and everything it printed.
std::pair<FoundPort, std::string> find(const PortLister& lister) {
  CaptureStdout();
  FoundPort found = serial_findport(lister);
  // The capture has to end on each call: gtest allows one capturer of standard output at a time,
  // and the next CaptureStdout would abort.
  return {std::move(found), GetCapturedStdout()};
}

TEST(SerialFindport, TellsTheModeByThePromptThatFollowsTheSecondLineFeed) {
  // The comparison takes exactly 8 bytes. Read from its start, the answer with the extra line feed
  // gives "\n\r\ncmd :", which lacks the '>' and equals neither prompt. An answer that is too
  // short ends in the read's time-out instead.
  struct Case {
    std::string answer;  // sent for every line feed received
    DeviceMode mode;
  } cases[] = {
      {"\r\ncmd :>", kMainApp},    {"\r\nupd :>", kUpdater},
      {"\n\r\ncmd :>", kNoDevice},                   // an echo ahead of the prompt
      {"\r\ncmd", kNoDevice},                        // part of a prompt, then silence
      {"\r\nCMD :>", kNoDevice},   {"", kNoDevice},  // silence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answer));
    // A new pseudo-terminal for each case keeps late bytes of one answer out of the next case's
    // read.
    PtyPeer peer;
    LineFeedResponder device(peer, bytes_of(c.answer));
    auto [found, out] = find(fixed_list({device_entry(peer.slave_path())}));
    EXPECT_EQ(out, "Found port: " + peer.slave_path() + "\n");
    EXPECT_EQ(found.mode, c.mode);
    // Two line feeds are due even from a case that stays silent, because the probe writes both
    // before it reads anything.
    EXPECT_EQ(device.wait_line_feeds(2), 2);
    if (c.mode == kNoDevice) {
      EXPECT_FALSE(found.sp);
      EXPECT_TRUE(peer.wait_slave_closed(1));
    } else {
      ASSERT_TRUE(found.sp);
      EXPECT_EQ(found.sp->Portname(), peer.slave_path());
      EXPECT_TRUE(peer.slave_open());
      found.sp->Close();
    }
  }
}

TEST(SerialFindport, BytesAfterThePromptStayUnreadOnTheReturnedPort) {
  PtyPeer peer;
  // The answer has 12 bytes: the probe takes the first 8, and "more" is the 4 left. Reading them
  // below shows that handing over the port discards nothing.
  LineFeedResponder device(peer, bytes_of("\r\ncmd :>more"));
  auto [found, out] = find(fixed_list({device_entry(peer.slave_path())}));
  ASSERT_EQ(found.mode, kMainApp);
  EXPECT_EQ(found.sp->Read(4), std::make_pair(bytes_of("more"), Error()));
  found.sp->Close();
}

TEST(SerialFindport, OnlyUsbPortsWithTheExactIdentifiersAreCandidates) {
  PtyPeer peer;
  LineFeedResponder device(peer, bytes_of("\r\ncmd :>"));
  // Every entry leads to a device that would answer as the main program, so one accepted by
  // mistake would show in the output, the mode and the opened slave. The identifiers are compared
  // as text: "483" and "0483 " are refused although they resemble the right vendor.
  const std::string path = peer.slave_path();
  auto [found, out] = find(fixed_list({
      {path, false, "0483", "5740"},
      {path, true, "0483", "5741"},
      {path, true, "0484", "5740"},
      {path, true, "483", "5740"},
      {path, true, "0483 ", "5740"},
      {path, true, "0483", ""},
      {path, true, "", ""},
  }));
  EXPECT_EQ(out, "");
  EXPECT_EQ(found.mode, kNoDevice);
  EXPECT_FALSE(found.sp);
  EXPECT_FALSE(peer.wait_slave_open(0.1));
}

TEST(SerialFindport, NoPortsFindsNothingAtOnce) {
  const auto start = Clock::now();
  auto [found, out] = find(fixed_list({}));
  // The bound lies below the probe's read time-out of 1 second, so waiting out even one silent
  // port would fail the test.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
  EXPECT_EQ(out, "");
  EXPECT_EQ(found.mode, kNoDevice);
  EXPECT_FALSE(found.sp);
}

TEST(SerialFindport, ASilentFirstCandidateIsClosedAndTheSecondProbed) {
  PtyPeer silent, answering;
  LineFeedResponder quiet(silent, Bytes());
  LineFeedResponder device(answering, bytes_of("\r\nupd :>"));
  // The count is taken once the peers and responders exist, so that the difference later on comes
  // from the search alone.
  const int threads = thread_count();
  ASSERT_GT(threads, 0) << "this system's threads cannot be counted";
  auto [found, out] =
      find(fixed_list({device_entry(silent.slave_path()), device_entry(answering.slave_path())}));
  EXPECT_EQ(
      out, "Found port: " + silent.slave_path() + "\nFound port: " + answering.slave_path() + "\n");
  ASSERT_EQ(found.mode, kUpdater);
  EXPECT_EQ(found.sp->Portname(), answering.slave_path());
  EXPECT_FALSE(silent.slave_open());
  EXPECT_EQ(quiet.wait_line_feeds(2), 2);
  if (threads > 0) {
    // Two ports were opened but only one thread may remain: closing the silent candidate must also
    // have ended its watchdog. The count is given time to settle because a thread may take a
    // moment to disappear.
    EXPECT_EQ(settled_thread_count(threads + 1),
              threads + 1);  // one watchdog, that of the returned port
  }
  found.sp->Close();
}

TEST(SerialFindport, AnAnsweringFirstCandidateLeavesTheSecondUnopened) {
  PtyPeer first, second;
  // Only the first peer has a responder. A search that went on after the answer would print and
  // open the second as well.
  LineFeedResponder device(first, bytes_of("\r\ncmd :>"));
  auto [found, out] =
      find(fixed_list({device_entry(first.slave_path()), device_entry(second.slave_path())}));
  EXPECT_EQ(out, "Found port: " + first.slave_path() + "\n");
  ASSERT_EQ(found.mode, kMainApp);
  EXPECT_EQ(found.sp->Portname(), first.slave_path());
  EXPECT_FALSE(second.slave_open());
  found.sp->Close();
}

TEST(SerialFindport, CandidatesThatCannotBeOpenedAreSkipped) {
  PtyPeer held, answering;
  // `holder` keeps the port in use until the test ends, so the search's own attempt to open it
  // fails as held. It must not be released before the search has run.
  auto [holder, err] = Tty::open(held.slave_path(), 115200);
  ASSERT_TRUE(holder) << err.text();
  LineFeedResponder device(answering, bytes_of("\r\ncmd :>"));
  auto [found, out] = find(fixed_list(
      {device_entry(""), device_entry(held.slave_path()), device_entry(answering.slave_path())}));
  // The entry with the empty path is printed too, as "Found port: " with nothing after it, because
  // the observer is told before the port is opened. Its failure sets neither `held` nor
  // `short_of`.
  EXPECT_EQ(out, "Found port: \nFound port: " + held.slave_path() +
                     "\nFound port: " + answering.slave_path() + "\n");
  ASSERT_EQ(found.mode, kMainApp);
  EXPECT_EQ(found.sp->Portname(), answering.slave_path());
  EXPECT_EQ(found.held, "Port " + held.slave_path() + " is held by another program");
  EXPECT_EQ(found.short_of, "");
  found.sp->Close();
}

// Only a port that another program holds is named so: one that is missing is not.
TEST(SerialFindport, APortHeldByAnotherProgramIsNamedWhenNothingAnswers) {
  PtyPeer held;
  auto [holder, err] = Tty::open(held.slave_path(), 115200);
  ASSERT_TRUE(holder) << err.text();
  auto [found, out] = find(fixed_list({device_entry(held.slave_path())}));
  EXPECT_EQ(found.mode, kNoDevice);
  EXPECT_FALSE(found.sp);
  EXPECT_EQ(found.held, "Port " + held.slave_path() + " is held by another program");
  EXPECT_EQ(found.short_of, "");
  EXPECT_EQ(out, "Found port: " + held.slave_path() + "\n");

  auto [missing, missing_out] = find(fixed_list({device_entry("/dev/discovery-test-absent")}));
  EXPECT_EQ(missing.mode, kNoDevice);
  EXPECT_EQ(missing.held, "");
}

TEST(SerialFindport, ADeviceThatVanishesDuringItsProbeCountsAsNotAnswering) {
  PtyPeer peer;
  // The master closes only after the search has opened the slave, so the loss falls after the
  // opening has begun and not before it. The probe does not look at the results of its writes; it
  // is the failed read that makes the answer kNoDevice.
  std::thread vanish([&peer] {
    if (peer.wait_slave_open(5)) peer.close_master();
  });
  // The vanish thread is part of this count, as it is still waiting for the slave to be opened.
  // Once it is joined, one thread fewer is expected.
  const int threads = thread_count();
  ASSERT_GT(threads, 0) << "this system's threads cannot be counted";
  auto [found, out] = find(fixed_list({device_entry(peer.slave_path())}));
  vanish.join();
  EXPECT_EQ(out, "Found port: " + peer.slave_path() + "\n");
  EXPECT_EQ(found.mode, kNoDevice);
  EXPECT_FALSE(found.sp);
  if (threads > 0) {
    EXPECT_EQ(settled_thread_count(threads - 1),
              threads - 1);  // the vanish thread has ended; no watchdog is left
  }
}

// What an unopened candidate is taken for follows the kind of its failure, never its text: the
// system's words for running out, or a watchdog's, without the kind are a port that is wrong.
TEST(SerialFindport, AnUnopenedCandidateIsNamedByTheKindOfItsFailureNotByItsText) {
  const std::string no_descriptor = errno_text(EMFILE);
  const std::string no_thread = "cannot start the port's watchdog: " + errno_text(EAGAIN);
  const std::string held_text = "Port is held by another program";
  // Several rows pair a text with a kind that does not fit it. The last has the words for running
  // out of descriptors with kHeld, and must set `held` and leave `short_of` empty.
  const struct {
    std::string text;
    OpenFailure why;
    bool short_of, held;
  } cases[] = {
      {no_descriptor, OpenFailure::kNoDescriptor, true, false},
      {errno_text(ENFILE), OpenFailure::kNoDescriptor, true, false},
      {no_descriptor, OpenFailure::kOther, false, false},
      {errno_text(ENFILE), OpenFailure::kOther, false, false},
      {"No such file or directory", OpenFailure::kNoDescriptor, true, false},
      {no_thread, OpenFailure::kNoThread, true, false},
      {no_thread, OpenFailure::kOther, false, false},
      {"Resource temporarily unavailable", OpenFailure::kNoThread, true, false},
      {held_text, OpenFailure::kHeld, false, true},
      {errno_text(EBUSY), OpenFailure::kHeld, false, true},
      {held_text, OpenFailure::kOther, false, false},
      {no_descriptor, OpenFailure::kHeld, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(static_cast<int>(c.why)));
    // Each row needs a fresh result, since note_unopened sets fields but never clears them.
    FoundPort found;
    note_unopened("/dev/ttyACM7", Error(c.text), c.why, found);
    EXPECT_EQ(found.short_of, c.short_of ? "cannot open /dev/ttyACM7: " + c.text : "");
    EXPECT_EQ(found.held, c.held ? "Port /dev/ttyACM7 is held by another program" : "");
    // `err` is kept for a list that could not be had; an unopened candidate must not set it.
    EXPECT_TRUE(found.err.ok());
  }
}

TEST(SerialFindport, AFailingListIsReturnedWithItsCauseAndNothingIsPrinted) {
  PortLister failing = [](std::vector<PortInfo>&) { return Error("cannot read port list x"); };
  auto [found, out] = find(failing);
  EXPECT_EQ(found.err.text(), "Error while enumerating serial ports: cannot read port list x");
  EXPECT_EQ(found.mode, kNoDevice);
  EXPECT_FALSE(found.sp);
  EXPECT_EQ(out, "");
}

// The unit kept to is named by its location and serial number; another unit, one known to be
// elsewhere or at that location with another serial, is passed over unopened. Unknown on either
// side narrows nothing. The first entry has serial A, the second B.
TEST(SerialFindport, KeepsToTheUnitAtTheGivenLocation) {
  // Serials count only when both locations are known and equal. Keeping to 1-1/B with both entries
  // at 1-1 passes over A and takes B, but with no location to keep to, serial B narrows nothing
  // and the first entry, A, is taken. An entry without a location stays in: keeping to 1-1.2 drops
  // the first at 1-1 and probes the second.
  const struct {
    std::string keep_to, keep_serial, first, second;  // the unit kept to; the entries' locations
    std::string probed;                               // the entries printed and probed, in order
    int answering;  // which entry is returned: 1, 2, or 0 for none
  } cases[] = {
      {"", "", "1-1", "1-2", "1", 1},     {"1-1", "", "1-1", "1-2", "1", 1},
      {"1-2", "", "1-1", "1-2", "2", 2},  {"1-3", "", "1-1", "1-2", "", 0},
      {"1-2", "", "", "1-2", "1", 1},     {"", "", "", "", "1", 1},
      {"1-1.2", "", "1-1", "", "2", 2},   {"1-1", "A", "1-1", "1-2", "1", 1},
      {"1-1", "B", "1-1", "1-1", "2", 2},  // another unit at the same place: passed over
      {"1-1", "C", "1-1", "1-1", "", 0},  {"", "B", "1-1", "1-2", "1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_to + "/" + c.keep_serial + " | " + c.first + " | " + c.second);
    PtyPeer a, b;
    // The two devices answer with different prompts, so the mode found also tells which of them
    // was reached.
    LineFeedResponder da(a, bytes_of("\r\ncmd :>")), db(b, bytes_of("\r\nupd :>"));
    const PortInfo entries[] = {{a.slave_path(), true, "0483", "5740", c.first, "A"},
                                {b.slave_path(), true, "0483", "5740", c.second, "B"}};
    CaptureStdout();
    FoundPort found =
        serial_findport(fixed_list({entries[0], entries[1]}), UnitId{c.keep_to, c.keep_serial});
    const std::string out = GetCapturedStdout();
    std::string expected_out;
    // Each digit of `probed` is an entry's number counted from 1, so '2' - '1' gives index 1, the
    // second entry.
    for (char i : c.probed) expected_out += "Found port: " + entries[i - '1'].path + "\n";
    EXPECT_EQ(out, expected_out);
    if (c.answering == 0) {
      EXPECT_EQ(found.mode, kNoDevice);
    } else {
      ASSERT_TRUE(found.sp);
      // Equality covers every field, so the result must carry the location and serial of the entry
      // as well as its path.
      EXPECT_EQ(found.port, entries[c.answering - 1]);
      EXPECT_EQ(found.mode, c.answering == 1 ? kMainApp : kUpdater);
      found.sp->Close();
    }
    // What was passed over was never opened: its device never saw a line feed.
    EXPECT_EQ(da.line_feeds() > 0, c.probed.find('1') != std::string::npos);
    EXPECT_EQ(db.line_feeds() > 0, c.probed.find('2') != std::string::npos);
  }
}

}  // namespace
}  // namespace fwu
