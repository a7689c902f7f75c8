// The runtime seam: loading through a downloader and a tokenizer loader,
// input preparation, streamed generation events and exclusive operations.
#include "runtime/language_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/gemma4_model.h"
#include "tests/support/temp_dir.h"

namespace sorvan::runtime {
namespace {

namespace fs = std::filesystem;

// `FixtureDownloader` returns this path and the other tests load the model from it directly, so
// both routes read the same checkpoint.
fs::path fixture() { return testing::testDataDir() / "fixtures" / "gemma4" / "tiny-e2b-like" / "4bit"; }

// A byte-level tokenizer: byte b is id b + 3, BOS is 2, EOS ("<eos>") is 1.
// decode() turns an incomplete UTF-8 sequence at the end into U+FFFD, as
// byte-fallback tokenizers do. The "chat template" writes
// "<role>content</role>" per message and "<model>" at the end.
class ByteTokenizer : public Tokenizer {
 public:
  // Tests clear this through the loader's shared pointer to make `applyChatTemplate` throw.
  bool hasTemplate = true;
  // Mutable because `applyChatTemplate` is const. It stays empty until a template call gets past
  // the `hasTemplate` check with a context.
  mutable std::optional<TemplateDictionary> lastContext;

  // Iterating as unsigned char keeps ids positive for bytes above 0x7F: 'a' (97) becomes 100 and
  // 0xC3 (195) becomes 198. The highest byte gives 258, the upper end of the range `decode` turns
  // back into bytes.
  std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens) const override {
    std::vector<int32_t> ids;
    if (addSpecialTokens) ids.push_back(2);
    for (unsigned char c : text) ids.push_back(c + 3);
    return ids;
  }
  // Ids outside 3..258 are written as "<id>" unless skipped, so id 1 shows up as "<1>". Id 106
  // lies inside the byte range and decodes to 'g', although `tokenToId` also gives it to
  // "<turn|>".
  std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const override {
    std::string out;
    for (int32_t id : ids) {
      if (id >= 3 && id < 259) out.push_back(static_cast<char>(id - 3));
      else if (!skipSpecialTokens) out += "<" + std::to_string(id) + ">";
    }
    // Replace a trailing incomplete multi-byte sequence.
    size_t start = out.size();
    while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
    // `start - 1` now indexes the last byte that is not a continuation byte. If `start` reached 0,
    // the text is empty or has no lead byte, and it is returned as it is.
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(out[start - 1]);
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // `out.size() - (start - 1)` counts the bytes present from the lead byte on. For "a\xC3",
      // `start` is 2, one byte is present and two are needed, so the result is "a" plus U+FFFD.
      // With 0xA9 added, two are present and the text stays unchanged.
      if (need > 1 && out.size() - (start - 1) < need) out = out.substr(0, start - 1) + "\xEF\xBF\xBD";
    }
    return out;
  }
  // Both ids are also the stop ids listed in the fixture's config.json, so merging in the
  // tokenizer's EOS leaves the set at {1, 106}.
  std::optional<int32_t> tokenToId(const std::string& token) const override {
    if (token == "<eos>") return 1;
    if (token == "<turn|>") return 106;
    return std::nullopt;
  }
  std::optional<std::string> idToToken(int32_t) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return "<bos>"; }
  std::optional<std::string> eosToken() const override { return "<eos>"; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  // The tools argument is ignored. The template check comes first, so a refused call leaves
  // `lastContext` as it was. A message without a "role" or "content" string throws from `at` or
  // `std::get`. The result starts with BOS, which is why tests compare it with `encode(text,
  // true)`.
  std::vector<int32_t> applyChatTemplate(const std::vector<TemplateDictionary>& messages,
                                         const std::optional<std::vector<TemplateDictionary>>&,
                                         const std::optional<TemplateDictionary>& context) const override {
    if (!hasTemplate) throw MissingChatTemplateError();
    lastContext = context;
    std::string text;
    for (const auto& m : messages) {
      const std::string role = std::get<std::string>(m.at("role"));
      text += "<" + role + ">" + std::get<std::string>(m.at("content")) + "</" + role + ">";
    }
    return encode(text + "<model>", true);
  }
};

