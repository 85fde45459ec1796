// One device on the wire: its prompts and their styles, the echo, blocks, faults where they
// fire, and the silent and flooding devices.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "tools/devsim/devsim.h"
#include "tools/devsim/devsim_test_support.h"
#include "tools/devsim/fault.h"

namespace fwu::devsim::test {
namespace {

using namespace std::chrono_literals;

// Both line feeds go out in one send, so the device must answer each of them even when a single
// read takes in both. The main prompt is 8 bytes long, so a read of 16 holds exactly two of it.
TEST_F(DevsimTest, EachLineFeedIsAnsweredWithTheProgramsPrompt) {
  for (auto [program, prompt] :
       {std::pair{Program::kMainApp, kMainPrompt}, std::pair{Program::kUpdater, kUpdPrompt}}) {
    Devsim& sim = start({.start = program});
    Host h(sim.slave_path());
    ASSERT_TRUE(h.ok());
    h.send({'\n', '\n'});
    Bytes two = prompt;
    two.insert(two.end(), prompt.begin(), prompt.end());
    EXPECT_EQ(h.read(16), two);
    EXPECT_EQ(h.read(1, 200ms), Bytes{}) << "nothing beyond the prompts";
  }
}

TEST_F(DevsimTest, CommandIsEchoedWithoutAPromptAndSurvivesTheHostReopening) {
  Devsim& sim = start();
  {
    // This scope ends the first Host with half a line sent and no line feed. Bytes still queued in
    // the pty master then are not lost: Endpoint::read_some tries a read before it waits for the
    // host to return.
    Host h(sim.slave_path());
    h.send(bytes_of("fwupdater "));
  }
  // The device keeps its input across the host's close and reopen: the line goes on.
  Host h(sim.slave_path());
  h.send(bytes_of("self\n"));
  EXPECT_EQ(h.read(16), kEcho);
  EXPECT_EQ(h.read(1, 300ms), Bytes{}) << "the command's line feed asks for no prompt";
}

TEST_F(DevsimTest, BlocksTakeTheBytesBeyondTheirWordCount) {
  struct Case {
    size_t length;
    uint8_t tag_seed;
  };
  // A word is 4 bytes, so 6 is one word and 2 bytes over, 513 is 128 words and 1 over, and 1030 is
  // 257 words and 2 over. 1 and 3 do not fill a word, and 0 must still complete, with empty data.
  for (Case c : {Case{6, 1}, Case{1, 2}, Case{3, 3}, Case{513, 4}, Case{1030, 5}, Case{0, 6}}) {
    SCOPED_TRACE(c.length);
    Devsim& sim = start({.restart_delay = 0.05});
    Host h(sim.slave_path());
    ASSERT_NO_FATAL_FAILURE(open_session(h));
    const Bytes payload = pattern(c.length, static_cast<uint8_t>(c.length));
    ASSERT_NO_FATAL_FAILURE(send_blocks(h, payload));
    const Bytes tag = pattern(16, c.tag_seed);
    h.send({0x11});
    h.send(tag);
    EXPECT_EQ(h.read(1), Bytes{0x12});
    // The record is looked at only after the 0x12, which answers the 16 tag bytes; sooner, the
    // device's thread might still be taking them in.
    const SectionRecord rec = sim.section(Section::kFwupdater);
    EXPECT_TRUE(rec.complete);
    EXPECT_EQ(rec.data, payload);
    EXPECT_EQ(rec.tag, tag);
  }
}

TEST_F(DevsimTest, FaultsFireWhereAsked) {
  struct Case {
    const char* fault;
    Bytes second_ack;  // the answer to the second block
  };
  // The first two faults hit the second answer, as the session sends the fwupdater section. The
  // third names another section, so the second block gets its usual 0x1E. The last has no count
  // and delays both answers.
  for (const Case& c :
       {Case{"block-ack:2=none", {}}, Case{"block-ack:fwupdater:2=wrong:07", {7}},
        Case{"block-ack:maincode:2=none", {0x1E}}, Case{"block=delay:0.3", {0x1E}}}) {
    SCOPED_TRACE(c.fault);
    DeviceConfig dev;
    dev.faults.resize(1);
    ASSERT_TRUE(parse_fault(c.fault, dev.faults[0]).ok());
    Devsim& sim = start(dev);
    Host h(sim.slave_path());
    ASSERT_NO_FATAL_FAILURE(open_session(h));
    // The 0x01 is the word count: one word, the four bytes behind it.
    const Bytes frame = {0x1D, 0x01, 1, 2, 3, 4};
    const auto t0 = Clock::now();
    h.send(frame);
    EXPECT_EQ(h.read(1), Bytes{0x1E});
    h.send(frame);
    EXPECT_EQ(h.read(1, 1000ms), c.second_ack);
    // A late answer is still the right one, so neither the delay nor the fault for the other
    // section may be reported as fired.
    const bool fatal = c.second_ack != Bytes{0x1E};
    EXPECT_EQ(sim.fault_report().fired, fatal);
    if (std::string(c.fault).find("delay") != std::string::npos) {
      // Two answers, each held for 0.3 s, take at least 600 ms.
      EXPECT_GE(Clock::now() - t0, 600ms);
    }
    h.send({0x11});
    if (fatal) {
      EXPECT_TRUE(sim.wait_for([&] { return sim.fault_report().bytes_after == 1; }, 5))
          << "a byte after the fault is counted";
    }
  }
}

TEST_F(DevsimTest, VanishingHalfwayThroughABlockClosesForGood) {
  DeviceConfig dev{.restart_delay = 0.05};
  dev.faults.resize(1);
  ASSERT_TRUE(parse_vanish("block:2:half", dev.faults[0]).ok());
  Devsim& sim = start(dev);
  Host h(sim.slave_path());
  ASSERT_NO_FATAL_FAILURE(open_session(h));
  ASSERT_NO_FATAL_FAILURE(send_blocks(h, pattern(512, 1)));
  // 0x80 announces 128 words, the 512 bytes sent next.
  h.send({0x1D, 0x80});
  h.send(pattern(512, 2));
  EXPECT_EQ(h.read(1), Bytes{});
  EXPECT_TRUE(h.ended);
  EXPECT_TRUE(sim.wait_for([&] { return listed(ports_file()).empty(); }, 5));
  EXPECT_EQ(sim.slave_path(), "");
  // The first block is kept whole and the second up to its half: 512 + 256 = 768 bytes.
  EXPECT_EQ(sim.section(Section::kFwupdater).data.size(), 512u + 256u);
  EXPECT_EQ(sim.fault_report().fault, "block-ack:2=vanish-half");
  // Six times the restart delay of 0.05 s, so a device that restarted would be listed again by
  // now.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(listed(ports_file()).empty()) << "it never comes back";
  EXPECT_EQ(sim.restarts(), 0);
}

TEST_F(DevsimTest, PromptStylesShapeTheAnswer) {
  struct Case {
    const char* style;
    Bytes answer;
  };
  const Bytes partial(kMainPrompt.begin(), kMainPrompt.begin() + 5);
  for (const Case& c :
       {Case{"upper", bytes_of("\r\nCMD :>")}, Case{"echo-lf", bytes_of("\n\r\ncmd :>")},
        Case{"partial:5", partial}, Case{"extra", bytes_of("\r\ncmd :> extra\r\n")},
        Case{"slow:0.05", kMainPrompt}}) {
    SCOPED_TRACE(c.style);
    DeviceConfig dev;
    ASSERT_TRUE(parse_prompt(c.style, dev.prompt).ok());
    Devsim& sim = start(dev);
    Host h(sim.slave_path());
    const auto t0 = Clock::now();
    h.send({'\n'});
    // The longest answer here is 16 bytes. Asking for 32 makes the read run into its timeout, so
    // surplus bytes would show up in the comparison.
    EXPECT_EQ(h.read(32, 300ms), c.answer);
    if (c.style == std::string("slow:0.05")) {
      // Eight bytes have seven gaps of 0.05 s between them, 350 ms together.
      EXPECT_GE(Clock::now() - t0, 350ms);
    }
  }
}

// The first line feed waits; one sent behind it is answered right after it, as a busy program
// catches up; later ones at once.
TEST_F(DevsimTest, ALatePromptHoldsUpWhatCameBehindItsLineFeed) {
  DeviceConfig dev;
  ASSERT_TRUE(parse_prompt("late:0.4", dev.prompt).ok());
  Devsim& sim = start(dev);
  Host h(sim.slave_path());
  h.send({'\n', '\n'});
  EXPECT_EQ(h.read(16, 200ms), Bytes{}) << "answered before its time";
  Bytes two = kMainPrompt;
  two.insert(two.end(), kMainPrompt.begin(), kMainPrompt.end());
  EXPECT_EQ(h.read(16), two);
  const auto t0 = Clock::now();
  h.send({'\n'});
  EXPECT_EQ(h.read(8), kMainPrompt);
  // The limit lies below the 0.4 s delay, so a second late prompt would break it.
  EXPECT_LT(Clock::now() - t0, 350ms) << "only the connection's first prompt is late";
}

TEST_F(DevsimTest, AnswersWhileTheHostsPortIsClosedAreLost) {
  DeviceConfig dev;
  dev.faults.resize(1);
  ASSERT_TRUE(parse_fault("echo=delay:0.2", dev.faults[0]).ok());
  Devsim& sim = start(dev);
  {
    Host h(sim.slave_path());
    h.send(kCommand);
  }
  // The echo falls due after 0.2 s, while no host is there; Endpoint::write_all then finds the
  // slave closed and drops it. Reopening before that would let the echo through.
  std::this_thread::sleep_for(500ms);
  Host h(sim.slave_path());
  EXPECT_EQ(h.read(16, 300ms), Bytes{});
}

TEST_F(DevsimTest, SilentReadsButNeverAnswersAndFloodNeverPauses) {
  {
    Devsim& sim = start({.silent = true});
    Host h(sim.slave_path());
    h.send({'\n'});
    EXPECT_EQ(h.read(1, 300ms), Bytes{});
    // The recorded line feed tells a device that reads and keeps quiet from one that does not read
    // at all.
    EXPECT_TRUE(sim.wait_for([&] { return sim.connections()[0] == Bytes{'\n'}; }, 2));
  }
  Devsim& sim = start({.flood = true});
  Host h(sim.slave_path());
  const auto t0 = Clock::now();
  size_t total = 0;
  while (Clock::now() - t0 < 500ms) {
    // The host has to keep reading, since a full line would hold up the flood. An empty result
    // means that 300 ms passed without a byte.
    const Bytes got = h.read(4096, 300ms);
    ASSERT_FALSE(got.empty()) << "a pause of 300 ms after " << total << " bytes";
    total += got.size();
  }
}

}  // namespace
}  // namespace fwu::devsim::test
