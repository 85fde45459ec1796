/*
 * Tests the bounded file reader against real files, a FIFO, devices and a directory, all reached
 * through a temporary directory made for each test. The first test uses a limit of 16 bytes to try
 * both sides of it cheaply; the second checks the image limit with sparse files.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fwu {
namespace {

namespace fs = std::filesystem;

class ImageFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string it can change, and `dir_`
    // is set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "image_file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, size_t size) const {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  // A file of `size` bytes that takes no disk: the reader must refuse it by its size, unread.
  std::string sparse(const std::string& name, uintmax_t size) const {
    const std::string path = dir_ / name;
    std::ofstream(path).close();
    // Growing an empty file leaves a hole, which reads as zeros.
    fs::resize_file(path, size);
    return path;
  }

  fs::path dir_;
};

TEST_F(ImageFileTest, ReadsUpToTheLimitAndRefusesMore) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    size_t size;          // bytes read when it is read
    ReadFailure failure;  // else
    std::string error;
  } cases[] = {
      {file("empty", 0), 0, ReadFailure::kNone, ""},
      {file("at-limit", 16), 16, ReadFailure::kNone, ""},
      {"/dev/null", 0, ReadFailure::kNone, ""},
      // No writer: the end of the stream at once, not a wait for one.
      {fifo, 0, ReadFailure::kNone, ""},
      {file("over", 17), 0, ReadFailure::kRefused, "over: larger than the limit of 16 bytes"},
      {"/dev/zero", 0, ReadFailure::kRefused, "/dev/zero: larger than the limit of 16 bytes"},
      {dir_, 0, ReadFailure::kRefused, "cannot read " + dir_.string() + ": Is a directory"},
      {dir_ / "missing", 0, ReadFailure::kUnreadable,
       "cannot read " + (dir_ / "missing").string() + ": No such file or directory"},
      {"", 0, ReadFailure::kUnreadable, "cannot read : No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts with content, so that the size check also shows that old bytes are dropped, on
    // success as on failure.
    Bytes data = {1, 2, 3};
    // Starts at a value that success must overwrite with kNone.
    ReadFailure failure = ReadFailure::kRefused;
    const Error e = read_file_bounded(c.path, 16, data, &failure);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(data.size(), c.size);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << e.text();
    } else {
      // Only the end is compared, since some expected texts leave out the temporary directory in
      // front of the name.
      EXPECT_TRUE(e.text().ends_with(c.error)) << e.text();
    }
  }
}

TEST_F(ImageFileTest, ImagesStopAt64MiB) {
  EXPECT_EQ(kMaxImageFileSize, 64u << 20);
  Bytes image;
  const std::string at = sparse("at", kMaxImageFileSize);
  EXPECT_TRUE(read_image_file(at, image).ok());
  EXPECT_EQ(image.size(), kMaxImageFileSize);

  // One byte over, then 12 GiB, whose low 32 bits are zero: a size cut to 32 bits would look empty
  // and pass. The device states no size, so it is refused only after reading up to the limit.
  for (const std::string& path : {sparse("over", kMaxImageFileSize + 1),
                                  sparse("huge", uintmax_t{3} << 32), std::string("/dev/zero")}) {
    ReadFailure failure = ReadFailure::kNone;
    EXPECT_EQ(read_image_file(path, image, &failure).text(),
              path + ": larger than the limit of 67108864 bytes (64 MiB)");
    EXPECT_EQ(failure, ReadFailure::kRefused);
    EXPECT_TRUE(image.empty());
  }
}

}  // namespace
}  // namespace fwu
