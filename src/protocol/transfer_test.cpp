/*
 * Checks the building blocks of the exchanges one at a time against a scripted device: block
 * frames, command answers with or without a stray prompt, the section start and the tag. Most
 * tests are tables of cases, each giving the payload or the device's answer and the expected
 * error, output or duration. send_blob, send_hmac and send_and_expect_answer use the time-out they
 * find on the port, so the tests set it as the caller would. Duration limits tell a read that
 * waited out its time-out from one that ended early.
 */
#include "protocol/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_link/serial_port.h"
#include "tests/kit/scripted_device.h"

namespace fwu {
namespace {

const std::string kNoAnswer(kNoAnswerText);
const std::string kWrongAnswer(kWrongAnswerText);
// The port's own error, which the transfer functions hand on unchanged instead of turning it into
// a no-answer or wrong-answer error.
const std::string kClosed = "Port has been closed";

// The port's time-out as discovery leaves it.
constexpr double kReadto = 1.0;

// A payload size with the frames it must be cut into: `word_counts` and `lengths` run in parallel,
// one entry per frame, and `dots` is the progress output.
struct FramesCase {
  size_t size;
  std::vector<uint8_t> word_counts;
  std::vector<size_t> lengths;
  std::string dots;
};

void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class BlobFrames : public testing::TestWithParam<FramesCase> {};

TEST_P(BlobFrames, GoOutAsMarkerWordCountAndData) {
  const FramesCase& c = GetParam();
  const Bytes payload = pattern(c.size);
  // The expected stream is put together from the table and not taken from blob_steps, so a mistake
  // in the script's own framing would show up.
  Bytes frames;
  size_t pos = 0;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    frames.push_back(0x1D);
    frames.push_back(c.word_counts[i]);
    frames.insert(frames.end(), payload.begin() + pos, payload.begin() + pos + c.lengths[i]);
    pos += c.lengths[i];
  }
  // Checks the table itself: the frame lengths of a case must add up to its payload size.
  ASSERT_EQ(pos, c.size);

