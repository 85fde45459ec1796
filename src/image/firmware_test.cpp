/*
 * Tests the loader from both sides: damaged images must fail with the message of the first test
 * they break, and good ones must split into the right views. Images come from the packer, are
 * damaged at known header offsets and, where a later test is the target, get a fresh digest so
 * that they reach it. The printed lines are checked along with the result, through a collecting
 * printer and through standard output.
 */
#include "image/firmware.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "image/md5.h"
#include "image/pack.h"
#include "tests/kit/image_kit.h"

namespace fwu {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Overwrites four bytes in place, high byte first. The tests aim it at the length fields, at
// offsets 4, 24 and 44.
void put_be32(Bytes& image, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Rewrites the trailing digest so that only the change made before it is wrong.
void reseal(Bytes& image) {
  const Md5Digest d = md5(ByteView(image.data(), image.size() - 16));
  std::copy(d.begin(), d.end(), image.end() - 16);
}

struct Loaded {
  std::optional<FirmWare> fw;
  std::string out;
};

// The lines told to the printer, each with its line feed: as the updater prints them.
Loaded load(Bytes image) {
  std::string out;
  std::optional<FirmWare> fw = load_firmware(std::move(image), [&out](std::string_view line) {
    // The printer adds the line feed itself, so a line that brought its own would come out
    // doubled.
    EXPECT_EQ(line.find('\n'), std::string_view::npos) << line;
    out += std::string(line) + "\n";
  });
  return {std::move(fw), out};
}

Bytes view_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// Several cases break two rules at once, so the expected message also pins the order of the tests:
// size, magic, digest, lengths.
TEST(LoadFirmware, RejectsWithTheFirstFailingTestsMessage) {
  const struct {
    const char* name;
    std::function<Bytes()> image;
    std::string out;
  } cases[] = {
      {"empty", [] { return Bytes(); }, "firmware leng: 0B\ndata integrity error: wrong size\n"},
      {"shorter than a digest", [] { return Bytes(15, 0x52); },
       "firmware leng: 15B\ndata integrity error: wrong size\n"},
      {"67 bytes",
       [] {
         // Three empty payloads give the smallest image, 68 bytes; dropping one leaves it just
         // under the limit.
         Bytes b = packed_image(sample_parts(0, 0, 0));
         b.pop_back();
         return b;
       },
       "firmware leng: 67B\ndata integrity error: wrong size\n"},
      {"bad magic and bad digest",
       [] {
         Bytes b = packed_image(sample_parts(4, 4, 4));
         b[3] = '1';
         // The digest is spoiled as well, so the header message proves that the magic is looked at
         // first.
         b.back() ^= 1;
         return b;
       },
       "firmware leng: 80B\ndata integrity error: wrong header\n"},
      {"bad digest and bad lengths",
       [] {
         Bytes b = packed_image(sample_parts(4, 4, 4));
         // Not resealed on purpose: the length is wrong too, but the digest test comes earlier and
         // must speak first.
         put_be32(b, 4, 5);
         return b;
       },
       "firmware leng: 80B\ndata integrity error: wrong MD5 sum\n"},
      {"lengths one byte too many",
       [] {
         Bytes b = packed_image(sample_parts(4, 4, 4));
         // The lengths now claim 4 + 4 + 5 + 68 = 81 bytes for an image of 80. The new digest lets
         // it through to the length test.
         put_be32(b, 44, 5);
         reseal(b);
         return b;
       },
       "firmware leng: 80B\ndata integrity error: wrong size\n"},
      {"lengths one byte too few",
       [] {
         Bytes b = packed_image(sample_parts(4, 4, 4));
         // Here they claim 4 + 3 + 4 + 68 = 79 of 80 bytes; a byte that belongs to no section is
         // refused too.
         put_be32(b, 24, 3);
         reseal(b);
         return b;
       },
       "firmware leng: 80B\ndata integrity error: wrong size\n"},
      {"lengths that match only modulo 2^32",
       [] {
         Bytes b = packed_image(sample_parts(8, 0, 0));
         put_be32(b, 4, 0xFFFFFFFF);  // 0xFFFFFFFF + 9 + 0 wraps to 8
         // In 32 bits the sum would be 8 + 68 = 76, just the size of this image, and would pass.
         // In 64 bits it is 4294967372, which fails.
         put_be32(b, 24, 9);
         reseal(b);
         return b;
       },
       "firmware leng: 76B\ndata integrity error: wrong size\n"},
  };
  for (const auto& c : cases) {
    Loaded got = load(c.image());
    EXPECT_FALSE(got.fw.has_value()) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    // Without a printer, the same lines on standard output.
    CaptureStdout();
    // The image is built anew because the first load took its copy by move.
    EXPECT_FALSE(load_firmware(c.image()).has_value()) << c.name;
    EXPECT_EQ(GetCapturedStdout(), c.out) << c.name;
  }
}

// With no payload at all, the three tags are the only content left to tell apart, and the views of
// the data must be empty.
TEST(LoadFirmware, SmallestImageLoadsWithEmptyPayloadsAndItsTags) {
  const ImageParts parts = sample_parts(0, 0, 0);
  Loaded got = load(packed_image(parts));
  EXPECT_EQ(got.out, "firmware leng: 68B\n");
  ASSERT_TRUE(got.fw.has_value());
  EXPECT_TRUE(got.fw->fwupdater_data.empty());
  EXPECT_TRUE(got.fw->maincode_data.empty());
  EXPECT_TRUE(got.fw->fpgacore_data.empty());
  EXPECT_EQ(view_bytes(got.fw->fwupdater_hmac),
            Bytes(parts.fwupdater_hmac.begin(), parts.fwupdater_hmac.end()));
  EXPECT_EQ(view_bytes(got.fw->maincode_hmac),
            Bytes(parts.maincode_hmac.begin(), parts.maincode_hmac.end()));
  EXPECT_EQ(view_bytes(got.fw->fpgacore_hmac),
            Bytes(parts.fpgacore_hmac.begin(), parts.fpgacore_hmac.end()));
}

// The size is 513 + 6 + 1030 + 68 = 1617 bytes.
TEST(LoadFirmware, SplitsSectionsOfAnyLengthIntoViewsThatOutliveTheLoader) {
  // Lengths that are not whole words pass: only the device cares about words.
  ImageParts parts = sample_parts(513, 6, 1030);
  parts.fpgacore_hmac = {0x00, 0x0A, 0x0D, 0xFF};  // line ends and the extremes pass unchanged
  std::optional<FirmWare> copy;
  {
    Loaded got = load(packed_image(parts));
    EXPECT_EQ(got.out, "firmware leng: 1617B\n");
    ASSERT_TRUE(got.fw.has_value());
    // From here only the copy's share keeps the buffer alive; had the views pointed into something
    // the loader or `got` owned alone, the reads below would touch freed memory.
    copy = *got.fw;  // The copy shares the image; the original goes away here.
  }
  EXPECT_EQ(view_bytes(copy->fwupdater_data), parts.fwupdater_data);
  EXPECT_EQ(view_bytes(copy->maincode_data), parts.maincode_data);
  EXPECT_EQ(view_bytes(copy->fpgacore_data), parts.fpgacore_data);
  EXPECT_EQ(copy->fwupdater_hmac.size(), 16u);
  EXPECT_EQ(copy->maincode_hmac.size(), 16u);
  EXPECT_EQ(copy->fpgacore_hmac.size(), 4u);
  EXPECT_EQ(view_bytes(copy->fpgacore_hmac),
            Bytes(parts.fpgacore_hmac.begin(), parts.fpgacore_hmac.end()));
  // All six fields point into one buffer, in image order, with no copies.
  EXPECT_EQ(copy->maincode_data.data(), copy->fwupdater_data.data() + 513);
  // The last tag ends at offset 52, where the first payload begins.
  EXPECT_EQ(copy->fwupdater_data.data(), copy->fpgacore_hmac.data() + 4);
}

// Ties the test to one particular resource: 19472 + 91672 + 100028 + 68 = 211240. A different
// embedded image needs all four numbers changed together.
TEST(LoadFirmware, TheEmbeddedResourceIsTheShippedImage) {
  CaptureStdout();
  std::optional<FirmWare> fw = load_firmware();
  EXPECT_EQ(GetCapturedStdout(), "firmware leng: 211240B\n");
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ(fw->fwupdater_data.size(), 19472u);
  EXPECT_EQ(fw->maincode_data.size(), 91672u);
  EXPECT_EQ(fw->fpgacore_data.size(), 100028u);
}

}  // namespace
}  // namespace fwu
