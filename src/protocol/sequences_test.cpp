/*
 * Runs the two full exchanges and the switch frame against a scripted device, and checks the bytes
 * that reached it, the error, the printed output and the time taken. The fixture holds the image,
 * derives from it the list of steps a device expects, and runs the exchange over a port set to 1
 * s. A test changes the steps to alter the script itself, or passes separate answers to make
 * chosen steps fail. Since the steps are built from the image, a test that replaces the image must
 * do so before asking for them.
 */
#include "protocol/sequences.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/transfer.h"
#include "serial_link/serial_port.h"
#include "tests/kit/scripted_device.h"

namespace fwu {
namespace {

// Copied into std::string because a string_view does not convert to one implicitly, and the fault
// cases keep their expected error as a string.
const std::string kNoAnswer(kNoAnswerText);
const std::string kWrongAnswer(kWrongAnswerText);

// Sections of 3, 2 and 1 blocks, the last ones 6, 1 and 6 bytes long.
ImageParts three_sections() { return fwu::sample_parts(1030, 513, 6); }

// Picks both the script and the function under test, so the two must be chosen with the same
// value.
enum class Exchange { kMainApp, kUpdater };

// The port's time-out as discovery leaves it.
constexpr double kReadto = 1.0;

// The image is a plain member, so a test can swap it before building its steps; gtest makes a new
// fixture for each test, so the swap does not leak into others.
class SequencesTest : public testing::Test {
 protected:
  std::vector<Step> steps_of(Exchange e) {
    return e == Exchange::kMainApp ? main_app_steps(fw, kReadto) : updater_steps(fw, kReadto);
  }
  // `answers` replaces the device's answers by step index, and steps without an entry keep the
  // scripted one. Pass `rig` to go on using the port after the exchange has returned.
  Outcome run(Exchange e, const std::vector<Step>& steps, const std::vector<Answer>& answers = {},
              std::unique_ptr<Rig>* rig = nullptr) {
    return run_scripted(
        kReadto, steps, answers,
        [&](SerialPort& sp) {
          return e == Exchange::kMainApp ? full_cycle_main_app(sp, fw)
                                         : full_cycle_fwupdater(sp, fw);
        },
        rig);
  }

  FirmWare fw = make_firmware(three_sections());
};

TEST_F(SequencesTest, MainAppExchangeSendsTheUpdaterAndReturnsRightAfterTheEndCode) {
  std::vector<Step> steps = steps_of(Exchange::kMainApp);
  // Guards the next change: the unread answer has to hang on the end code, not on some earlier
  // step whose answer the exchange does read.
  ASSERT_EQ(steps.back().sent, Bytes{0x0F});
  // An answer to the end code that the exchange must leave unread.
  steps.back().answer = {0x77};
  std::unique_ptr<Rig> rig;
  Outcome o = run(Exchange::kMainApp, steps, {}, &rig);
  SCOPED_TRACE(o.trace);
  EXPECT_TRUE(o.error.ok()) << o.error.text();
  EXPECT_EQ(o.received, sent_through(steps, steps.size() - 1));
  EXPECT_EQ(o.out, "Sending fwupdater data\nSending fwupdater hmac\n");
  // One dot for each of the three frames of 1030 bytes (512, 512, 6), and one more with the line
  // end when the payload is done.
  EXPECT_EQ(o.err, "....\n");
  // The byte can still be read from the same port, which shows that the exchange did not wait for
  // an answer to the end code. Reading it inside the exchange would leave nothing here.
  auto [left, err] = rig->sp.Read(1);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(left, Bytes{0x77});
}

TEST_F(SequencesTest, UpdaterExchangeSendsBothSectionsThenTheSwitchFrame) {
  const std::vector<Step> steps = steps_of(Exchange::kUpdater);
  Outcome o = run(Exchange::kUpdater, steps);
  SCOPED_TRACE(o.trace);
  EXPECT_TRUE(o.error.ok()) << o.error.text();
  EXPECT_EQ(o.received, sent_through(steps, steps.size() - 1));
  // Written out by hand, so the end code and the switch frame are checked without relying on the
  // step list.
  const Bytes tail{0x0F, 0xAA, 0x55, 0x5A};
  ASSERT_GE(o.received.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), o.received.end() - 4));
  EXPECT_EQ(o.out,
            "Sending main code data\nSending main code hmac\n"
            "Sending fpga core data\nSending fpga core hmac\n");
  // Main code has 513 bytes, so two frames and three dots; the FPGA core has 6 bytes, so one frame
  // and two dots.
  EXPECT_EQ(o.err, "...\n..\n");
}

