/*
 * Feeds host bytes to a DeviceProgram and compares what it asks the device to do with lists of
 * expected text. The builders at the top make the input, text_of turns an Outcome into one line,
 * and a table of cases covers both programs. Each case runs a byte at a time and then in runs of
 * several lengths, with a new FaultBook and program each time. A second test sets the clock by
 * hand to follow the deadline of a short block's tail.
 */
#include "tools/devsim/programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/hex.h"

namespace fwu::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceProgram::Clock;

Bytes hex(std::string_view text) {
  Bytes out;
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. Bad
  // hex therefore fails the test but still returns whatever `out` holds.
  EXPECT_TRUE(parse_hex(text, out).ok()) << text;
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A block frame of `n` bytes: the marker, its length in words rounded down, then the bytes.
Bytes block(size_t n) {
  // block(7) gives 1D 01 and seven bytes: one word announces four of them, and the other three are
  // the tail. block(512) gives the count 128 and the values 0 to 255 twice, so every code and
  // marker also occurs inside the data, where it must not be acted on. The count is one byte, so
  // `n` must stay below 1024.
  Bytes out{wire::kBlockMarker, static_cast<uint8_t>(n / 4)};
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// The tag's bytes alone; a case puts the tag code before them. The length has to be the section's
// own `tag_len`, which is 16 for the sections tagged here.
Bytes tag(size_t n) { return Bytes(n, 0x7A); }

const char* point_name(Point p) {
  // Indexed by the enumerator's value, so the names must stay in the order in which Point declares
  // its values.
  static constexpr const char* kNames[] = {"prompt",    "echo",    "reply",  "start-ack",
                                           "block-ack", "tag-ack", "end-ack"};
  return kNames[static_cast<int>(p)];
}

// One outcome in a line of text; empty when it asks for nothing.
std::string text_of(const Outcome& o) {
  // The parts follow the order of Outcome's fields, which is the order the device acts in. One
  // string thus checks that a block's data is recorded together with its acknowledgement.
  std::vector<std::string> parts;
  if (o.ignored > 0) parts.push_back("ignored " + std::to_string(o.ignored));
  if (o.change) {
    const std::string key(section_key(o.change->section));
    switch (o.change->kind) {
      case SectionChange::Kind::kStarted:
        parts.push_back("started " + key);
        break;
      case SectionChange::Kind::kData:
        // Data is shown by its size only, whereas a tag is spelled out in hex.
        parts.push_back("data " + key + " " + std::to_string(o.change->bytes.size()));
        break;
      case SectionChange::Kind::kTagged:
        parts.push_back("tag " + key + " " + hex_text(o.change->bytes));
        break;
    }
  }
  if (o.answer) {
    const Answer& a = *o.answer;
    std::string s = point_name(a.point);
    if (a.section) s.append(":").append(section_key(*a.section));
    // Printable bytes stay as they are and the others become \x escapes, so the updater's reply AA
    // 55 FF 02 reads '\xaaU\xff\x02'.
    s += "#" + std::to_string(a.nth) + " '" +
         escaped(std::string(a.normal.begin(), a.normal.end())) + "'";
    parts.push_back(s);
  }
  switch (o.end) {
    case Outcome::End::kNone:
      break;
    case Outcome::End::kRestart:
      parts.push_back("restart");
      break;
    case Outcome::End::kSwitch:
      parts.push_back("switch");
      break;
    case Outcome::End::kVanishHalf:
      // `fault` is set for this end only, so it is not read anywhere else.
      parts.push_back("vanish-half " + describe(*o.fault));
      break;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// One row of the table. The last three fields have defaults, so a row can stop after `expected`;
// `faults` holds fault texts for parse_fault, and a leftover count such as "6 left" also goes into
// `expected`.
struct Case {
  const char* name;
  Program program;
  Bytes input;
  std::vector<std::string> expected;  // the outcomes that ask for something, in order
  bool then_deadline = false;         // the deadline passes after the input
  std::vector<std::string> faults{};
  PromptStyle prompt{};
};

const Bytes kCommandLine = bytes_of("fwupdater self\n");
const Bytes kUpdaterCommand = hex("aa55ff01");

TEST(DeviceProgram, FedBytesSayWhatTheDeviceMustDo) {
  PromptStyle upper;
  upper.kind = PromptStyle::Kind::kUpper;
  // In the row about frames that fit neither, AA 55 AA drops two bytes and keeps the last AA as a
  // new start. 55 FF 07 then spoils that frame, which drops four, and AA 0A drops two more without
  // the line feed asking for a prompt.
  const std::vector<Case> cases = {
      {"main: a line feed asks for a prompt, the command for its echo",
       Program::kMainApp,
       cat({bytes_of("\nhelp\n"), kCommandLine}),
       {"prompt#1 '\\x0d\\x0acmd :>'", "prompt#2 '\\x0d\\x0acmd :>'",
        "echo#1 'fwupdater self\\x0d\\x0a'"}},
      {"main: the command's line feed ends it, a carriage return spoils it",
       Program::kMainApp,
       bytes_of("fwupdater self\r\n"),
       {"prompt#1 '\\x0d\\x0aCMD :>'"},
       false,
       {},
       upper},
      {"main: the session takes the updater section, the end code restarts",
       Program::kMainApp,
       cat({kCommandLine, hex("0a 03 01"), block(512), hex("11"), tag(16), hex("0f")}),
       {"echo#1 'fwupdater self\\x0d\\x0a'", "ignored 1", "ignored 1",
        "started fwupdater, start-ack:fwupdater#1 '\\x02'",
        "data fwupdater 512, block-ack:fwupdater#1 '\\x1e'",
        "tag fwupdater 7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a, tag-ack:fwupdater#1 '\\x12'", "restart"}},
      {"main: bytes between the section and the end code are ignored",
       Program::kMainApp,
       cat({kCommandLine, hex("01 11"), tag(16), hex("0a aa 0f")}),
       {"echo#1 'fwupdater self\\x0d\\x0a'", "started fwupdater, start-ack:fwupdater#1 '\\x02'",
        "tag fwupdater 7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a, tag-ack:fwupdater#1 '\\x12'", "ignored 1",
        "ignored 1", "restart"}},
      {"updater: a prompt until its command, then codes",
       Program::kUpdater,
       cat({hex("0a 03"), kUpdaterCommand, hex("0a 01 0f")}),
       {"prompt#1 '\\x0d\\x0aupd :>'", "ignored 1", "reply#1 '\\xaaU\\xff\\x02'", "ignored 1",
        "ignored 1", "end-ack#1 '\\x10'"}},
      {"updater: a frame that fits neither gives back its bytes but a new start",
       Program::kUpdater,
       cat({hex("aa 55 aa 55 ff 07 aa 0a"), kUpdaterCommand}),
       {"ignored 2", "ignored 4", "ignored 2", "reply#1 '\\xaaU\\xff\\x02'"}},
      {"updater: the switch frame", Program::kUpdater, hex("aa 55 5a"), {"switch"}},
      {"updater: blocks counted per section; a short block's tail ends with the window",
       Program::kUpdater,
       cat({kUpdaterCommand, hex("03"), block(512), block(7), hex("13"), tag(16), hex("05"),
            block(512)}),
       {"reply#1 '\\xaaU\\xff\\x02'", "started maincode, start-ack:maincode#1 '\\x04'",
        "data maincode 512, block-ack:maincode#1 '\\x1e'",
        "data maincode 7, block-ack:maincode#2 '\\x1e'",
        "tag maincode 7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a, tag-ack:maincode#1 '\\x14'",
        "started fpgacore, start-ack:fpgacore#1 '\\x06'",
        "data fpgacore 512, block-ack:fpgacore#1 '\\x1e'"}},
      {"updater: a short block without its tail ends when the deadline passes",
       Program::kUpdater,
       cat({kUpdaterCommand, hex("05"), block(4), hex("15")}),
       {"reply#1 '\\xaaU\\xff\\x02'", "started fpgacore, start-ack:fpgacore#1 '\\x06'",
        "data fpgacore 5, block-ack:fpgacore#1 '\\x1e'"},
       true},
      {"updater: a block cut off halfway takes half its announced bytes and no tail",
       Program::kUpdater,
       cat({kUpdaterCommand, hex("03"), block(512), block(10)}),
       {"reply#1 '\\xaaU\\xff\\x02'", "started maincode, start-ack:maincode#1 '\\x04'",
        "data maincode 512, block-ack:maincode#1 '\\x1e'",
        "data maincode 4, vanish-half block-ack:maincode:2=vanish-half", "6 left"},
       false,
       {"block-ack:maincode:2=vanish-half"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fault> faults;
    for (const std::string& text : c.faults) {
      Fault f;
      ASSERT_TRUE(parse_fault(text, f).ok()) << text;
      faults.push_back(f);
    }
    // A byte a call, then in runs as reads hand them over (cut inside frames and blocks, and
    // all at once): the same outcomes in the same order.
    for (const size_t run : {size_t{0}, size_t{1}, size_t{5}, size_t{300}, c.input.size()}) {
      SCOPED_TRACE(run == 0 ? std::string("a byte a call") : "runs of " + std::to_string(run));
      // The book numbers the answers, so each run length needs a new one for its counts to start
      // at #1 again.
      FaultBook book(faults);
      DeviceProgram program(c.program, c.prompt, book);
      std::vector<std::string> got;
      // The device feeds nothing more once the program ended the connection.
      for (size_t at = 0; at < c.input.size();) {
        // Stays 1 for the single-byte overload, which reports no count; the other overload
        // overwrites it.
        size_t used = 1;
        const Outcome o =
            run == 0 ? program.feed(c.input[at])
                     : program.feed(
                           ByteView(c.input).subspan(at, std::min(run, c.input.size() - at)), used);
        // A call that took nothing would make this loop run for ever.
        ASSERT_GT(used, 0u);
        at += used;
        // Outcomes that ask for nothing are dropped. Their number depends on how the input is cut,
        // so keeping them would make the lists differ between run lengths.
        if (std::string t = text_of(o); !t.empty()) got.push_back(t);
        if (o.end == Outcome::End::kNone) continue;
        // Shows that a run stops at the byte that ended the connection. The halved block has 10
        // bytes and announces 8, so it ends after 4 and 6 are left.
        if (at < c.input.size()) got.push_back(std::to_string(c.input.size() - at) + " left");
        break;
      }
      if (c.then_deadline) {
        // Nothing is waited for: the test only checks that a deadline is set and then reports it
        // as passed. In the row that uses this, the 0x15 after the four announced bytes is taken
        // as tail and not as a tag code, hence 5 bytes of data.
        ASSERT_TRUE(program.deadline().has_value());
        got.push_back(text_of(program.deadline_passed()));
      }
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The window is measured from the end of the announced data, and up to three bytes close it.
TEST(DeviceProgram, AShortBlocksTailWindowStartsAfterItsAnnouncedData) {
  FaultBook book({});
  Clock::time_point now{};
  // The clock is read through a reference, so moving `now` moves the program's time.
  DeviceProgram program(Program::kUpdater, PromptStyle{}, book, [&now] { return now; });
  for (uint8_t b : cat({kUpdaterCommand, hex("03"), block(4)})) {
    now += 1s;
    // Checked before each byte: up to the last announced one the device may wait for ever, however
    // slowly the bytes come.
    EXPECT_EQ(program.deadline(), std::nullopt);
    program.feed(b);
  }
  // The time at which the last announced byte was fed, 11 seconds in, after 4 command bytes, a
  // start code, 2 block header bytes and 4 data bytes.
  const Clock::time_point ended = now;
  EXPECT_EQ(program.deadline(), ended + 20ms);
  for (int i = 0; i < 2; ++i) {
    // Each tail byte comes well after the 20 ms have passed. It is still taken and does not move
    // the deadline, since only deadline_passed ends the wait.
    now += 1s;
    EXPECT_EQ(text_of(program.feed(0xEE)), "");
    EXPECT_EQ(program.deadline(), ended + 20ms);
  }
  // The third tail byte is the most a word count can leave unstated, so it ends the block at 4 + 3
  // = 7 bytes without a deadline.
  EXPECT_EQ(text_of(program.feed(0xEE)), "data maincode 7, block-ack:maincode#1 '\\x1e'");
  EXPECT_EQ(program.deadline(), std::nullopt);
  // The same value is now outside a block, where it is neither a marker nor the tag code.
  EXPECT_EQ(text_of(program.feed(0xEE)), "ignored 1");
}

}  // namespace
}  // namespace fwu::devsim
