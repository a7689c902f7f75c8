/*
 * Table-driven checks of the pure functions that judge what a hub answers and where a token may
 * go: Content-Range values, hashes in ETags, loopback hosts and control characters. The first
 * three tests walk a table of inputs and expected results, where nullopt or false means refused,
 * and print the input on a mismatch so that the failing row can be found. No state is shared and
 * no server is needed.
 */
#include "runtime/hub/download_checks.h"

#include <gtest/gtest.h>

namespace sorvan::hub {
namespace {

TEST(DownloadChecksTest, ContentRanges) {
  struct Case {
    std::string_view value;
    std::optional<ContentRange> range;
  };
  // Both ends of a range are inclusive, so the last byte must lie below the total: 5-9/10 ends
  // exactly at the end, while 5-10/10 names a byte past it. The twenty nines do not fit in 64 bits
  // and must be refused, not wrapped.
  const Case cases[] = {
      {"bytes 50000-199999/200000", ContentRange{50000, 199999, 200000}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {" Bytes 5-9/10 ", ContentRange{5, 9, 10}},
      {"bytes 0-9/*", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 9-5/10", std::nullopt},
      {"bytes 5-10/10", std::nullopt},
      {"bytes -1-5/10", std::nullopt},
      {"bytes 5-9/10x", std::nullopt},
      {"bytes 5 - 9/10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes 0-9/99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseContentRange(c.value), c.range) << c.value;
}

TEST(DownloadChecksTest, BlobHashesFromEtags) {
  const std::string sha256(64, 'a'), sha1(40, 'b');
  struct Case {
    std::string value;
    std::optional<BlobHash> hash;
  };
  // The number of hex digits decides the kind: 64 make a sha256, 40 a git blob id, and the 32 of
  // an md5 neither. Quotes and the weak prefix W/ are optional, and capitals come back in lower
  // case.
  const Case cases[] = {
      {"\"" + sha256 + "\"", BlobHash{BlobHash::Kind::sha256, sha256}},
      {"W/\"" + std::string(64, 'A') + "\"", BlobHash{BlobHash::Kind::sha256, sha256}},
      {sha1, BlobHash{BlobHash::Kind::gitBlobSha1, sha1}},
      {"\"" + sha1 + "\"", BlobHash{BlobHash::Kind::gitBlobSha1, sha1}},
      {"\"d41d8cd98f00b204e9800998ecf8427e\"", std::nullopt},  // a storage host's md5 tag
      {"\"" + std::string(63, 'a') + "g\"", std::nullopt},
      {"\"" + sha1 + "-2\"", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(blobHashFromEtag(c.value), c.hash) << c.value;
}

TEST(DownloadChecksTest, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.1.2.3", true},         {"localhost", true},
      {"LocalHost", true},        {"::1", true},               {"[::1]", true},
      {"[::ffff:127.0.0.1]", true}, {"127.example.invalid", false}, {"127.0.0.1.example", false},
      {"localhost.example", false}, {"128.0.0.1", false},      {"0.0.0.0", false},
      {"10.0.0.1", false},        {"[::2]", false},            {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  EXPECT_TRUE(isLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(isLoopbackAddress("::1"));
  // The address check takes literal addresses only, so the name that passes the host check above
  // fails here.
  EXPECT_FALSE(isLoopbackAddress("localhost"));
  EXPECT_FALSE(isLoopbackAddress("192.168.1.1"));
}

TEST(DownloadChecksTest, ControlCharacters) {
  EXPECT_FALSE(hasControlCharacters("hf_AbC123-._~+/="));
  EXPECT_FALSE(hasControlCharacters("ünïcödé"));
  // The row with a NUL needs its length of 3: without it the view would end at the NUL and hold
  // just "a", which has no control character.
  for (const std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\tb"),
                                     std::string_view("a\0b", 3), std::string_view("a\x7f")}) {
    EXPECT_TRUE(hasControlCharacters(bad));
  }
}

}  // namespace
}  // namespace sorvan::hub