// Stands in for a network download: it records what the factory asked for and returns the local
// fixture folder.
class FixtureDownloader : public Downloader {
 public:
  std::string repository;
  std::optional<std::string> revision;
  std::vector<std::string> patterns;
  fs::path fetchFiles(const std::string& repositoryID, const std::optional<std::string>& rev,
                      const std::vector<std::string>& pats, bool, const ProgressHandler& progress) override {
    repository = repositoryID;
    revision = rev;
    patterns = pats;
    // A single report with a completed count of 1, which the loading test sums up to exactly 1.
    if (progress) progress({1, 1});
    return fixture();
  }
};

// Hands out one shared tokenizer, so a test can change its settings or read `lastContext` while
// the container is using it.
class FixedTokenizerLoader : public TokenizerLoader {
 public:
  std::shared_ptr<ByteTokenizer> tokenizer = std::make_shared<ByteTokenizer>();
  fs::path folder;
  std::shared_ptr<const Tokenizer> loadTokenizer(const fs::path& f) override {
    folder = f;
    return tokenizer;
  }
};

// Fails before producing a folder, so the error has to travel through the factory's `load`.
struct RefusingDownloader : Downloader {
  fs::path fetchFiles(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&, bool,
                      const ProgressHandler&) override {
    throw UserFacingError("Invalid Hugging Face repository ID: 'x'. Expected format 'namespace/name'.");
  }
};

TEST(LanguageModelTest, LoadsThroughTheGivenDownloaderAndTokenizerLoader) {
  FixtureDownloader downloader;
  FixedTokenizerLoader loader;
  int reports = 0;
  auto container = ModelFactory::shared().load(ModelConfiguration("mlx-community/tiny", "main"), downloader, loader,
                                               [&](const DownloadProgress& p) { reports += p.completedUnitCount; }, 2);
  EXPECT_EQ(downloader.repository, "mlx-community/tiny");
  EXPECT_EQ(downloader.revision, "main");
  // Looks for one pattern among those requested, leaving the factory free to ask for further
  // files.
  EXPECT_NE(std::find(downloader.patterns.begin(), downloader.patterns.end(), "*.safetensors"),
            downloader.patterns.end());
  EXPECT_EQ(loader.folder, fixture());
  EXPECT_EQ(reports, 1);
  // Stop ids: config.json's [1, 106] and the tokenizer's EOS.
  container->perform([](ModelContext& c) { EXPECT_EQ(c.stopTokenIds, (std::set<int32_t>{1, 106})); });
}

TEST(LanguageModelTest, LoadFailuresPassUnchanged) {
  RefusingDownloader downloader;
  FixedTokenizerLoader loader;
  try {
    ModelFactory::shared().load(ModelConfiguration("x"), downloader, loader, {});
    // Reached only if `load` returns normally; without it a swallowed error would pass the test.
    FAIL() << "no error";
  } catch (const UserFacingError& e) {
    // Comparing the whole message also catches a wrapper that keeps the type but adds text of its
    // own.
    EXPECT_STREQ(e.what(), "Invalid Hugging Face repository ID: 'x'. Expected format 'namespace/name'.");
  }
}

