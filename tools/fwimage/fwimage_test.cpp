// Drives the fwimage binary as a user would: arguments in, files, output and exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "image/pack.h"
#include "tests/kit/image_kit.h"

namespace fwu {
namespace {

namespace fs = std::filesystem;

// Each test builds inputs in a temporary folder of its own, runs the real program there as a child
// process, and checks the exit status, the two captured output streams and the files left behind.
// SetUp creates the folder and sets dir_, which the helpers depend on; fwimage() then forks,
// redirects, executes and waits, and returns an Outcome. The tests tell three endings apart: 0 for
// success, 1 for an image the loader rejects, and 2 for unusable arguments, inputs or outputs.
// Comparing listing() before and after a run reveals stray output or temporary files.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened yields an empty string, not an error, so a comparison with ""
// cannot tell a missing file from an empty one. Binary mode keeps the bytes as they are.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes read_bytes(const fs::path& path) {
  const std::string s = slurp(path);
  return Bytes(s.begin(), s.end());
}

// Truncates an existing file. The temporary stream closes at the end of the statement, so the data
// is on file before a child process is started to read it.
void write_bytes(const fs::path& path, ByteView data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class FwimageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fwimage_test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of the
    // string. dir_ is set only after this succeeds, because TearDown deletes whatever dir_ names.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs fwimage with `args` in the test's folder; `file_size_limit` > 0 caps the size of any
  // file it writes, so that a write fails part way.
  Outcome fwimage(const std::vector<std::string>& args, rlim_t file_size_limit = 0) {
    // Output is captured in files, not pipes, so a child that prints a lot cannot block on a full
    // pipe while the parent sits in waitpid.
    const fs::path out = path(".stdout"), err = path(".stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      // From here relative names in the arguments, such as a.bin, resolve inside the test's
      // folder. A relative FWIMAGE_PATH would resolve there too, since execv comes after this.
      // Failure exits use _exit, so the forked copy does not run the test process's exit handlers
      // or flush its buffered output a second time.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      if (file_size_limit > 0) {
        signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: the write fails with EFBIG
        // Soft and hard limit are equal. The cap applies per file and covers the redirected output
        // and error files as well, so it must leave room for the messages a test wants to read.
        const rlimit limit{file_size_limit, file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> argv{const_cast<char*>(FWIMAGE_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer. The pointers before it refer to
      // strings owned by args, which stay alive until the exec replaces the process.
      argv.push_back(nullptr);
      execv(FWIMAGE_PATH, argv.data());
      _exit(127);
    }
    Outcome r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A death by signal is folded into the same number as 128 plus the signal, for example 134 for
    // SIGABRT (6) on Linux, so a crash can never pass for the expected 0, 1 or 2.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    // The capture files live in the folder under test, so they must be gone before a caller takes
    // listing(), or they would count as leftovers.
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  // The names in the test's folder, sorted; shows leftovers such as temporary files.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order; sorting makes two listings comparable with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Tests change single arguments by position, so the order matters: payload names sit at 2, 6 and
  // 10, tags at 4, 8 and 12, -o at 13 and the output name at 14.
  std::vector<std::string> pack_args(const std::string& out) const {
    return {"pack", "--fwupdater", "a.bin", "--fwupdater-tag",
            kTagA,  "--maincode",  "b.bin", "--maincode-tag",
            kTagB,  "--fpgacore",  "c.bin", "--fpgacore-tag",
            kTagC,  "-o",          out};
  }

  static constexpr const char* kTagA = "000102030405060708090a0b0c0d0e0f";
  static constexpr const char* kTagB = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
  // Four bytes, where the other two tags have sixteen. They include a line feed, a carriage return
  // and a zero, which text-mode or C-string handling would damage.
  static constexpr const char* kTagC = "0a0d00ff";

  fs::path dir_;
};

TEST_F(FwimageTest, PackedImageLoadsBackIntoTheSamePayloadsAndTags) {
  // Odd lengths and an empty section: the format takes any length.
  ASSERT_EQ(fwimage({"random", "--seed", "1", "--length", "1001", "-o", "a.bin"}).status, 0);
  ASSERT_EQ(fwimage({"random", "--seed", "2", "--length", "0", "-o", "b.bin"}).status, 0);
  ASSERT_EQ(fwimage({"random", "--seed", "3", "--length", "70000", "-o", "c.bin"}).status, 0);
  const Outcome packed = fwimage(pack_args("image.bin"));
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out + packed.err, "");

  // load_firmware runs inside the test process here and prints its length line to standard output,
  // so that is captured and checked. 71069 is 1001 + 0 + 70000 bytes of payload plus 68 bytes of
  // fixed overhead.
  testing::internal::CaptureStdout();
  const std::optional<FirmWare> fw = load_firmware(read_bytes(path("image.bin")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "firmware leng: 71069B\n");
  ASSERT_TRUE(fw.has_value());
  // Copies a view into Bytes so that the comparisons are between contents.
  auto bytes = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  EXPECT_EQ(bytes(fw->fwupdater_data), read_bytes(path("a.bin")));
  EXPECT_EQ(bytes(fw->maincode_data), Bytes());
  EXPECT_EQ(bytes(fw->fpgacore_data), read_bytes(path("c.bin")));
  EXPECT_EQ(bytes(fw->fwupdater_hmac),
            Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(bytes(fw->maincode_hmac), Bytes({0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78,
                                             0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F}));
  EXPECT_EQ(bytes(fw->fpgacore_hmac), Bytes({0x0A, 0x0D, 0x00, 0xFF}));

  // The tool must print the same loader line first. The maincode tag was given in upper case and
  // comes back in lower case, as inspect formats the bytes itself.
  const Outcome shown = fwimage({"inspect", "image.bin"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out,
            "firmware leng: 71069B\n"
            "fwupdater: 1001 bytes, tag 000102030405060708090a0b0c0d0e0f\n"
            "maincode: 0 bytes, tag f0e1d2c3b4a5968778695a4b3c2d1e0f\n"
            "fpgacore: 70000 bytes, tag 0a0d00ff\n");
  EXPECT_EQ(shown.err, "");
}

// Each image breaks one stage of the loader's checks. A rejected image is a result, not a usage
// failure: the reason goes to standard output, standard error stays empty and the status is 1.
TEST_F(FwimageTest, InspectPrintsTheLoadersLinesForABadImageAndExitsWithOne) {
  const Bytes good = packed_image(sample_parts(8, 0, 0));
  // Recomputes the MD5 over everything but the last 16 bytes and stores it there, so that an
  // edited image passes the digest check and reaches the checks behind it.
  auto reseal = [](Bytes b) {
    const Md5Digest d = md5(ByteView(b.data(), b.size() - 16));
    std::copy(d.begin(), d.end(), b.end() - 16);
    return b;
  };
  // One byte less than the 68 an image with empty payloads takes up.
  Bytes short_image(good.begin(), good.begin() + 67);
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  // The digest is damaged too, so the expected "wrong header" shows that the magic is checked
  // before the MD5 sum.
  bad_magic.back() ^= 1;
  Bytes bad_digest = good;
  // The image is 68 + 8 = 76 bytes long, so its digest starts at byte 60; this flips a bit in the
  // stored sum, not in the data it covers.
  bad_digest[60] ^= 0x80;
  Bytes bad_lengths = good;
  bad_lengths[7] = 9;  // L1 one byte more than the payload
  bad_lengths = reseal(bad_lengths);
  const struct {
    const char* name;
    Bytes image;
    const char* out;
  } cases[] = {
      {"empty", {}, "firmware leng: 0B\ndata integrity error: wrong size\n"},
      {"67 bytes", short_image, "firmware leng: 67B\ndata integrity error: wrong size\n"},
      {"magic", bad_magic, "firmware leng: 76B\ndata integrity error: wrong header\n"},
      {"digest", bad_digest, "firmware leng: 76B\ndata integrity error: wrong MD5 sum\n"},
      {"lengths", bad_lengths, "firmware leng: 76B\ndata integrity error: wrong size\n"},
  };
  for (const auto& c : cases) {
    write_bytes(path("bad.bin"), c.image);
    const Outcome r = fwimage({"inspect", "bad.bin"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(FwimageTest, BadInputsFailWithStatusTwoAndLeaveNoOutput) {
  write_bytes(path("a.bin"), Bytes(12, 1));
  write_bytes(path("b.bin"), Bytes(8, 2));
  write_bytes(path("c.bin"), Bytes(4, 3));
  {
    // Sparse, so the test costs no disk; the tool must refuse it by its size, unread.
    std::ofstream(path("huge.bin")).close();
    // 2^32 bytes, a size that would become 0 if it were cut to 32 bits.
    fs::resize_file(path("huge.bin"), uintmax_t{1} << 32);
    std::ofstream(path("over.bin")).close();
    // 67108865 bytes, the smallest size over the limit for a whole image.
    fs::resize_file(path("over.bin"), (uintmax_t{64} << 20) + 1);
    // Each within a payload's limit, together over the image's.
    std::ofstream(path("40m.bin")).close();
    // Used for two payloads at once: 2 * 41943040 + 4 bytes of c.bin + 68 of overhead = 83886152,
    // the figure in the expected message.
    fs::resize_file(path("40m.bin"), uintmax_t{40} << 20);
  }
  // Replaces one or two arguments of a valid pack command. An index2 of 0 means no second change,
  // which is free to use because position 0 holds the command name.
  auto with = [this](size_t index, const std::string& value, size_t index2 = 0,
                     const std::string& value2 = "") {
    std::vector<std::string> args = pack_args("out.bin");
    args[index] = value;
    if (index2 > 0) args[index2] = value2;
    return args;
  };
  auto plus = [this](const std::string& extra) {
    std::vector<std::string> args = pack_args("out.bin");
    args.push_back(extra);
    return args;
  };
  auto random_length = [](const std::string& length) {
    return std::vector<std::string>{"random", "--seed", "1", "--length", length, "-o", "out.bin"};
  };
  // message is a part of the expected error text, not the whole. The payload limit 67108796 is the
  // image limit 67108864 less the 68 bytes of overhead. /dev/zero reports no useful size, so those
  // cases need the limit to hold during reading as well.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing payload", with(2, "nope.bin"), "cannot read nope.bin: No such file or directory"},
      {"payload of 4 GiB", with(10, "huge.bin"),
       "huge.bin: larger than the limit of 67108796 bytes"},
      {"payloads over 64 MiB together", with(6, "40m.bin", 2, "40m.bin"),
       "the image would be 83886152 bytes, larger than the limit of 67108864 bytes"},
      {"payload a folder", with(2, "."), "cannot read .: Is a directory"},
      {"payload a stream without end", with(6, "/dev/zero"),
       "/dev/zero: larger than the limit of 67108796 bytes"},
      {"empty tag", with(4, ""), "--fwupdater-tag: needs 16 bytes (32 hex digits), got 0"},
      {"output a folder", with(14, "."), "cannot write .: "},
      {"output name empty", with(14, ""), "cannot write : "},
      {"missing value", {"pack", "--fwupdater"}, "--fwupdater: 1 required FILE missing"},
      {"short tag", with(4, "000102030405060708090a0b0c0d0e"),
       "needs 16 bytes (32 hex digits), got 15"},
      {"long fpgacore tag", with(12, "0a0d00ff00"), "--fpgacore-tag: needs 4 bytes"},
      {"odd hex digits", with(8, "F0E1D2C3B4A5968778695A4B3C2D1E0"), "--maincode-tag: bad hex"},
      {"not hex", with(12, "0a0d00fg"), "--fpgacore-tag: bad hex \"0a0d00fg\""},
      {"-o misspelt", with(13, "--out"), "-o is required"},
      {"unknown option", plus("--verbose"), "not expected: --verbose"},
      {"missing option", {"pack", "--fwupdater", "a.bin"}, "--fwupdater-tag is required"},
      {"output folder missing", with(14, "no/such/dir/out.bin"),
       "cannot write no/such/dir/out.bin: No such file or directory"},
      {"inspect a missing file", {"inspect", "nope.bin"}, "cannot read nope.bin"},
      {"inspect 4 GiB",
       {"inspect", "huge.bin"},
       "huge.bin: larger than the limit of 67108864 bytes (64 MiB)"},
      {"inspect one byte over 64 MiB",
       {"inspect", "over.bin"},
       "over.bin: larger than the limit of 67108864 bytes (64 MiB)"},
      {"inspect a stream without end",
       {"inspect", "/dev/zero"},
       "/dev/zero: larger than the limit of 67108864 bytes (64 MiB)"},
      {"inspect a folder", {"inspect", "."}, "cannot read .: Is a directory"},
      {"inspect an empty name", {"inspect", ""}, "cannot read : No such file or directory"},
      {"inspect without an image", {"inspect"}, "IMAGE is required"},
      {"inspect two images", {"inspect", "a.bin", "b.bin"}, "not expected: b.bin"},
      {"random length 4 GiB", random_length("4294967296"), "bad --length"},
      {"random length over a payload's limit", random_length("67108797"),
       "bad --length 67108797: not a whole number from 0 to 67108796"},
      {"random length negative", random_length("-1"), "bad --length -1"},
      {"random length empty", random_length(""), "bad --length "},
      {"random length NaN", random_length("nan"), "bad --length nan"},
      {"random length inf", random_length("inf"), "bad --length inf"},
      {"random length in exponent form", random_length("1e3"), "bad --length 1e3"},
      {"random length in hex", random_length("0x10"), "bad --length 0x10"},
      {"random length after a space", random_length(" 5"), "bad --length  5"},
      {"random length before a space", random_length("5 "), "bad --length 5 "},
      {"random length signed", random_length("+5"), "bad --length +5"},
      {"random length huge", random_length("99999999999999999999999"), "bad --length 9999"},
      {"random without a value", {"random", "--seed"}, "--seed: 1 required N missing"},
      {"random seed", {"random", "--seed", "-1", "--length", "4", "-o", "out.bin"}, "bad --seed"},
      {"random seed too large",
       {"random", "--seed", "18446744073709551616", "--length", "4", "-o", "out.bin"},
       "bad --seed 18446744073709551616: not a whole number from 0 to 18446744073709551615"},
      {"no command", {}, "usage: fwimage pack"},
      {"unknown command", {"unpack"}, "not expected: unpack"},
  };
  // Taken once, after all inputs exist. Every case must leave exactly this set, so an out.bin or
  // temporary file from one case would also fail the ones after it.
  const std::vector<std::string> before = listing();
  for (const auto& c : cases) {
    const Outcome r = fwimage(c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.err.rfind("fwimage: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(listing(), before) << c.name;
  }
}

TEST_F(FwimageTest, AFailedWriteKeepsThePreviousOutputAndRemovesItsTemporaryFile) {
  write_bytes(path("a.bin"), Bytes(3000, 1));
  write_bytes(path("b.bin"), Bytes(3000, 2));
  write_bytes(path("c.bin"), Bytes(3000, 3));
  write_bytes(path("out.bin"), bytes_of("previous"));
  const std::vector<std::string> before = listing();
  // The complete image would be 3 * 3000 + 68 = 9068 bytes, so the 4096-byte cap stops the write
  // after it has begun.
  const Outcome r = fwimage(pack_args("out.bin"), /*file_size_limit=*/4096);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("fwimage: cannot write"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("out.bin")), "previous");
  EXPECT_EQ(listing(), before);

  // Without the cap the same command replaces the file.
  ASSERT_EQ(fwimage(pack_args("out.bin")).status, 0);
  EXPECT_EQ(fs::file_size(path("out.bin")), 9068u);
  // out.bin was already in the earlier listing, so an equal listing means it was replaced with
  // nothing left beside it.
  EXPECT_EQ(listing(), before);
}

TEST_F(FwimageTest, RandomIsSplitmix64LittleEndian) {
  // Published splitmix64 outputs for seed 1234567.
  const uint64_t expected[] = {6457827717110365317ull, 3203168211198807973ull,
                               9817491932198370423ull};
  Bytes want;
  for (uint64_t word : expected) {
    // Takes the lowest byte first: k = 0 gives bits 0 to 7, k = 7 gives bits 56 to 63.
    for (int k = 0; k < 8; ++k) want.push_back(static_cast<uint8_t>(word >> (8 * k)));
  }
  // Three words make 24 bytes; 21 keeps two whole words and the five low bytes of the third.
  want.resize(21);  // the last word cut to fit
  const Outcome r = fwimage({"random", "--seed", "1234567", "--length", "21", "-o", "r.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(path("r.bin")), want);
  // A length of 0 is valid and must still create the file.
  ASSERT_EQ(fwimage({"random", "--seed", "1234567", "--length", "0", "-o", "e.bin"}).status, 0);
  EXPECT_EQ(fs::file_size(path("e.bin")), 0u);
}

// Help must win wherever it stands: the last case asks for it after an option, with --length and
// -o still missing, and must not report those.
TEST_F(FwimageTest, HelpGoesToStandardOutputWithStatusZero) {
  const std::vector<std::string> cases[] = {
      {"--help"}, {"-h"}, {"help"}, {"pack", "-h"}, {"random", "--seed", "1", "--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = fwimage(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: fwimage pack", 0), 0u);
    EXPECT_NE(r.out.find("splitmix64"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FwimageTest, ValuesMayFollowAnEqualsSign) {
  const Outcome r = fwimage({"random", "--seed=1234567", "--length=21", "-o", "r.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(fwimage({"random", "--seed", "1234567", "--length", "21", "-o", "s.bin"}).status, 0);
  EXPECT_EQ(read_bytes(path("r.bin")), read_bytes(path("s.bin")));
  // Unreadable files would compare equal as empty, so the length is checked as well.
  EXPECT_EQ(read_bytes(path("r.bin")).size(), 21u);
}

}  // namespace
}  // namespace fwu