TEST_F(SequencesTest, EmptySectionStillGoesThroughStartAndTag) {
  ImageParts parts = three_sections();
  parts.fpgacore_data.clear();
  fw = make_firmware(parts);
  // Must follow the new image: steps taken earlier would still expect a block for the FPGA core.
  const std::vector<Step> steps = steps_of(Exchange::kUpdater);
  Outcome o = run(Exchange::kUpdater, steps);
  SCOPED_TRACE(o.trace);
  EXPECT_TRUE(o.error.ok()) << o.error.text();
  EXPECT_EQ(o.received, sent_through(steps, steps.size() - 1));
  // Start code, then the tag code and tag at once: no frame between them.
  const Bytes tail{0x05, 0x15, 0xC0, 0xC1, 0xC2, 0xC3, 0x0F, 0xAA, 0x55, 0x5A};
  ASSERT_GE(o.received.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), o.received.end() - tail.size()));
  EXPECT_EQ(o.err, "...\n.\n");
}

// A device that answered the probe late sends its second prompt ahead of the command's answer;
// the exchange goes on as with one on time, the same bytes sent.
TEST_F(SequencesTest, AStrayPromptAheadOfTheCommandsAnswerIsPassedOver) {
  for (Exchange e : {Exchange::kMainApp, Exchange::kUpdater}) {
    SCOPED_TRACE(e == Exchange::kMainApp ? "main application" : "updater");
    std::vector<Step> steps = steps_of(e);
    ASSERT_EQ(steps[0].label, "command");
    // Both prompts are 8 bytes. The 16-byte echo is thus read as the prompt plus "fwupdate", then
    // 8 more bytes; the 4-byte updater reply as "\r\nup", then "d :>" and the reply.
    Bytes late = bytes_of(e == Exchange::kMainApp ? "\r\ncmd :>" : "\r\nupd :>");
    late.insert(late.end(), steps[0].answer.begin(), steps[0].answer.end());
    steps[0].answer = late;
    Outcome o = run(e, steps);
    SCOPED_TRACE(o.trace);
    EXPECT_TRUE(o.error.ok()) << o.error.text();
    EXPECT_EQ(o.received, sent_through(steps, steps.size() - 1));
  }
}

// One step answered badly, and how the exchange must end. `step` is a label looked up in the step
// list, so it has to match the label there.
struct FaultCase {
  std::string name;
  Exchange exchange;
  std::string step;  // the step answered badly; nothing after it may reach the device
  Answer answer;
  std::string error;
  double timeout = 0;  // the time-out that must end the exchange; 0: none
};

// gtest finds this by overload and prints the case's name instead of a dump of its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ExchangeFaults : public SequencesTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ExchangeFaults, EndTheExchangeWithNothingMoreSent) {
  const FaultCase& c = GetParam();
  const std::vector<Step> steps = steps_of(c.exchange);
  const size_t at = step_index(steps, c.step);
  // The entries before `at` stay default, which leaves those steps their good answers, so the
  // exchange gets as far as the faulty one.
  std::vector<Answer> answers(at + 1);
  answers[at] = c.answer;
  Outcome o = run(c.exchange, steps, answers);
  SCOPED_TRACE(o.trace);
  EXPECT_EQ(o.error.text(), c.error);
  // The faulty step's own bytes are included, since the host writes before it reads; one byte more
  // would mean that it went on after the error.
  EXPECT_EQ(o.received, sent_through(steps, at));
  if (c.timeout > 0) {
    EXPECT_GE(o.seconds, c.timeout);
    EXPECT_LE(o.seconds, c.timeout + 1.0);
  }
}

