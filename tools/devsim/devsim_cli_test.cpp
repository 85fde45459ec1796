// The devsim program's command line: exit statuses, --until-all-done, what it refuses.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"
#include "serial_link/port_list.h"
#include "tools/devsim/devsim_test_support.h"

namespace fwu::devsim::test {
namespace {

using namespace std::chrono_literals;

// Starts the built devsim program as a child process, gathers both its output streams in one file,
// and compares exit status and text with what a command line should give. start_cli launches the
// child, wait_cli waits for its end and reads the file back, and run_cli joins the two. The test
// that has to play the host in mid-run calls the two halves itself. The port-list file given with
// --ports is the second channel: its entries tell a test that the devices are up and where their
// ports are. The wait must come before the read, since the summary is printed at the very end of
// the run.
struct CliRun {
  int status = -1;
  std::string out;
};

// Starts the devsim program with `args`, its output and errors into `out_file`.
Error start_cli(ChildProcess& cli, const std::vector<std::string>& args,
                const std::string& out_file) {
  ChildSpec spec;
  spec.argv = {DEVSIM_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Output and errors share one file, so the same search finds the summary on standard output and
  // a refusal on standard error.
  spec.files = {"", out_file, out_file};
  // A run without --max-seconds or an --until option ends only by a signal, so a child that
  // outlived a broken-off test would run on without limit.
  spec.dies_with_starter = true;
  return cli.start(spec);
}

CliRun wait_cli(ChildProcess& cli, const std::string& out_file) {
  const int status = cli.wait();
  std::ifstream in(out_file);
  // The empty braces make an end-of-stream iterator, so the file is taken byte for byte, white
  // space included. A file that cannot be opened gives an empty string.
  return {status, std::string(std::istreambuf_iterator<char>(in), {})};
}

// Runs the devsim program with `args`; with `ports` given, sends it SIGTERM once that port-list
// file lists a port.
CliRun run_cli(const std::vector<std::string>& args, const std::string& out_file,
               const std::string& ports = "") {
  ChildProcess cli;
  // A failed start is reported as status -1, which devsim's main never returns, with the error's
  // text in place of the output; the caller's status check then fails and its message shows the
  // reason.
  if (Error e = start_cli(cli, args, out_file); !e.ok()) return {-1, e.text()};
  if (!ports.empty()) {
    // The wait is bounded. If no port shows within 10 s the signal is sent all the same, and the
    // caller's checks decide.
    const auto limit = Clock::now() + 10s;
    while (listed(ports).empty() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    // This cannot come too early once a port is listed: main blocks SIGTERM and installs its
    // handler before it starts the devices. A signal that arrives before main unblocks it stays
    // pending and is taken then, so the summary is still printed.
    cli.signal(SIGTERM);
  }
  return wait_cli(cli, out_file);
}

// The cases cover a refused --image (2), a time limit with no goal set (0), a time limit that
// passes before --until-done or --until-all-done is reached (3), and SIGTERM (0). No host connects
// in these runs, so no device can finish within the 0.2 s and the goals stay unmet.
TEST_F(DevsimTest, CliExitStatusTellsHowTheRunEnded) {
  const std::string out = dir_ + "/out", ports = ports_file();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  for (const Case& c : {
           Case{{"--image", dir_ + "/missing.bin"}, 2, "usage: devsim"},
           Case{{"--ports", ports, "--max-seconds", "0.2"}, 0, "fwupdater  not received"},
           Case{{"--ports", ports, "--until-done", "--max-seconds", "0.2"}, 3, "not finished"},
           Case{{"--ports", ports, "--until-all-done", "--max-seconds", "0.2"}, 3, "not finished"},
           Case{{"--ports", ports, "--usb-id", "1234:abcd"},
                0,
                "device 1 (USB 1234:abcd at 1-1, serial DEVSIM0001), started as main application: "
                "0 restarts, not finished\n"},
       }) {
    SCOPED_TRACE(c.args[0]);
    // The cases share one port-list path. An entry left there from the run before would be taken
    // for the new child's, and SIGTERM could reach it before its handler is in place.
    std::filesystem::remove(ports);
    // The last argument marks the one case whose devices would run on without end. The missing
    // image has no time limit either, but it is refused before any device starts.
    const bool until_signal = c.args.back() == "1234:abcd";
    const CliRun r = run_cli(c.args, out, until_signal ? ports : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

// A switch frame alone finishes no device: one that lacks a section is not waited out as done.
// (A whole update ending the run by itself is an end-to-end case.)
TEST_F(DevsimTest, CliUntilAllDoneWaitsForWholeUpdatesOrVanishedDevices) {
  const std::string out = dir_ + "/out", ports = ports_file();
  ChildProcess cli;
  // The options before --next-device describe one updater at 2-1, which --devices 2 turns into
  // two, at 2-1.1 and 2-1.2. The options after it describe a third device, which has the defaults
  // again except for an empty serial and a fault that makes it vanish where it would send its
  // prompt.
  ASSERT_TRUE(start_cli(cli,
                        {"--ports", ports, "--until-all-done", "--max-seconds", "3", "--start",
                         "updater", "--location", "2-1", "--devices", "2", "--next-device",
                         "--serial", "", "--fault", "prompt=vanish"},
                        out)
                  .ok());
  const auto limit = Clock::now() + 10s;
  while (listed(ports).size() < 3 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  const std::vector<PortInfo> at_start = listed(ports);
  // The lines below index three entries, so a short list has to end the test here.
  ASSERT_EQ(at_start.size(), 3u);
  // The path is copied from the entry under test because a pseudo-terminal's name is not known
  // beforehand; the other fields are really compared.
  EXPECT_EQ(at_start[0], (PortInfo{at_start[0].path, true, "0483", "5740", "2-1.1", "DEVSIM0001"}));
  EXPECT_EQ(at_start[1], (PortInfo{at_start[1].path, true, "0483", "5740", "2-1.2", "DEVSIM0002"}));
  // The default location counts devices after --devices is expanded: this is the second one
  // described but the third one served, hence 1-3.
  EXPECT_EQ(at_start[2], (PortInfo{at_start[2].path, true, "0483", "5740", "1-3", ""}));
  // Both updaters get the switch frame with no section sent before it, so they are told to start a
  // main application they have not received.
  for (size_t k = 0; k < 2; ++k) {
    Host h(at_start[k].path);
    h.send({0xAA, 0x55, 0x5A});
  }
  {
    Host h(at_start[2].path);
    // A line feed asks for the prompt, and the fault makes the device vanish instead. That settles
    // this device for --until-all-done, so only the two updaters can keep the run going.
    h.send({'\n'});
  }
  // Half a second is about 25 turns of main's 20 ms loop. Had the switch frames counted as
  // finishing, the run would have ended by now, while the 3 s limit is still well ahead.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(cli.running()) << "the switch frames finished no device";
  const CliRun r = wait_cli(cli, out);
  EXPECT_EQ(r.status, 3) << r.out;  // --max-seconds ended it
  // The restart counts are left out: the run may end between a device's switch frame and its
  // restart.
  struct Line {
    const char* head;
    const char* tail;
  };
  for (const Line& l : {
           Line{"device 1 (USB 0483:5740 at 2-1.1, serial DEVSIM0001), started as updater: ",
                "not finished (told to start its main application without all three sections)"},
           Line{"device 2 (USB 0483:5740 at 2-1.2, serial DEVSIM0002), started as updater: ",
                "not finished (told to start its main application without all three sections)"},
           Line{"device 3 (USB 0483:5740 at 1-3, no serial), started as main application: ",
                "0 restarts, vanished for good"},
       }) {
    const size_t at = r.out.find(l.head);
    // substr throws when its start is npos, so a missing head must stop the test before the next
    // line.
    ASSERT_NE(at, std::string::npos) << l.head << "\n" << r.out;
    // The line is cut from its head up to the line feed, so the tail is compared with this
    // device's own line and not with a later one. Without a line feed the length exceeds what is
    // left, and substr takes the rest.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(l.tail)) << line;
  }
}

// The command line as such: what it refuses (a reason and the usage line, status 2), and that
// values may follow '=', -h asks for help, and device options apply to the device that
// --next-device added.
TEST_F(DevsimTest, CliCommandLine) {
  const std::string out = dir_ + "/out";
  const std::string over = dir_ + "/over.bin";
  // resize_file needs an existing file. The temporary stream creates it empty and closes it within
  // this statement.
  std::ofstream(over).close();
  // One byte past the limit: 64 << 20 is 67108864, so the file gets 67108865 bytes.
  std::filesystem::resize_file(over, (uintmax_t{64} << 20) + 1);
  const std::string kUsage = "usage: devsim [options]; see devsim --help\n";
  // Shared by the options that take zero. --max-seconds refuses zero and so has a text of its own.
  const std::string kSeconds = "not a number from 0 to 1000000 seconds";
  const struct {
    // The accepted cases either ask for help or carry --max-seconds, because no signal is sent
    // here to end them.
    std::vector<std::string> args;
    int status;
    // Looked for anywhere in the output, so a telling part is enough: "serial B)" shows that the
    // last of two --serial options wins. Neighbouring values pin a limit from both sides, such as
    // 256 devices taken and 257 refused.
    std::string text;
  } cases[] = {
      {{"-h"}, 0, "--restart-hook CMD"},
      {{"--help"}, 0, "--restart-hook CMD"},
      {{"--max-seconds=0.2", "--restart-delay=0.5", "--serial=A", "--next-device", "--serial", "B",
        "--usb-id=none", "--next-device"},
       0,
       "device 1 (USB 0483:5740 at 1-1, serial A), started as main application: 0 restarts, not "
       "finished\n"
       "  fwupdater  not received\n"
       "  main code  not received\n"
       "  fpga core  not received\n"
       "  connections: 1 (host sent 0 bytes)\n"
       "device 2 (not USB), started as main application: 0 restarts, not finished\n"},
      {{"--max-seconds", "0.2", "--serial", "A", "--serial", "B"}, 0, "serial B)"},
      {{"--bogus"}, 2, "devsim: The following argument was not expected: --bogus\n"},
      {{"-x"}, 2, "devsim: The following argument was not expected: -x\n"},
      {{"main"}, 2, "devsim: The following argument was not expected: main\n"},
      {{"--silent=1"}, 2, "devsim: "},
      {{"--restart-delay"}, 2, "devsim: --restart-delay: 1 required S missing\n"},
      {{"--restart-delay", "-1"}, 2, "bad --restart-delay '-1': " + kSeconds},
      {{"--restart-delay=-1"}, 2, "bad --restart-delay '-1': " + kSeconds},
      {{"--restart-delay", "nan"}, 2, "bad --restart-delay 'nan': " + kSeconds},
      {{"--restart-delay", "inf"}, 2, "bad --restart-delay 'inf': " + kSeconds},
      {{"--restart-delay", "1e3"}, 2, "bad --restart-delay '1e3': " + kSeconds},
      {{"--restart-delay", "1000000.5"}, 2, "bad --restart-delay '1000000.5': " + kSeconds},
      {{"--restart-delay", ".5"}, 2, "bad --restart-delay '.5': " + kSeconds},
      {{"--restart-delay", " 1"}, 2, "bad --restart-delay ' 1': " + kSeconds},
      {{"--restart-delay", ""}, 2, "bad --restart-delay '': " + kSeconds},
      {{"--appear-after", "-1"}, 2, "bad --appear-after '-1': " + kSeconds},
      {{"--unit-gap", "+1"}, 2, "bad --unit-gap '+1': " + kSeconds},
      {{"--max-seconds", "0"}, 2, "bad --max-seconds '0': not a number above 0, up to 1000000"},
      {{"--max-seconds", "0x"}, 2, "bad --max-seconds '0x': not a number above 0, up to 1000000"},
      {{"--devices", "0"}, 2, "bad --devices '0': not a whole number from 1 to 256"},
      {{"--devices", "-3"}, 2, "bad --devices '-3': not a whole number from 1 to 256"},
      {{"--devices", "256", "--max-seconds", "0.5"},
       0,
       "device 256 (USB 0483:5740 at 1-256, serial DEVSIM0256)"},
      {{"--devices", "257"}, 2, "bad --devices '257': not a whole number from 1 to 256"},
      {{"--devices=99999999999999999999"}, 2, "bad --devices '99999999999999999999': not a"},
      {{"--devices", "0x10"}, 2, "bad --devices '0x10': not a whole number from 1 to 256"},
      {{"--units", "10000"}, 2, "bad --units '10000': not a whole number from 1 to 9999"},
      {{"--fault", "block-ack:0=none"}, 2, "--fault block-ack:0=none: '0' is neither"},
      {{"--fault", "block-ack:99999999999=none"}, 2, "--fault block-ack:99999999999=none: "},
      {{"--fault", "echo=delay:1e300"}, 2, "bad delay '1e300' (0 to 1e6 seconds)"},
      {{"--fault=echo=delay:nan"}, 2, "bad delay 'nan' (0 to 1e6 seconds)"},
      {{"--prompt", "slow:1000001"}, 2, "--prompt: bad gap '1000001' (0 to 1e6 seconds)"},
      {{"--prompt", "partial:-1"}, 2, "--prompt: partial:N needs N from 1 to 7"},
      {{"--start", "both"}, 2, "--start takes main or updater"},
      {{"--after-done", "stay"}, 2, "--after-done takes restart or vanish"},
      {{"--location", "1-1\t2"}, 2, "--location: no tabs"},
      {{"--serial", "A\nB"}, 2, "--serial: no tabs or line feeds"},
      {{"--usb-id",
        "04\x01"
        "83:5740"},
       2,
       "--usb-id takes VID:PID or none"},
      {{"--usb-id", ""}, 2, "--usb-id takes VID:PID or none"},
      {{"--list-extra", "/dev/ttyS9\x7f"}, 2, "--list-extra: no tabs"},
      {{"--publish", "/dev/ttyACM0\r"}, 2, "--publish: no tabs"},
      {{"--ports", ""}, 2, "--ports needs a name"},
      {{"--record="}, 2, "--record: 1 required DIR missing"},
      {{"--restart-hook", "true"}, 2, "--restart-hook and --vanish-hook need --tty"},
      {{"--image", ""}, 2, "--image needs a name"},
      {{"--image", dir_}, 2, "cannot read " + dir_ + ": Is a directory"},
      {{"--image", "/dev/zero"}, 2, "/dev/zero: larger than the limit of 67108864 bytes (64 MiB)"},
      {{"--image", over}, 2, over + ": larger than the limit of 67108864 bytes (64 MiB)"},
  };
  for (const auto& c : cases) {
    // PrintToString quotes the arguments and escapes control characters, so an empty value or one
    // with a tab can be told apart in a failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // If a command line without a time limit were taken instead of refused, this call would not
    // return, as the simulator would start and wait for a signal.
    const CliRun r = run_cli(c.args, out);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // The usage line must come last, with nothing after it. This holds for unreadable images too:
    // read_image prints the reason first, then main ends through usage_error.
    if (c.status == 2) {
      EXPECT_TRUE(r.out.ends_with(kUsage)) << r.out;
    }
  }
}

}  // namespace
}  // namespace fwu::devsim::test