  Outcome o = run_scripted(kReadto, blob_steps(payload), {}, [&](SerialPort& sp) {
    // send_blob sets no time-out; in an exchange send_chunk has set 0.5 s before calling it.
    sp.SetTimeout(0.5);
    return send_blob(sp, payload, section(SectionId::kMainCode));
  });
  SCOPED_TRACE(o.trace);
  EXPECT_TRUE(o.error.ok()) << o.error.text();
  EXPECT_EQ(o.received, frames);
  EXPECT_EQ(o.err, c.dots);
  // The "Sending ... data" line belongs to the section start, which send_chunk reports and
  // send_blob alone does not.
  EXPECT_EQ(o.out, "");
}

// The count byte is the frame's length divided by 4, rounded down: 512 gives 0x80, 6 gives 0x01, 3
// gives 0x00. An empty payload sends no frame but still reports its end, hence the single dot.
INSTANTIATE_TEST_SUITE_P(
    Payloads, BlobFrames,
    testing::Values(FramesCase{0, {}, {}, ".\n"}, FramesCase{6, {0x01}, {6}, "..\n"},
                    FramesCase{3, {0x00}, {3}, "..\n"}, FramesCase{512, {0x80}, {512}, "..\n"},
                    FramesCase{513, {0x80, 0x00}, {512, 1}, "...\n"},
                    FramesCase{1030, {0x80, 0x80, 0x01}, {512, 512, 6}, "....\n"}),
    [](const auto& info) { return std::to_string(info.param.size) + "Bytes"; });

// A bad answer to a block, the error it must give, and whether the host has to wait out the 0.5 s
// to find it.
struct AckFault {
  std::string name;
  Answer answer;
  std::string error;
  bool times_out;
};

void PrintTo(const AckFault& c, std::ostream* os) { *os << c.name; }

class BlockAckFaults : public testing::TestWithParam<AckFault> {};

// The second of three blocks is answered badly: the third never goes out, no line end follows.
TEST_P(BlockAckFaults, EndTheTransferAtOnce) {
  const AckFault& c = GetParam();
  const Bytes payload = pattern(1030);
  const std::vector<Step> steps = blob_steps(payload);
  // The first block keeps its scripted acknowledgement; the second gets the case's answer.
  Outcome o = run_scripted(kReadto, steps, {Answer{}, c.answer}, [&](SerialPort& sp) {
    sp.SetTimeout(0.5);
    return send_blob(sp, payload, section(SectionId::kMainCode));
  });
  SCOPED_TRACE(o.trace);
  EXPECT_EQ(o.error.text(), c.error);
  EXPECT_EQ(o.received, sent_through(steps, 1));
  // Two dots for the two frames begun; the closing dot and line end come with payload_sent, which
  // a failed transfer does not reach.
  EXPECT_EQ(o.err, "..");
  if (c.times_out) {
    EXPECT_GE(o.seconds, 0.5);
    EXPECT_LE(o.seconds, 1.5);
  }
}

// A wrong byte and a lost port end the read at once, while silence takes the full 0.5 s. The late
// answer is the right byte, but at 1 s it comes after the time-out and counts as none.
INSTANTIATE_TEST_SUITE_P(
    Answers, BlockAckFaults,
    testing::Values(AckFault{"WrongByte", answer_with({0x1F}), kWrongAnswer, false},
                    AckFault{"StartCodeByte", answer_with({0x02}), kWrongAnswer, false},
                    AckFault{"None", no_answer(), kNoAnswer, true},
                    // Goes out after the host gave up.
                    AckFault{"Late", answer_with({0x1E}, 1.0), kNoAnswer, true},
                    AckFault{"DeviceGone", vanish_after(), kClosed, false}),
    [](const auto& info) { return info.param.name; });

struct AnswerCase {
  std::string name;
  Answer answer;
  std::string error;  // empty: success
  bool times_out;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CommandAnswers : public testing::TestWithParam<AnswerCase> {};

// The answer is read under the time-out the port has (1 s here).
TEST_P(CommandAnswers, MustBeExactlyTheExpectedBytes) {
  const AnswerCase& c = GetParam();
  const Bytes command = bytes_of("fwupdater self\n");
  const Bytes echo = bytes_of("fwupdater self\r\n");
  // No stray prompt is passed, so the first mismatch is final and no second read follows.
  Outcome o =
      run_scripted(kReadto, {{"command", command, echo, kReadto}}, {c.answer},
                   [&](SerialPort& sp) { return send_and_expect_answer(sp, command, echo); });
  SCOPED_TRACE(o.trace);
  // Success is checked through the text too: an Error without a failure has an empty one.
  EXPECT_EQ(o.error.text(), c.error);
  EXPECT_EQ(o.received, command);
  if (c.times_out) {
    EXPECT_GE(o.seconds, 1.0);
    EXPECT_LE(o.seconds, 2.0);
  }
}

// The echo has 16 bytes. Pieces of 4, 8 and 4 are gathered by one read; 15 bytes make it wait for
// the last and then count as wrong, not as no answer; 16 bytes with a different last one are wrong
// at once. If the port closes midway, its error wins over the short answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandAnswers,
    testing::Values(
        AnswerCase{"Exact", answer_with(bytes_of("fwupdater self\r\n")), "", false},
        AnswerCase{
            "InPieces",
            Answer{
                {{0.1, bytes_of("fwup")}, {0.1, bytes_of("dater se")}, {0.1, bytes_of("lf\r\n")}}},
            "", false},
        AnswerCase{"OneByteShort", answer_with(bytes_of("fwupdater self\n")), kWrongAnswer, true},
        AnswerCase{"OneByteDifferent", answer_with(bytes_of("fwupdater self\r\r")), kWrongAnswer,
                   false},
        AnswerCase{"None", no_answer(), kWrongAnswer, true},
        AnswerCase{"DeviceGoneHalfway", vanish_after(bytes_of("fwupdate")), kClosed, false}),
    [](const auto& info) { return info.param.name; });

// What the device sends when a stray prompt is allowed for, and how the command must end.
struct StrayCase {
  std::string name;
  bool updater;  // the updater's command and reply, else the main application's
  Answer answer;
  std::string error;  // empty: success
  bool times_out;     // one read time-out ends it; otherwise it ends well within one
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class StrayPrompt : public testing::TestWithParam<StrayCase> {};

// A device that answered the probe's first line feed late sends its second prompt ahead of the
// answer: that one copy is read past, in whatever pieces it comes; the host writes the command
// alone either way.
TEST_P(StrayPrompt, OneCopyAheadOfTheAnswerIsReadPast) {
  const StrayCase& c = GetParam();
  const Bytes command = c.updater ? Bytes{0xAA, 0x55, 0xFF, 0x01} : bytes_of("fwupdater self\n");
  const Bytes answer = c.updater ? Bytes{0xAA, 0x55, 0xFF, 0x02} : bytes_of("fwupdater self\r\n");
  // The prompt the caller allows for belongs to the program addressed; the other program's prompt
  // must not be passed over.
  const Bytes prompt = bytes_of(c.updater ? "\r\nupd :>" : "\r\ncmd :>");
  Outcome o = run_scripted(
      kReadto, {{"command", command, answer, kReadto}}, {c.answer},
      [&](SerialPort& sp) { return send_and_expect_answer(sp, command, answer, prompt); });
  SCOPED_TRACE(o.trace);
  EXPECT_EQ(o.error.text(), c.error);
  EXPECT_EQ(o.received, command);
  if (c.times_out) {
    EXPECT_GE(o.seconds, kReadto);
    // The function may read twice, but just one of the reads may run into its time-out, so the
    // total stays below two.
    EXPECT_LE(o.seconds, 2 * kReadto);
  } else {
    EXPECT_LT(o.seconds, kReadto);  // no read waited out its time-out
  }
}

// The pause of 0.05 s keeps even the longest list, nine pieces, at 0.45 s if the pauses add up,
// well within the 1 s time-out.
Answer in_pieces(std::initializer_list<std::string> pieces) {
  Answer a;
  for (const std::string& p : pieces) a.chunks.push_back({0.05, bytes_of(p)});
  return a;
}

// With the 16-byte echo, the first read must match the prompt plus "fwupdate". Two prompts or the
// other program's prompt fail there without a second read. A wrong last byte fails after the
// second read of 8, and an echo one byte short makes that read time out. The main prompt alone, 8
// bytes, already leaves the first read short; the updater's fills its 4-byte read and stalls the
// second. The lost device sends 20 bytes, so the port closes during the second read.
INSTANTIATE_TEST_SUITE_P(
    Answers, StrayPrompt,
    testing::Values(
        StrayCase{"NoneOnTime", false, answer_with(bytes_of("fwupdater self\r\n")), "", false},
        StrayCase{"OneAtOnce", false, answer_with(bytes_of("\r\ncmd :>fwupdater self\r\n")), "",
                  false},
        StrayCase{"SplitInThePrompt", false, in_pieces({"\r\ncm", "d :>fwupdater self\r\n"}), "",
                  false},
        StrayCase{"SplitAtTheAnswersLength", false, in_pieces({"\r\ncmd :>fwupdate", "r self\r\n"}),
                  "", false},
        StrayCase{"ByteByByte", false,
                  in_pieces({"\r", "\n", "c", "m", "d", " ", ":", ">", "fwupdater self\r\n"}), "",
                  false},
        StrayCase{"UpdaterOneAtOnce", true,
                  answer_with({'\r', '\n', 'u', 'p', 'd', ' ', ':', '>', 0xAA, 0x55, 0xFF, 0x02}),
                  "", false},
        StrayCase{"UpdaterNoneOnTime", true, answer_with({0xAA, 0x55, 0xFF, 0x02}), "", false},
        StrayCase{"TwoCopies", false,
                  answer_with(bytes_of("\r\ncmd :>\r\ncmd :>fwupdater self\r\n")), kWrongAnswer,
                  false},
        StrayCase{"TheOtherProgramsPrompt", false,
                  answer_with(bytes_of("\r\nupd :>fwupdater self\r\n")), kWrongAnswer, false},
        StrayCase{"WrongEchoBehindIt", false, answer_with(bytes_of("\r\ncmd :>fwupdater self\r\r")),
                  kWrongAnswer, false},
        StrayCase{"ShortEchoBehindIt", false, answer_with(bytes_of("\r\ncmd :>fwupdater self\n")),
                  kWrongAnswer, true},
        StrayCase{"PromptAlone", false, answer_with(bytes_of("\r\ncmd :>")), kWrongAnswer, true},
        StrayCase{"UpdaterPromptAlone", true, answer_with(bytes_of("\r\nupd :>")), kWrongAnswer,
                  true},
        StrayCase{"DeviceGoneBehindIt", false, vanish_after(bytes_of("\r\ncmd :>fwupdater se")),
                  kClosed, false}),
    [](const auto& info) { return info.param.name; });

TEST(Transfer, StartAckAfterFourSecondsIsAccepted) {
  const Bytes payload = pattern(6);
  std::vector<Step> steps = section_steps("main code", payload, {}, 0x03, 0x13);
  steps.pop_back();  // the tag is send_hmac's
  // The answer comes after 4 s, inside the 5 s allowed for the start but far beyond the 0.5 s and
  // 1 s used elsewhere.
  Outcome o = run_scripted(kReadto, steps, {answer_with({0x04}, 4.0)}, [&](SerialPort& sp) {
    sp.SetTimeout(0.5);  // send_chunk must raise it for the start
    return send_chunk(sp, section(SectionId::kMainCode), payload);
  });
  SCOPED_TRACE(o.trace);
  EXPECT_TRUE(o.error.ok()) << o.error.text();
  EXPECT_GE(o.seconds, 4.0);
  EXPECT_EQ(o.received, sent_through(steps, steps.size() - 1));
  EXPECT_EQ(o.out, "Sending main code data\n");
  EXPECT_EQ(o.err, "..\n");
}

// `name` is the section's name as printed, `size` its tag's length and `code` its tag code.
struct TagCase {
  SectionId id;
  std::string name;
  size_t size;
  uint8_t code;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class Tags : public testing::TestWithParam<TagCase> {};

TEST_P(Tags, GoOutAsCodeAndTagBytesAlone) {
  const TagCase& c = GetParam();
  const Bytes tag = pattern(c.size, 0x40);
  Bytes wire{c.code};
  wire.insert(wire.end(), tag.begin(), tag.end());
  // In kSections each tag answer is the tag code plus one, for example 0x15 and 0x16.
  const uint8_t ack = c.code + 1;
  Outcome o = run_scripted(kReadto, {{"tag", wire, {ack}, 0.5}}, {}, [&](SerialPort& sp) {
    // send_hmac leaves the time-out alone, so the test sets the value that send_chunk would have
    // left.
    sp.SetTimeout(0.5);
    return send_hmac(sp, section(c.id), tag);
  });
  SCOPED_TRACE(o.trace);
  EXPECT_TRUE(o.error.ok()) << o.error.text();
  // The tag goes out bare: no block marker, no count byte and no length, so the device has to know
  // how long it is. For the FPGA core that makes 5 bytes, the code and 4 of the tag.
  EXPECT_EQ(o.received, wire);
  EXPECT_EQ(o.out, "Sending " + c.name + " hmac\n");
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, Tags,
                         testing::Values(TagCase{SectionId::kFpgaCore, "fpga core", 4, 0x15},
                                         TagCase{SectionId::kMainCode, "main code", 16, 0x13},
                                         TagCase{SectionId::kFwUpdater, "fwupdater", 16, 0x11}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // gtest accepts just letters, digits and underscores in case names, so
                           // "main code" becomes "maincode".
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
}  // namespace fwu