TEST(LanguageModelTest, StreamsTextPiecesThenOneCompletionRecord) {
  FixedTokenizerLoader loader;
  // The test keeps its own pointer to the model so that it can later run the generator on it
  // without the container.
  auto model = std::shared_ptr<Gemma4Model>(Gemma4Model::load(fixture(), std::make_shared<ThreadPool>(2)));
  auto container = ModelFactory::shared().wrap(ModelConfiguration("local/tiny"), model, loader.tokenizer);

  // The empty system message must survive preparation: the expected prompt below still contains
  // "<system></system>".
  UserInput input{{{ChatRole::System, ""}, {ChatRole::User, "Hello"}}, TemplateDictionary{{"enable_thinking", true}}};
  std::string text;
  std::vector<CompletionInfo> records;
  LMInput prepared;
  container->perform([&](ModelContext& c) {
    prepared = c.processor->prepare(input);
    GenerateParameters parameters;
    parameters.maxTokens = 12;
    generate(prepared, parameters, c, {}, [&](const GenerationEvent& e) {
      if (const auto* piece = std::get_if<TextPiece>(&e)) {
        // The assertion returns from this callback alone, so generation carries on after a
        // failure, which is still recorded.
        ASSERT_TRUE(records.empty()) << "text after the completion record";
        text += piece->text;
      } else if (const auto* info = std::get_if<CompletionInfo>(&e)) {
        records.push_back(*info);
      }
    });
  });
  EXPECT_EQ(prepared.tokens, loader.tokenizer->encode("<system></system><user>Hello</user><model>", true));
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(loader.tokenizer->lastContext.has_value());
  EXPECT_EQ(std::get<bool>(loader.tokenizer->lastContext->at("enable_thinking")), true);

  // The same tokens straight from the generator, decoded in one go.
  std::vector<int32_t> ids;
  GenerationRequest request;
  request.promptTokens = prepared.tokens;
  request.maxTokens = 12;
  // The same stop ids the container uses. With a different set, the two runs could end at
  // different tokens and the comparison would be meaningless.
  request.stopTokenIds = {1, 106};
  generateTokens(*model, request, {}, [&](int32_t id) { ids.push_back(id); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].promptTokens, static_cast<int64_t>(prepared.tokens.size()));
  EXPECT_EQ(records[0].generatedTokens, static_cast<int64_t>(ids.size()));
  // Special ids are kept, so they must appear in the streamed text too. Equality also requires
  // that whatever the detokenizer still holds at the end is emitted as a piece.
  EXPECT_EQ(text, loader.tokenizer->decode(ids, false));
}

TEST(LanguageModelTest, DetokenizerHoldsBackIncompleteCharacters) {
  ByteTokenizer tokenizer;
  auto detokenizer = tokenizer.makeStreamingDetokenizer();
  const std::string e = "\xC3\xA9";  // é
  EXPECT_EQ(detokenizer->append('a' + 3), "a");
  // 0xC3 alone is an incomplete character, so nothing comes out yet; the next append returns both
  // bytes together. The unsigned cast matters where char is signed, as the id would otherwise be
  // negative.
  EXPECT_EQ(detokenizer->append(static_cast<unsigned char>(e[0]) + 3), "");
  EXPECT_EQ(detokenizer->append(static_cast<unsigned char>(e[1]) + 3), e);
  EXPECT_EQ(detokenizer->append('\n' + 3), "\n");
  EXPECT_EQ(detokenizer->append('b' + 3), "b");
  // The last character was complete, so nothing is left to flush.
  EXPECT_EQ(detokenizer->finish(), "");
}

TEST(LanguageModelTest, MissingChatTemplateAndEncoding) {
  FixedTokenizerLoader loader;
  loader.tokenizer->hasTemplate = false;
  auto model = std::shared_ptr<Gemma4Model>(Gemma4Model::load(fixture(), std::make_shared<ThreadPool>(1)));
  auto container = ModelFactory::shared().wrap(ModelConfiguration("local/tiny"), model, loader.tokenizer);
  container->perform([](ModelContext& c) {
    EXPECT_THROW(c.processor->prepare(UserInput{{{ChatRole::User, "x"}}, std::nullopt}), MissingChatTemplateError);
    // Plain encoding does not go through the template, so it still works here and puts BOS in
    // front: {2, 100, 101}.
    EXPECT_EQ(encode(c, "ab"), (std::vector<int32_t>{2, 'a' + 3, 'b' + 3}));
  });
}

