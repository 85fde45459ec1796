// End-to-end runs: updater_harness against the device simulator, each a process of its own,
// talking over a real pseudo-terminal that the simulator publishes in a port-list file.
//
// Exit statuses, and where each is asserted:
//   0  both halves delivered .......................... WholeUpdate*, BothHalvesDoneAtPassLimit
//   1  image rejected ................................. RejectedImage
//   1  no device answered in the first pass ........... NoDevice
//   1  a half missing at the pass limit (verdict) ..... UpdaterNeverComesBack, MainAppEveryPass
//   1  fatal log line (exchange or port list failed) .. ExchangeFailure, PortListFailure
//   2  bad command line ............................... UsageError
#include <functional>

#include "e2e_support.h"

namespace fwu::testing {
namespace {

using E2e = RigTest;

// ---- whole updates ----

TEST_F(E2e, WholeUpdateFromMainAppWithTheEmbeddedSampleImage) {
  img = sample_image();  // in place of the small one
  ASSERT_FALSE(img.fpgacore_tag.empty()) << "cannot read " << img.path;
  ASSERT_TRUE(sim.start(
      {"--start", "main", "--restart-delay", kRestartDelay, "--image", img.path, "--until-done"}));

  const HarnessRun run = run_harness({"--ports", sim.ports_file(), "--pause-scale", kScale});
  // With --image and --until-done, status 0 says all three sections matched the image.
  EXPECT_EQ(sim.wait_end(), 0) << sim.summary();

  EXPECT_EQ(run.out, length_line(img.size) + main_pass(sim.port(0)) + updater_pass(sim.port(1)));
  EXPECT_EQ(run.err,
            dots(img.fwupdater.size()) + dots(img.maincode.size()) + dots(img.fpgacore.size()));
  EXPECT_EQ(run.status, 0);
  expect_sections(sim, img, true, true);
  EXPECT_EQ(count(sim.summary(), "matches image"), 3u) << sim.summary();
  EXPECT_EQ(sim.connections(), 2);
  EXPECT_WIRE(sim, 1, main_exchange(img));
  EXPECT_WIRE(sim, 2, updater_exchange(img));
}

TEST_F(E2e, WholeUpdateFromUpdaterTakesThreePassesTheLastOnlySwitching) {
  // The first switch frame comes before the device has its firmware updater: devsim counts it
  // finished, and ends by itself, only after the third pass.
  ASSERT_TRUE(sim.start({"--start", "updater", "--restart-delay", kRestartDelay, "--image",
                         img.path, "--until-all-done"}));

  const HarnessRun run = run_harness(paced());
  EXPECT_EQ(sim.wait_end(), 0) << sim.summary();
  EXPECT_NE(sim.summary().find("restarts, finished (all three sections"), std::string::npos)
      << sim.summary();

  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0)) + main_pass(sim.port(1)) +
                         "Found port: " + sim.port(2) + "\nport: " + sim.port(2) + " - updater\n");
  EXPECT_EQ(run.err,
            dots(img.maincode.size()) + dots(img.fpgacore.size()) + dots(img.fwupdater.size()));
  EXPECT_EQ(run.status, 0);
  expect_sections(sim, img, true, true);
  EXPECT_WIRE(sim, 1, updater_exchange(img));
  EXPECT_WIRE(sim, 2, main_exchange(img));
  EXPECT_WIRE(sim, 3, Wire().text("\n\n").bytes({0xAA, 0x55, 0x5A}));
  // The device came back once more after the switch frame; the harness had ended by then.
  for (int k = 4; k <= sim.connections(); ++k) EXPECT_WIRE(sim, k, Bytes());
}

// A device that answers the first line feed of each probe late (after the probe's second drain
// has begun) still has its second prompt to send when the exchange begins: it is updated as one
// that answers at once, the same lines printed and the same bytes on the wire.
class LatePrompt : public WithRig<Rig, ::testing::TestWithParam<const char*>> {};

TEST_P(LatePrompt, IsUpdatedWithTheSameBytesAndLinesAsAPromptOne) {
  ASSERT_TRUE(sim.start({"--start", "main", "--restart-delay", kRestartDelay, "--image", img.path,
                         "--prompt", std::string("late:") + GetParam(), "--until-done"}));

  const HarnessRun run = run_harness(paced());
  EXPECT_EQ(sim.wait_end(), 0) << sim.summary();

  EXPECT_EQ(run.out, length_line(img.size) + main_pass(sim.port(0)) + updater_pass(sim.port(1)));
  EXPECT_EQ(run.err,
            dots(img.fwupdater.size()) + dots(img.maincode.size()) + dots(img.fpgacore.size()));
  EXPECT_EQ(run.status, 0);
  expect_sections(sim, img, true, true);
  EXPECT_EQ(sim.connections(), 2);
  EXPECT_WIRE(sim, 1, main_exchange(img));
  EXPECT_WIRE(sim, 2, updater_exchange(img));
  // Each probe waited for its late answer: the device was late as asked.
  EXPECT_GE(run.seconds, 2 * std::stod(GetParam()));
}