// The time-outs follow the port's state: 1 s for the command, 0.5 s for blocks and tags once
// send_chunk has had its start answer. Wrong bytes of full length end the exchange without a wait,
// so they give no time. 0x06 and 0x16 are the FPGA core's answers, given here to the main code.
INSTANTIATE_TEST_SUITE_P(
    Steps, ExchangeFaults,
    testing::Values(
        FaultCase{"EchoWithLineFeedAlone", Exchange::kMainApp, "command",
                  answer_with(bytes_of("fwupdater self\n")), kWrongAnswer, 1.0},
        FaultCase{"NoEcho", Exchange::kMainApp, "command", no_answer(), kWrongAnswer, 1.0},
        FaultCase{"NoUpdaterTagAck", Exchange::kMainApp, "fwupdater tag", no_answer(), kNoAnswer,
                  0.5},
        FaultCase{"WrongBlockAck", Exchange::kMainApp, "fwupdater block 2", answer_with({0x1D}),
                  kWrongAnswer},
        FaultCase{"UpdaterReplyEndsIn03", Exchange::kUpdater, "command",
                  answer_with({0xAA, 0x55, 0xFF, 0x03}), kWrongAnswer},
        FaultCase{"UpdaterReplyShort", Exchange::kUpdater, "command",
                  answer_with({0xAA, 0x55, 0xFF}), kWrongAnswer, 1.0},
        FaultCase{"WrongMainCodeStartAck", Exchange::kUpdater, "main code start",
                  answer_with({0x06}), kWrongAnswer},
        FaultCase{"NoMainCodeBlockAck", Exchange::kUpdater, "main code block 2", no_answer(),
                  kNoAnswer, 0.5},
        FaultCase{"WrongMainCodeTagAck", Exchange::kUpdater, "main code tag", answer_with({0x16}),
                  kWrongAnswer},
        FaultCase{"WrongEndAck", Exchange::kUpdater, "end", answer_with({0x0F}), kWrongAnswer},
        FaultCase{"DeviceGoneInFpgaCore", Exchange::kUpdater, "fpga core block 1", vanish_after(),
                  "Port has been closed"}),
    [](const auto& info) { return info.param.name; });

// The one 5 s wait of the suite: it also shows that the failed start leaves 5 s in force.
TEST_F(SequencesTest, NoMainCodeStartAckWithinFiveSecondsIsNoAnswer) {
  const std::vector<Step> steps = steps_of(Exchange::kUpdater);
  const size_t at = step_index(steps, "main code start");
  std::vector<Answer> answers(at + 1);
  answers[at] = no_answer();
  std::unique_ptr<Rig> rig;
  // The rig is kept because the second half reads from the same port, with whatever time-out the
  // failed exchange left on it.
  Outcome o = run(Exchange::kUpdater, steps, answers, &rig);
  SCOPED_TRACE(o.trace);
  EXPECT_EQ(o.error.text(), kNoAnswer);
  EXPECT_EQ(o.received, sent_through(steps, at));
  EXPECT_GE(o.seconds, 5.0);
  EXPECT_LE(o.seconds, 6.5);

  // An answer after 1.5 s still counts: a 0.5 s or 1 s time-out would have missed it.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rig->peer.write(Bytes{0x42});
  });
  Error err = expect_ack(rig->sp, 0x42);
  // Joined before the checks: the thread uses `rig` by reference, and destroying a thread that is
  // still joinable ends the program.
  late.join();
  EXPECT_TRUE(err.ok()) << err.text();
}

// No answer is scripted, since switch_to_main_app returns right after its write.
TEST(Sequences, SwitchToMainAppWritesTheSwitchFrame) {
  Outcome o = run_scripted(kReadto, {{"switch", {0xAA, 0x55, 0x5A}, {}, 0}}, {},
                           [](SerialPort& sp) { return switch_to_main_app(sp); });
  EXPECT_TRUE(o.error.ok());
  EXPECT_EQ(o.received, (Bytes{0xAA, 0x55, 0x5A}));
}

TEST(Sequences, SwitchToMainAppSucceedsWhenItsWriteFails) {
  Rig rig(kReadto);
  rig.peer.close_master();
  // Proves that writes on this port do fail now; without it the success below could come from a
  // write that went through.
  ASSERT_FALSE(rig.sp.Write(Bytes{0x00}).ok()) << "the write was meant to fail";
  EXPECT_TRUE(switch_to_main_app(rig.sp).ok());
}

}  // namespace
}  // namespace fwu
