#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/errno_text.h"
#include "base/hex.h"

namespace fwu {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces `path` with 5000 bytes while no file may grow beyond `limit` bytes; exit status 0 when
// that failed with the system's reason for it.
[[noreturn]] void replace_under_size_limit(const std::string& path, rlim_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
  const rlimit cap{limit, limit};
  ::setrlimit(RLIMIT_FSIZE, &cap);
  const Error e = replace_file(path, std::string(5000, 'n'), 0644);
  std::_Exit(e.text() == errno_text(EFBIG) ? 0 : 1);
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every name in the folder, hidden ones included: shows a temporary file left behind.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ReplaceFileTest, ReplacesTheFileWholeWithTheModeGiven) {
  const std::string path = dir_ / "ports";
  std::ofstream(path) << "the old text, longer than the new one\n";
  ASSERT_TRUE(replace_file(path, std::string_view("new\n"), 0640).ok());
  EXPECT_EQ(slurp(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const Bytes bytes = {0x00, 0xff, '\n', 0x0d};
  ASSERT_TRUE(replace_file(path, ByteView(bytes), 0604).ok());
  EXPECT_EQ(slurp(path), std::string("\x00\xff\n\x0d", 4));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(listing(), std::vector<std::string>{"ports"});
}

TEST_F(ReplaceFileTest, AWriteThatFailsLeavesTheOldFileWholeAndNoTemporaryFile) {
  const std::string path = dir_ / "image.bin";
  const std::string old_text(100, 'o');
  std::ofstream(path) << old_text;
  // In a child: a file size limit of 10 bytes makes the write fail part way (EFBIG) once the
  // temporary file has taken some of the new bytes.
  EXPECT_EXIT(replace_under_size_limit(path, 10), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(path), old_text);
  EXPECT_EQ(listing(), std::vector<std::string>{"image.bin"});
}

TEST_F(ReplaceFileTest, AFolderThatIsMissingGivesTheSystemsReason) {
  const std::string path = dir_ / "missing" / "ports";
  EXPECT_EQ(replace_file(path, std::string_view("x\n"), 0644).text(), errno_text(ENOENT));
  EXPECT_TRUE(listing().empty());
}

TEST(WriteAll, WritesEverythingThroughAPipeAndNamesTheReasonWhenItCannot) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds at once, so that the writes come in parts while the reader drains.
  const std::string text(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_TRUE(write_all(fds[1], text).ok());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);
  EXPECT_EQ(write_all(fds[1], std::string_view("late")).text(), errno_text(EBADF));
}

TEST(ErrnoText, GivesTheSystemsTextForAKnownNumberAndSaysSoForAnUnknownOne) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
  EXPECT_EQ(errno_text(99999).rfind("Unknown error", 0), 0u) << errno_text(99999);
  // From several threads at once, each keeps its own text.
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const int err = t % 2 ? ENOENT : EACCES;
      const std::string want = t % 2 ? "No such file or directory" : "Permission denied";
      for (int i = 0; i < 2000; ++i) wrong[t] += errno_text(err) != want;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Hex, RoundTripsEveryByteAndRefusesWhatIsNotHex) {
  Bytes every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  const std::string text = hex_text(every);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(parse_hex(text), every);
  EXPECT_EQ(parse_hex("C0FFee0A"), (Bytes{0xc0, 0xff, 0xee, 0x0a}));
  EXPECT_EQ(parse_hex(""), Bytes());
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "00\n"}) {
    EXPECT_FALSE(parse_hex(bad).has_value()) << bad;
  }
  EXPECT_FALSE(parse_hex(std::string_view("0\0", 2)).has_value());
}

}  // namespace
}  // namespace fwu