// 0.7 s, not the 1 s that a device may take: the probe's read waits 1 s, and a loaded machine
// must not make a late device's own timer the margin.
INSTANTIATE_TEST_SUITE_P(E2e, LatePrompt, ::testing::Values("0.2", "0.7"), [](const auto& info) {
  std::string name = std::string("By") + info.param + "s";
  std::erase(name, '.');
  return name;
});

// Both halves delivered, but the pass limit ends the loop while state is still 1 (the last pass
// served the main application): no verdict, no final pause, status 0.
TEST_F(E2e, BothHalvesDoneAtPassLimitEndsWithoutVerdictAndWithSuccess) {
  ASSERT_TRUE(sim.start({"--start", "updater", "--restart-delay", "0.1"}));

  // Real pauses: the 1 s pass pause outlasts the restart, so that the second pass finds the
  // device; the 5 s give-up pause would show in the time.
  const HarnessRun run = run_harness(on_sim({"--max-passes", "2", "--pause-scale", "1"}));
  sim.finish();

  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0)) + main_pass(sim.port(1)));
  EXPECT_EQ(run.err,
            dots(img.maincode.size()) + dots(img.fpgacore.size()) + dots(img.fwupdater.size()));
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(run.seconds, 2.0);  // two pass pauses
  EXPECT_LT(run.seconds, 7.0);  // two pass pauses and a 5 s give-up pause would take longer
  expect_sections(sim, img, true, true);
}

// ---- the pass limit with a half missing ----

TEST_F(E2e, UpdaterNeverComesBackAsMainApp) {
  // After the updater exchange the device stays away for longer than the run.
  ASSERT_TRUE(sim.start({"--start", "updater", "--restart-delay", "60"}));

  const HarnessRun run = run_harness(on_sim({"--max-passes", "3", "--pause-scale", kScale}));
  sim.finish();

  EXPECT_EQ(run.out, length_line(img.size) + updater_pass(sim.port(0)) +
                         "unable to update firmware updater\n");
  EXPECT_EQ(run.err, dots(img.maincode.size()) + dots(img.fpgacore.size()));
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, 3 * kPassPause + kGiveUp);
  expect_sections(sim, img, false, true);
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_WIRE(sim, 1, updater_exchange(img));
}

TEST_F(E2e, MainAppAnswersInEveryPass) {
  ASSERT_TRUE(sim.start({"--start", "main", "--return", "main", "--restart-delay", "0.1"}));

  // A pass pause of 0.4 s outlasts the 0.1 s restart: every pass finds the main application.
  const HarnessRun run = run_harness(on_sim({"--max-passes", "3", "--pause-scale", "0.4"}));
  sim.finish();

  EXPECT_EQ(run.out, length_line(img.size) + main_pass(sim.port(0)) + main_pass(sim.port(1)) +
                         main_pass(sim.port(2)) + "unable to update main code and fpga core\n");
  const std::string d = dots(img.fwupdater.size());
  EXPECT_EQ(run.err, d + d + d);
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, 3 * 0.4 + 5 * 0.4);
  expect_sections(sim, img, true, false);
  for (int k = 1; k <= 3; ++k) EXPECT_WIRE(sim, k, main_exchange(img));
}

// ---- a first pass without a device ----

struct NoDeviceCase {
  const char* name;
  const char* ports;       // the port-list file; nullptr: a silent simulated device's
  const char* found_line;  // what the search prints before giving up
};

void PrintTo(const NoDeviceCase& c, std::ostream* os) { *os << c.name; }

class NoDevice : public WithRig<Rig, ::testing::TestWithParam<NoDeviceCase>> {};

