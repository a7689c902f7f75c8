// The safetensors reader: good files and a table of damaged or hostile ones.
#include "runtime/safetensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "runtime/runtime_error.h"
#include "runtime/tests/safetensors_builder.h"
#include "tests/support/temp_dir.h"

namespace sorvan::runtime {
namespace {

using testing::buildSafetensors;
using testing::bytesOf;
using testing::FakeTensor;

// The file's views point into `image`, as the mutation test below checks, so the image has to
// outlive the returned file. The name given here is the one the error sentences must quote.
std::unique_ptr<SafetensorsFile> parse(const std::string& image) {
  return SafetensorsFile::fromBuffer(reinterpret_cast<const std::byte*>(image.data()),
                                     image.size(), "test.safetensors");
}

// Little-endian u64 header length followed by `header` and `data`.
std::string rawFile(const std::string& header, const std::string& data = "",
                    uint64_t declared = UINT64_MAX) {
  // UINT64_MAX stands for "the true header size". Another value makes the length field disagree
  // with the header, such as 1000 in front of the two bytes "{}".
  const uint64_t size = declared == UINT64_MAX ? header.size() : declared;
  std::string out(8, '\0');
  // Lowest byte first: 1000 is 0x03e8 and is written as e8 03, then six zero bytes.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + header + data;
}

TEST(Safetensors, ReadsTensorsMetadataAndUnalignedData) {
  // A header of odd length puts the data at an unaligned address.
  const std::string image = buildSafetensors(
      {{"a", "F32", {2, 3}, bytesOf(std::vector<float>{1, 2, 3, 4, 5, 6})},
       {"b", "BF16", {2}, bytesOf(std::vector<uint16_t>{0x3f80, 0xc000})},
       {"scalar", "U32", {}, bytesOf(std::vector<uint32_t>{7})},
       {"empty", "F32", {0, 4}, ""}},
      R"({"format":"mlx"})");
  const auto file = parse(image);
  ASSERT_EQ(file->tensors().size(), 4u);
  EXPECT_EQ(file->metadata().at("format"), "mlx");
  const TensorView* a = file->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(toFloatVector(*a), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // BF16 is the upper half of a float32: 0x3f80 stands for 0x3f800000, which is 1.0, and 0xc000
  // for 0xc0000000, which is -2.0.
  EXPECT_EQ(toFloatVector(*file->find("b")), (std::vector<float>{1.0f, -2.0f}));
  // A shape without extents is a scalar with one element, the empty product, while one zero
  // extent, as in {0, 4}, leaves no elements.
  EXPECT_EQ(file->find("scalar")->rank, 0);
  EXPECT_EQ(file->find("scalar")->elementCount(), 1);
  EXPECT_EQ(file->find("empty")->elementCount(), 0);
  EXPECT_EQ(file->find("missing"), nullptr);
}

struct BadCase {
  const char* what;
  std::string image;
};

// Headers are written out as text because buildSafetensors only makes consistent offsets. `four`
// is the data of a single F32, so an entry with shape [1] and offsets [0,4] is valid, and most
// cases depart from it in one place.
std::vector<BadCase> badCases() {
  const std::string four = bytesOf(std::vector<float>{1});
  // Some cases agree in every other respect. Nine extents of 1 still need 4 bytes, so only the
  // rank is wrong. The overflowing extents are 2^48 each, and their product 2^96 is 0 when cut to
  // 64 bits. In the gap case the tensor ends exactly at the end of the data, but bytes 0 to 3
  // belong to no tensor. The duplicate names have adjoining ranges, so only the name is at fault.
  return {
      {"shorter than the length field", std::string(5, '\0')},
      {"header length past the end", rawFile("{}", "", 1000)},
      {"absurd header length", rawFile("{}", "", uint64_t{1} << 62)},
      {"empty header", rawFile("")},
      {"header not JSON", rawFile("{\"a\":")},
      {"header not an object", rawFile("[1,2]")},
      {"entry not an object", rawFile(R"({"a":5})")},
      {"missing dtype", rawFile(R"({"a":{"shape":[1],"data_offsets":[0,4]}})", four)},
      {"unknown dtype", rawFile(R"({"a":{"dtype":"Q9","shape":[1],"data_offsets":[0,4]}})", four)},
      {"negative extent", rawFile(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", four)},
      {"too many dimensions",
       rawFile(R"({"a":{"dtype":"F32","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,4]}})", four)},
      {"overflowing shape",
       rawFile(R"({"a":{"dtype":"F32","shape":[281474976710656,281474976710656],"data_offsets":[0,4]}})",
               four)},
      {"size does not match shape",
       rawFile(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", four)},
      {"offsets past the end",
       rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", four)},
      {"reversed offsets", rawFile(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", four)},
      {"huge offsets",
       rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]}})",
               four)},
      {"three offsets",
       rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", four)},
      {"overlapping tensors",
       rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
               four)},
      {"gap between tensors",
       rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", four + four)},
      {"trailing bytes", rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", four + "xx")},
      {"duplicate name",
       rawFile(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
               four + four)},
      {"metadata value not text", rawFile(R"({"__metadata__":{"format":1}})")},
  };
}

TEST(Safetensors, RejectsDamagedAndHostileHeadersWithASentence) {
  for (const auto& bad : badCases()) {
    // EXPECT_THROW would not give access to the message. An exception of another type is not
    // caught here and fails the test.
    try {
      parse(bad.image);
      ADD_FAILURE() << "accepted: " << bad.what;
    } catch (const ModelFileError& error) {
      const std::string message = error.what();
      // rfind with position 0 can only match at the start, so this checks that the message begins
      // with the sentence and the file's name.
      EXPECT_EQ(message.rfind("The model file test.safetensors", 0), 0u) << bad.what << ": " << message;
      EXPECT_EQ(message.back(), '.') << bad.what;
    }
  }
}

TEST(Safetensors, TruncatedCopiesOfARealFileFailCleanly) {
  const auto path = sorvan::testing::testDataDir() / "fixtures/gemma4/tiny-31b-like/4bit/model.safetensors";
  const std::string bytes = sorvan::testing::readFile(path);
  // The lengths 0 and 7 cut the 8-byte length field, 8 leaves the field without a header, and the
  // last one drops a single byte at the end of the data.
  for (size_t keep : {size_t{0}, size_t{7}, size_t{8}, size_t{100}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(parse(bytes.substr(0, keep)), ModelFileError) << keep;
  }
  // The whole file has to parse, or the failures above would say nothing about the cuts.
  EXPECT_NO_THROW(parse(bytes));
}

// Seeded mutations of a real file's header: every outcome is a parsed file
// whose views lie inside the image, or a ModelFileError. Under the
// sanitizers this also proves nothing is read out of bounds.
TEST(Safetensors, MutatedHeadersNeverEscapeTheFile) {
  const auto path = sorvan::testing::testDataDir() / "fixtures/gemma4/tiny-e2b-like/4bit/model.safetensors";
  const std::string original = sorvan::testing::readFile(path);
  uint64_t headerSize = 0;
  // Reads the length from its highest byte down. The cast to uint8_t matters where char is signed:
  // a byte such as 0xe8 would otherwise be sign-extended and set all the upper bits.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | static_cast<uint8_t>(original[static_cast<size_t>(i)]);
  // The span includes the 8 length bytes, so edits can change the declared header length too.
  const size_t span = static_cast<size_t>(8 + headerSize);
  const uint32_t seed = 20261217;
  // mt19937 yields the same sequence for a seed on every platform, and taking remainders instead
  // of using a distribution keeps the edits the same as well. A failing round can therefore be
  // repeated.
  std::mt19937 rng(seed);
  // About half of the edits draw from these characters, which keeps many headers close to valid
  // JSON, so that changed shapes and offsets are reached and not just syntax errors. The other
  // edits write an arbitrary byte.
  const std::string digits = "0123456789,:[]{}\"-e.";
  std::string image = original;
  for (int round = 0; round < 300; ++round) {
    // Mutate the header in place; only the header is restored afterwards.
    std::copy_n(original.begin(), span, image.begin());
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % span;
      image[at] = rng() % 2 ? digits[rng() % digits.size()] : static_cast<char>(rng());
    }
    try {
      // The file is destroyed at the end of this block, before the next round changes the image
      // its views point into.
      const auto file = parse(image);
      for (const auto& [name, view] : file->tensors()) {
        const auto* begin = reinterpret_cast<const std::byte*>(image.data());
        ASSERT_GE(view.data, begin) << "seed " << seed << " round " << round;
        // Equality is allowed because a view may end exactly where the image does.
        ASSERT_LE(view.data + view.byteSize, begin + image.size()) << "seed " << seed << " round " << round;
      }
    } catch (const ModelFileError&) {
    }
  }
}

TEST(TensorSet, ReadsShardsThroughTheIndex) {
  sorvan::testing::TempDir dir;
  dir.write("model-00001-of-00002.safetensors",
            buildSafetensors({{"x", "F32", {1}, bytesOf(std::vector<float>{1})}}));
  dir.write("model-00002-of-00002.safetensors",
            buildSafetensors({{"y", "F32", {1}, bytesOf(std::vector<float>{2})}}));
  dir.write("model.safetensors.index.json",
            R"({"metadata":{"total_size":8},"weight_map":{"x":"model-00001-of-00002.safetensors","y":"model-00002-of-00002.safetensors"}})");
  const TensorSet set(dir.path());
  EXPECT_EQ(set.fileCount(), 2u);
  EXPECT_EQ(set.names(), (std::vector<std::string>{"x", "y"}));
  // Only the second shard holds "y", so the value 2 shows that the lookup reached it.
  EXPECT_EQ(toFloatVector(*set.find("y")), std::vector<float>{2});
  // Two F32 values of 4 bytes each, the same number as the index's total_size.
  EXPECT_EQ(set.totalBytes(), 8u);
}

TEST(TensorSet, RejectsBadIndexesAndFolders) {
  // The shard itself is valid and holds only "x", so in the loop the index alone is the cause of
  // each failure.
  const std::string shard = buildSafetensors({{"x", "F32", {1}, bytesOf(std::vector<float>{1})}});
  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"not JSON", "{"},
      {"no weight map", R"({"metadata":{}})"},
      {"path outside the folder", R"({"weight_map":{"x":"../a.safetensors"}})"},
      {"missing shard", R"({"weight_map":{"x":"other.safetensors"}})"},
      {"tensor not in shard", R"({"weight_map":{"x":"a.safetensors","z":"a.safetensors"}})"},
      {"shard not text", R"({"weight_map":{"x":3}})"},
  };
  for (const auto& [what, index] : indexes) {
    // A new folder for each case, so that no file of an earlier one is found.
    sorvan::testing::TempDir dir;
    dir.write("a.safetensors", shard);
    dir.write("model.safetensors.index.json", index);
    EXPECT_THROW(TensorSet{dir.path()}, ModelFileError) << what;
  }
  // A folder with no files at all is refused too.
  sorvan::testing::TempDir empty;
  EXPECT_THROW(TensorSet{empty.path()}, ModelFileError);
  // With no index, two files that both hold "x" leave it open which one is meant, and the set is
  // refused.
  sorvan::testing::TempDir twice;
  twice.write("a.safetensors", shard);
  twice.write("b.safetensors", shard);
  EXPECT_THROW(TensorSet{twice.path()}, ModelFileError);
}

}  // namespace
}  // namespace sorvan::runtime
