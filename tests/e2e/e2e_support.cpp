/*
 * Builds both sides of an end-to-end comparison: from an image's pieces, the bytes a device should
 * receive and the lines a user should see; from finished processes, what really came out. An Image
 * feeds Wire, which frames it as the exchange functions ask. Sim answers from the port list, log
 * and recordings that the simulator writes, read afresh at each call, so start() has to succeed
 * before its answers mean anything. Rig joins folder, image and simulator, and puts its own
 * options ahead of a case's.
 */
#include "e2e_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/numbers.h"
#include "tests/kit/image_kit.h"

namespace fwu::testing {
namespace fs = std::filesystem;
namespace {

// Reads four bytes, highest first: 00 00 04 06 gives 1030. The caller must keep `at` + 3 inside
// `b`. Each byte is widened before its shift, so that a top byte of 0x80 or more does not reach a
// sign bit.
uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

Bytes read_bytes(const std::string& path) { return bytes_of(read_text(path)); }

Image small_image(const TempDir& dir) {
  const ImageParts parts = sample_parts(1030, 1024, 513);
  const Bytes packed = packed_image(parts);
  // Filled by position, so the order here must follow the members of Image; swapped payloads or
  // tags would still compile. The pieces come from `parts`, not from splitting the packed file
  // again.
  Image img{dir / "small.bin",
            packed.size(),
            parts.fwupdater_data,
            parts.maincode_data,
            parts.fpgacore_data,
            Bytes(parts.fwupdater_hmac.begin(), parts.fwupdater_hmac.end()),
            Bytes(parts.maincode_hmac.begin(), parts.maincode_hmac.end()),
            Bytes(parts.fpgacore_hmac.begin(), parts.fpgacore_hmac.end())};
  write_text(img.path, std::string(packed.begin(), packed.end()));
  return img;
}

Image sample_image() {
  Image img;
  img.path = SAMPLE_IMAGE;
  const Bytes b = read_bytes(img.path);
  img.size = b.size();
  // Shorter than the 52 header bytes and 16 more: the pieces stay empty, which a test can see from
  // an empty tag.
  if (b.size() < 68) return img;
  auto part = [&](size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); };
  // Each length stands right before its tag, and the payloads follow the header back to back.
  // Lengths of 1030, 1024 and 513 would put them at 52, 1082 and 2106.
  const size_t l1 = be32(b, 4), l2 = be32(b, 24), l3 = be32(b, 44);
  img.fwupdater_tag = part(8, 16);
  img.maincode_tag = part(28, 16);
  img.fpgacore_tag = part(48, 4);
  img.fwupdater = part(52, l1);
  img.maincode = part(52 + l1, l2);
  img.fpgacore = part(52 + l1 + l2, l3);
  return img;
}

Wire& Wire::text(std::string_view t) {
  b_.insert(b_.end(), t.begin(), t.end());
  return *this;
}

Wire& Wire::bytes(std::initializer_list<uint8_t> v) {
  b_.insert(b_.end(), v.begin(), v.end());
  return *this;
}

Wire& Wire::data(ByteView v) {
  b_.insert(b_.end(), v.begin(), v.end());
  return *this;
}

Wire& Wire::frames(ByteView payload, size_t blocks) {
  // A frame is 0x1D, a count of whole four-byte units and the block itself. A payload of 1030
  // bytes gives blocks of 512, 512 and 6 with counts 128, 128 and 1, the division dropping the
  // remainder. An empty payload gives no frame.
  for (size_t at = 0; at < payload.size() && blocks > 0; at += 512, --blocks) {
    const size_t n = std::min<size_t>(512, payload.size() - at);
    bytes({0x1D, static_cast<uint8_t>(n / 4)}).data(payload.subspan(at, n));
  }
  return *this;
}

// The tag command is the start command plus 0x10: 0x01 is closed by 0x11, 0x03 by 0x13.
Wire& Wire::section(uint8_t code, ByteView payload, ByteView tag) {
  return bytes({code}).frames(payload).bytes({static_cast<uint8_t>(code + 0x10)}).data(tag);
}

// The chained calls return a reference to the temporary Wire; std::move lets the result take over
// its bytes before the temporary ends.
Wire main_start() { return std::move(Wire().text("\n\nfwupdater self\n")); }
Bytes main_exchange(const Image& i) {
  return main_start().section(0x01, i.fwupdater, i.fwupdater_tag).bytes({0x0F});
}
Wire updater_start() { return std::move(Wire().text("\n\n").bytes({0xAA, 0x55, 0xFF, 0x01})); }
Wire updater_sections(const Image& i) {
  return std::move(updater_start()
                       .section(0x03, i.maincode, i.maincode_tag)
                       .section(0x05, i.fpgacore, i.fpgacore_tag));
}
Bytes updater_exchange(const Image& i) {
  return updater_sections(i).bytes({0x0F, 0xAA, 0x55, 0x5A});
}

std::string length_line(size_t n) { return "firmware leng: " + std::to_string(n) + "B\n"; }

// Rounds up to whole blocks, then adds the tag's dot: 1030 bytes give 1541 / 512 = 3, so four
// dots.
std::string dots(size_t payload) { return std::string((payload + 511) / 512 + 1, '.') + "\n"; }

std::string main_pass(const std::string& port) {
  return "Found port: " + port + "\nport: " + port +
         " - main app\nSending fwupdater data\nSending fwupdater hmac\n";
}

std::string updater_pass(const std::string& port) {
  return "Found port: " + port + "\nport: " + port +
         " - updater\nSending main code data\nSending main code hmac\n"
         "Sending fpga core data\nSending fpga core hmac\n";
}

HarnessRun run_program(std::vector<std::string> args) {
  HarnessRun run;
  TempDir dir;
  Subprocess p;
  // Wall-clock times bracket the run for checking log stamps; the steady clock measures its
  // length, unaffected by clock changes.
  run.begun = std::time(nullptr);
  const auto start = Clock::now();
  if (Error e = p.start(args, dir / "out", dir / "err"); !e.ok()) {
    ADD_FAILURE() << e.text();
    return run;
  }
  run.status = p.wait(90s);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.ended = std::time(nullptr);
  run.out = read_text(dir / "out");
  run.err = read_text(dir / "err");
  return run;
}

HarnessRun run_harness(std::vector<std::string> args) {
  args.insert(args.begin(), HARNESS_BINARY);
  return run_program(std::move(args));
}

std::string devsim_binary() {
  const char* other = std::getenv("E2E_DEVSIM");
  return other != nullptr && *other != '\0' ? other : DEVSIM_BINARY;
}

Sim::Sim(const TempDir& dir)
    : ports_(dir / "ports"),
      rec_(dir / "rec"),
      out_(dir / "devsim.out"),
      err_(dir / "devsim.err") {}

::testing::AssertionResult Sim::start(std::vector<std::string> args, size_t listed) {
  args.insert(args.begin(), {devsim_binary(), "--ports", ports_, "--record", rec_, "--verbose"});
  if (Error e = proc_.start(args, out_, err_); !e.ok()) {
    return ::testing::AssertionFailure() << e.text();
  }
  const auto limit = Clock::now() + 10s;
  // It lists the port first and logs it after; the tests read the port from the log.
  const auto listed_now = [&] {
    const std::string text = read_text(ports_);
    size_t n = 0;
    for (size_t at = text.find("/dev/"); at != std::string::npos; at = text.find("/dev/", at + 1))
      ++n;
    return n;
  };
  // Both the list and the log must show enough ports. The loop also ends when devsim dies or the
  // limit passes, and the failure then carries its log.
  while (listed_now() < listed || served().size() < listed) {
    if (!proc_.running() || Clock::now() > limit) {
      return ::testing::AssertionFailure()
             << "devsim did not publish its " << listed << " ports: " << read_text(err_);
    }
    std::this_thread::sleep_for(5ms);
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Sim::served(int dev) const {
  std::vector<std::string> paths;
  // "device 2: serving on P as its" gives "2" and P. Without the device prefix the first group is
  // empty, so the line counts for `dev` 0 alone.
  static const std::regex kServing("(?:device (\\d+): )?serving on (\\S+) as its");
  const std::string log = read_text(err_);
  for (std::sregex_iterator m(log.begin(), log.end(), kServing), end; m != end; ++m) {
    if (dev == 0 || (*m)[1] == std::to_string(dev)) paths.push_back((*m)[2]);
  }
  return paths;
}

// `k` counts from 0 here, but from 1 in conn(). A missing connection gives a readable text that
// fails the comparison instead of an access out of range.
std::string Sim::port(size_t k, int dev) const {
  const std::vector<std::string> all = served(dev);
  return k < all.size() ? all[k] : "(no connection " + std::to_string(k + 1) + ")";
}

Bytes Sim::conn(int k, int dev) const {
  return read_bytes(rec(dev) + "/conn-" + std::to_string(k) + ".raw");
}

// Counts up from conn-1 and stops at the first number without a file.
int Sim::connections(int dev) const {
  int n = 0;
  while (fs::exists(rec(dev) + "/conn-" + std::to_string(n + 1) + ".raw")) ++n;
  return n;
}

Bytes Sim::record(const std::string& name, int dev) const {
  return read_bytes(rec(dev) + "/" + name);
}

bool Sim::has_record(const std::string& name, int dev) const {
  return fs::exists(rec(dev) + "/" + name);
}

std::string Sim::rec(int dev) const {
  return dev == 0 ? rec_ : rec_ + "/device-" + std::to_string(dev);
}

std::vector<std::string> Rig::on_sim(std::vector<std::string> more) const {
  more.insert(more.begin(), {"--image", img.path, "--ports", sim.ports_file()});
  return more;
}

std::vector<std::string> Rig::paced_on(const std::string& ports,
                                       std::vector<std::string> more) const {
  more.insert(more.begin(), {"--image", img.path, "--ports", ports, "--pause-scale", kScale});
  return more;
}

std::vector<std::string> Rig::command(const std::string& program,
                                      std::vector<std::string> more) const {
  more = paced(std::move(more));
  // Inserted last, so that the program ends up in front as args[0].
  more.insert(more.begin(), program);
  return more;
}

::testing::AssertionResult Rig::start_on_image(std::vector<std::string> args, size_t listed) {
  args.insert(args.begin(), {"--image", img.path});
  return sim.start(std::move(args), listed);
}

::testing::AssertionResult has_fatal_line(const HarnessRun& run, const std::string& before,
                                          const std::string& text) {
  const std::string& err = run.err;
  constexpr size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
  // The exact length, with 1 for the line feed, leaves no room for further output.
  if (err.size() != before.size() + kStamp + text.size() + 1 ||
      err.compare(0, before.size(), before) != 0 ||
      err.compare(before.size() + kStamp, std::string::npos, text + "\n") != 0) {
    return ::testing::AssertionFailure() << "standard error is\n"
                                         << err << "\nexpected\n"
                                         << before << "YYYY/MM/DD HH:MM:SS " << text << "\n";
  }
  static const std::regex kShape("(\\d{4})/(\\d{2})/(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) ");
  const std::string stamp = err.substr(before.size(), kStamp);
  std::smatch m;
  if (!std::regex_match(stamp, m, kShape)) {
    return ::testing::AssertionFailure() << "bad time stamp '" << stamp << "'";
  }
  // The shape holds only digits, so each field reads.
  auto field = [&](size_t k) {
    uint64_t v = 0;
    (void)parse_whole(m[k].str(), 0, 9999, v);
    return static_cast<int>(v);
  };
  std::tm tm{};
  tm.tm_year = field(1) - 1900;
  tm.tm_mon = field(2) - 1;
  tm.tm_mday = field(3);
  tm.tm_hour = field(4);
  tm.tm_min = field(5);
  tm.tm_sec = field(6);
  // Lets mktime() work out whether daylight saving time applies; a fixed value could put the
  // result an hour off.
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  if (when < run.begun - 1 || when > run.ended + 1) {
    return ::testing::AssertionFailure()
           << "time stamp '" << stamp << "' is not the local time of the run";
  }
  return ::testing::AssertionSuccess();
}

void expect_sections(const Sim& sim, const Image& img, bool fwupdater, bool main_data, int dev) {
  struct Expect {
    const char* key;
    const Bytes *data, *tag;
    bool sent;
  };
  const Expect all[] = {{"fwupdater", &img.fwupdater, &img.fwupdater_tag, fwupdater},
                        {"maincode", &img.maincode, &img.maincode_tag, main_data},
                        {"fpgacore", &img.fpgacore, &img.fpgacore_tag, main_data}};
  for (const Expect& e : all) {
    const std::string key = e.key;
    if (!e.sent) {
      // Asks for the file itself, since record() gives empty bytes for an absent record and an
      // empty one alike.
      EXPECT_FALSE(sim.has_record(key + ".data", dev)) << key << " was not to be sent";
      continue;
    }
    EXPECT_TRUE(sim.record(key + ".data", dev) == *e.data)
        << key << " payload differs from the image (device " << dev << ")";
    EXPECT_TRUE(sim.record(key + ".tag", dev) == *e.tag)
        << key << " tag differs from the image (device " << dev << ")";
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace fwu::testing