TEST_P(NoDevice, GivesUpAfterTheFirstPass) {
  const NoDeviceCase& c = GetParam();
  std::string ports = dir / "ports";
  std::string found = c.found_line;
  if (c.ports) {
    write_text(ports, c.ports);
  } else {
    ASSERT_TRUE(sim.start({"--silent"}));
    found = "Found port: " + sim.port(0) + "\n";
  }

  const HarnessRun run = run_harness(paced_on(ports));

  EXPECT_EQ(run.out, length_line(img.size) + found + "can't find correct communication port\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_GE(run.seconds, kGiveUp + (c.ports ? 0 : 1.0));
  EXPECT_LT(run.seconds, kGiveUp + (c.ports ? 0 : 1.5) + 10);
  if (!c.ports) {
    sim.finish();
    EXPECT_WIRE(sim, 1, Wire().text("\n\n"));  // the probe, and nothing after it
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, NoDevice,
    ::testing::Values(
        NoDeviceCase{"EmptyList", "", ""},
        NoDeviceCase{"NoCandidate",
                     "/dev/ttyS0\n\n/dev/e2e-absent-1\t0483\t5741\n/dev/e2e-absent-2\t0484\t5740\n"
                     "/dev/e2e-absent-3\t0483\t5740 \n",
                     ""},
        NoDeviceCase{"CandidateThatCannotBeOpened", "/dev/e2e-absent\t0483\t5740\n",
                     "Found port: /dev/e2e-absent\n"},
        NoDeviceCase{"CandidateWithEmptyPath", "\t0483\t5740\n", "Found port: \n"},
        NoDeviceCase{"SilentDevice", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an exchange that fails ----

struct FailureCase {
  const char* name;
  const char* start;  // the program the device starts in
  std::vector<std::string> fault;
  std::function<std::string(const Image&)> out;   // standard output after the pass line
  std::function<std::string(const Image&)> dots;  // standard error before the fatal line
  const char* text;                               // the fatal line's text
  std::function<Bytes(const Image&)> wire;        // all the device receives
  // The device may have left before the last `may_miss` bytes of `wire` reached it.
  size_t may_miss = 0;
};

const char kNoAnswer[] = "Serial communcation error (received no answer) !!!";
const char kWrongAnswer[] = "Serial communcation error (received wrong answer) !!!";
const char kClosed[] = "Port has been closed";

std::string dots_of(size_t blocks) { return std::string(blocks, '.'); }

const std::string kFwData = "Sending fwupdater data\n";
const std::string kFwTag = "Sending fwupdater hmac\n";
const std::string kMcData = "Sending main code data\n";
const std::string kMcTag = "Sending main code hmac\n";
const std::string kFcData = "Sending fpga core data\n";
const std::string kFcTag = "Sending fpga core hmac\n";

const FailureCase kFailures[] = {
    // The main-application exchange.
    {"EchoMissing",
     "main",
     {"--fault", "echo=none"},
     [](const Image&) { return ""; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(main_start()); }},
    {"EchoWithoutCarriageReturn",
     "main",
     {"--fault", "echo=wrong:6677757064617465722073656c660a"},
     [](const Image&) { return ""; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(main_start()); }},
    {"FwupdaterStartAckWrong",
     "main",
     {"--fault", "start-ack:fwupdater=wrong:03"},
     [](const Image&) { return kFwData; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(main_start().bytes({0x01})); }},
    {"FwupdaterSecondBlockAckMissing",
     "main",
     {"--fault", "block-ack:fwupdater:2=none"},
     [](const Image&) { return kFwData; },
     [](const Image&) { return dots_of(2); },
     kNoAnswer,
     [](const Image& i) { return Bytes(main_start().bytes({0x01}).frames(i.fwupdater, 2)); }},
    {"FwupdaterTagAckWrong",
     "main",
     {"--fault", "tag-ack:fwupdater=wrong:13"},
     [](const Image&) { return kFwData + kFwTag; },
     [](const Image& i) { return dots(i.fwupdater.size()); },
     kWrongAnswer,
     [](const Image& i) {
       return Bytes(main_start().section(0x01, i.fwupdater, i.fwupdater_tag));
     }},
    // The updater exchange.
    {"UpdaterReplyWrong",
     "updater",
     {"--fault", "reply=wrong:AA55FF03"},
     [](const Image&) { return ""; },
     [](const Image&) { return ""; },
     kWrongAnswer,
     [](const Image&) { return Bytes(updater_start()); }},
    {"DeviceVanishesAtMainCodeStart",
     "updater",
     {"--vanish", "start-ack:maincode"},
     [](const Image&) { return kMcData; },
     [](const Image&) { return ""; },
     kClosed,
     [](const Image&) { return Bytes(updater_start().bytes({0x03})); }},
    {"DeviceVanishesInsideSecondMainCodeBlock",
     "updater",
     {"--vanish", "block-ack:maincode:2:half"},
     [](const Image&) { return kMcData; },
     [](const Image&) { return dots_of(2); },
     kClosed,
     [](const Image& i) { return Bytes(updater_start().bytes({0x03}).frames(i.maincode, 2)); },
     256},
    {"MainCodeTagAckWrong",
     "updater",
     {"--fault", "tag-ack:maincode=wrong:15"},
     [](const Image&) { return kMcData + kMcTag; },
     [](const Image& i) { return dots(i.maincode.size()); },
     kWrongAnswer,
     [](const Image& i) {
       return Bytes(updater_start().section(0x03, i.maincode, i.maincode_tag));
     }},
    {"FpgaCoreFirstBlockAckMissing",
     "updater",
     {"--fault", "block-ack:fpgacore:1=none"},
     [](const Image&) { return kMcData + kMcTag + kFcData; },
     [](const Image& i) { return dots(i.maincode.size()) + dots_of(1); },
     kNoAnswer,
     [](const Image& i) {
       return Bytes(updater_start()
                        .section(0x03, i.maincode, i.maincode_tag)
                        .bytes({0x05})
                        .frames(i.fpgacore, 1));
     }},
    {"FpgaCoreTagAckMissing",
     "updater",
     {"--fault", "tag-ack:fpgacore=none"},
     [](const Image&) { return kMcData + kMcTag + kFcData + kFcTag; },
     [](const Image& i) { return dots(i.maincode.size()) + dots(i.fpgacore.size()); },
     kNoAnswer,
     [](const Image& i) { return Bytes(updater_sections(i)); }},
    {"EndAckWrong",
     "updater",
     {"--fault", "end-ack=wrong:11"},
     [](const Image&) { return kMcData + kMcTag + kFcData + kFcTag; },
     [](const Image& i) { return dots(i.maincode.size()) + dots(i.fpgacore.size()); },
     kWrongAnswer,
     [](const Image& i) { return Bytes(updater_sections(i).bytes({0x0F})); }},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailure : public WithRig<Rig, ::testing::TestWithParam<FailureCase>> {};

TEST_P(ExchangeFailure, EndsWithTheFatalLineAndSendsNothingMore) {
  const FailureCase& c = GetParam();
  std::vector<std::string> args = {"--start", c.start, "--restart-delay", kRestartDelay};
  args.insert(args.end(), c.fault.begin(), c.fault.end());
  ASSERT_TRUE(sim.start(args));

  const HarnessRun run = run_harness(paced());
  sim.finish();

  const std::string port = sim.port(0);
  const std::string mode = std::string(c.start) == "main" ? " - main app\n" : " - updater\n";
  EXPECT_EQ(run.out,
            length_line(img.size) + "Found port: " + port + "\nport: " + port + mode + c.out(img));
  EXPECT_TRUE(has_fatal_line(run, c.dots(img), c.text));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(sim.connections(), 1);
  const Bytes wire = c.wire(img), got = sim.conn(1);
  EXPECT_TRUE(got.size() + c.may_miss >= wire.size() && got.size() <= wire.size() &&
              std::equal(got.begin(), got.end(), wire.begin()))
      << "the device received " << got.size() << " bytes, expected " << wire.size() << "\n"
      << sim.summary();
  EXPECT_NE(sim.summary().find("fired; nothing arrived after it"), std::string::npos)
      << sim.summary();
}

INSTANTIATE_TEST_SUITE_P(E2e, ExchangeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- inputs that fail before any device is looked for ----

TEST_F(E2e, PortListFailure) {
  struct Case {
    std::string file, reason;
  };
  const Case cases[] = {{dir / "absent", "No such file or directory"},
                        {dir / "", "Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const HarnessRun run = run_harness(paced_on(c.file));
    EXPECT_EQ(run.out, length_line(img.size));
    EXPECT_TRUE(has_fatal_line(
        run, "",
        "Error while enumerating serial ports: cannot read port list " + c.file + ": " + c.reason));
    EXPECT_EQ(run.status, 1);
  }
}

TEST_F(E2e, RejectedImage) {
  const std::string good = read_text(img.path);
  std::string bad_header = good, bad_digest = good;
  bad_header[3] = '1';
  bad_digest.back() ^= 0x01;
  write_text(dir / "header.bin", bad_header);
  write_text(dir / "digest.bin", bad_digest);
  struct Case {
    std::string image, lines;
  };
  const std::string n = std::to_string(good.size());
  const Case cases[] = {
      {dir / "absent.bin", "firmware leng: 0B\ndata integrity error: wrong size\n"},
      {dir / "header.bin", "firmware leng: " + n + "B\ndata integrity error: wrong header\n"},
      {dir / "digest.bin", "firmware leng: " + n + "B\ndata integrity error: wrong MD5 sum\n"},
  };
  ASSERT_TRUE(sim.start({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const HarnessRun run =
        run_harness({"--image", c.image, "--ports", sim.ports_file(), "--pause-scale", kScale});
    EXPECT_EQ(run.out, c.lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(run.seconds, kGiveUp);
    EXPECT_LT(run.seconds, kGiveUp + 10);
  }
  sim.finish();
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_WIRE(sim, 1, Bytes());  // no run looked for the device
}

TEST_F(E2e, UsageError) {
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"--max-passes", "x"}, {"--pause-scale", "-1"}, {"--image"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const HarnessRun run = run_harness(args);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        run.err.ends_with("usage: updater_harness [--image FILE] [--ports FILE] [--max-passes N] "
                          "[--pause-scale X]\n"))
        << run.err;
    EXPECT_EQ(run.status, 2);
  }
}

}  // namespace
}  // namespace fwu::testing