// The prepared input names where the system message and the turns before
// the last one end; a follow-up whose last turn carries other material (as
// retrieved passages do) continues from the end of the system message, far
// behind the end of the request before. Without reuse it prefills all.
TEST(LanguageModelTest, FollowUpsContinueFromTheSystemMessageOfTheRequestBefore) {
  FixedTokenizerLoader loader;
  auto model = std::shared_ptr<Gemma4Model>(Gemma4Model::load(fixture(), std::make_shared<ThreadPool>(2)));
  auto container = ModelFactory::shared().wrap(ModelConfiguration("local/tiny"), model, loader.tokenizer);
  // Long enough for the reused part to be clearly told apart from the rest of the prompt.
  const std::string system(600, 's');
  const UserInput first{{{ChatRole::System, system}, {ChatRole::User, "Passages " + std::string(400, 'p') + " Q1"}},
                        std::nullopt};
  const UserInput second{{{ChatRole::System, system},
                          {ChatRole::User, "Q1"},
                          {ChatRole::Assistant, "A1"},
                          {ChatRole::User, "Passages " + std::string(300, 'q') + " Q2"}},
                         std::nullopt};
  auto size = [&](const std::string& text) { return static_cast<int64_t>(loader.tokenizer->encode(text, true).size()); };
  // The trailing "<" belongs to the shared part because whatever follows the system message opens
  // with it. BOS, 8 + 600 + 9 characters and "<" make 619 tokens.
  const int64_t afterSystem = size("<system>" + system + "</system><");
  container->perform([&](ModelContext& c) {
    const LMInput a = c.processor->prepare(first);
    const LMInput b = c.processor->prepare(second);
    EXPECT_EQ(a.boundaries, (std::vector<int64_t>{afterSystem}));
    EXPECT_EQ(b.boundaries,
              (std::vector<int64_t>{afterSystem, size("<system>" + system + "</system><user>Q1</user><assistant>A1</assistant><")}));
    // Returns the reused token count from the completion record. Starting at -1 makes a missing
    // record fail instead of passing as "nothing reused".
    auto reused = [&](const LMInput& input, bool reuse) {
      GenerateParameters parameters;
      parameters.maxTokens = 2;
      parameters.reusePromptCache = reuse;
      int64_t count = -1;
      generate(input, parameters, c, {}, [&](const GenerationEvent& e) {
        if (const auto* info = std::get_if<CompletionInfo>(&e)) count = info->reusedTokens;
      });
      return count;
    };
    // The order of these four runs matters, since each depends on what the earlier ones left in
    // the prompt cache. This first one finds nothing to reuse and leaves the cache that the third
    // run continues from.
    EXPECT_EQ(reused(a, true), 0);
    EXPECT_EQ(reused(b, false), 0);
    // Both prompts agree for 624 tokens, through "<user>", but reuse starts at the boundary, 619.
    // It also shows that the run without reuse did not leave this prompt behind, or the count
    // would be 989.
    EXPECT_EQ(reused(b, true), afterSystem);
    // Repeating the same prompt reuses everything but its last token, which must still run to give
    // the scores for the first new token.
    EXPECT_EQ(reused(b, true), static_cast<int64_t>(b.tokens.size()) - 1);
  });
}

TEST(LanguageModelTest, OperationsOnOneModelRunOneAtATime) {
  FixedTokenizerLoader loader;
  auto model = std::shared_ptr<Gemma4Model>(Gemma4Model::load(fixture(), std::make_shared<ThreadPool>(1)));
  auto container = ModelFactory::shared().wrap(ModelConfiguration("local/tiny"), model, loader.tokenizer);
  // `inside` counts callbacks currently running and `worst` keeps the highest count seen.
  std::atomic<int> inside{0}, worst{0};
  auto work = [&] {
    for (int i = 0; i < 20; ++i)
      container->perform([&](ModelContext&) {
        worst = std::max(worst.load(), ++inside);
        // Stretches the time spent inside, so that overlapping callbacks would very likely be
        // noticed.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      });
  };
  // Two threads make 20 calls each on the same container. Both are joined before `worst` is read,
  // as they use these locals by reference.
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Exactly 1 shows that callbacks did run as well as that none overlapped; 0 would mean no work
  // was done.
  EXPECT_EQ(worst.load(), 1);
}

}  // namespace
}  // namespace sorvan::runtime
