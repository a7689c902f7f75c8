// Quitting with work under way (AppState::stopAllWork): a summary stops and is
// left interrupted, to resume from its cached chunks; the books waiting their
// turn too; a chat answer stops and keeps its text so far; a model download
// stops, keeping its partial files, and the next start resumes it with a
// range request.
#include "app/tests/app_test_support.h"

#include <chrono>

#include "generation/model_catalog.h"
#include "generation/tests/tokenizer_fixture.h"
#include "runtime/hub/tests/fake_hub.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;
using testing::AppStateFixture;
using testing::ScriptedTextGenerator;
using testing::smallBook;
using testing::waitFor;

class QuitTest : public AppStateFixture {};

TEST_F(QuitTest, TheSummaryUnderWayAndTheBooksWaitingAreLeftInterruptedAndResumeFromTheCachedChunks) {
  makeState();
  // The first book's chunk answer is cached; its overview is under way.
  generator->holdAtCall(2);
  state->importFiles({cannedFile("a.epub", smallBook("A")), cannedFile("b.epub", smallBook("B"))}, library.get());
  ASSERT_TRUE(waitFor([&] { return generator->waitUntilHeld(std::chrono::milliseconds(1)); }));
  ASSERT_EQ(documentNamed("a.epub")->statusRaw(), "summarizing");
  ASSERT_EQ(documentNamed("b.epub")->statusRaw(), "reading");
  // The chunk's prompt: the first model call.
  std::string mapPrompt;
  for (const auto& call : generator->calls()) {
    if (call.kind == ScriptedTextGenerator::CallKind::generate && mapPrompt.empty()) mapPrompt = call.prompt;
  }
  ASSERT_FALSE(mapPrompt.empty());

  state->stopAllWork(library.get());
  EXPECT_TRUE(state->isStopping());
  EXPECT_TRUE(state->tasks().empty());
  EXPECT_TRUE(state->progressByDocument().empty());
  // The held call saw the stop; whatever its worker still reports changes nothing.
  ASSERT_TRUE(waitFor([&] { return threads::waitForWorkers(std::chrono::milliseconds(0)); }));
  QCoreApplication::processEvents();
  const auto interrupted = [](const LibraryDocument& d) {
    return d.statusRaw() == "failed" && d.wasInterrupted() &&
           d.errorMessage() == std::string(LibraryDocument::kInterruptedMessage);
  };
  for (const char* name : {"a.epub", "b.epub"}) EXPECT_TRUE(interrupted(*documentNamed(name))) << name;

  // As stored: the next start finds them so, and offers to resume.
  reopenLibrary();
  for (const char* name : {"a.epub", "b.epub"}) EXPECT_TRUE(interrupted(*documentNamed(name))) << name;
  EXPECT_EQ(log->count("read b.epub"), 0);

  // The next start resumes the first book without asking the model again
  // for its cached chunk.
  state.reset();
  makeState();
  const std::size_t before = generator->calls().size();
  state->resumeProcessing(documentNamed("a.epub"), library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(documentNamed("a.epub")->statusRaw(), "complete");
  const auto calls = generator->calls();
  int asked = 0;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].kind != ScriptedTextGenerator::CallKind::generate) continue;
    ++asked;
    EXPECT_NE(calls[i].prompt, mapPrompt) << "call " << i;
  }
  EXPECT_GT(asked, 0);
}

TEST_F(QuitTest, AChatAnswerStopsAndKeepsItsTextSoFar) {
  makeState();
  auto book = std::make_shared<LibraryDocument>(work.path() / "book.epub", DocumentFormat::epub);
  SummaryDocument summary;
  summary.synopsis = "A keeper and a lost ship.";
  summary.promptVersion = 1;
  book->setSummary(summary);
  book->setExtractedDocument(smallBook("Book"));
  library->insert(book);
  ASSERT_TRUE(library->save());
  auto chat = state->chatController(book, library.get());
  bool prepared = false;
  chat->prepare([&] { prepared = true; });
  ASSERT_TRUE(waitFor([&] { return prepared; }));
  generator->setDefaultReply(testing::ScriptedReply::answer("The keeper goes looking for the ship."));
  generator->holdAtCall(1, /*afterPieces=*/2);
  chat->send("What does the keeper do?");
  ASSERT_TRUE(waitFor([&] { return generator->waitUntilHeld(std::chrono::milliseconds(1)); }));
  ASSERT_TRUE(waitFor([&] { return chat->pendingReply() == "The keeper "; })) << chat->pendingReply();

  state->stopAllWork(library.get());
  ASSERT_TRUE(waitFor([&] { return !chat->generationTask(); }));
  reopenLibrary();
  std::shared_ptr<LibraryDocument> stored;
  for (const auto& d : library->documents()) {
    if (d->id() == book->id()) stored = d;
  }
  ASSERT_TRUE(stored);
  const auto turns = stored->chatHistory();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(turns[1].text.starts_with("The keeper") && turns[1].text.ends_with("\u2026")) << turns[1].text;
}

// A model download the user started (from the first-run sheet or the model
// picker, which pass no stop of their own) stops when the application quits,
// keeps its partial file, and the next start resumes it where it stopped.
TEST(QuitDownloadTest, AQuitStopsTheDownloadKeepingItsPartialFileAndTheNextStartResumesIt) {
  testing::ensureCoreApplication();
  testing::TempDir dir;
  testing::TempDataFolders folders;
  testing::FakeHub hub;
  const ModelTier& tier = *ModelCatalog::tier("gemma4-e2b");
  hub.setRepository(tier.hfRepoID);
  const fs::path model = fs::path(SORVAN_TEST_DATA_DIR) / "fixtures/gemma4/tiny-e2b-like/4bit";
  hub.addFile({"config.json", testing::readFile(model / "config.json")});
  hub.addFile({"model.safetensors.index.json", testing::readFile(model / "model.safetensors.index.json")});
  hub.addFile({"model.safetensors", testing::readFile(model / "model.safetensors"), /*large=*/true});
  hub.addFile({"tokenizer.json", testing::gemmaTokenizerBelow(512)});
  hub.addFile({"tokenizer_config.json", testing::tokenizerConfigJson()});
  hub.addFile({"chat_template.jinja",
               testing::readFile(fs::path(SORVAN_TEST_DATA_DIR) /
                                 "fixtures/chat-template/templates/gemma4_llamacpp_google-gemma-4-31B-it.jinja")});
  // About 10 s for the weights: the quit meets them under way.
  hub.setThrottleMilliseconds(20);
  testing::ScopedEnv endpoint{"HF_ENDPOINT", hub.endpoint()};
  testing::ScopedEnv token1{"HF_TOKEN", std::nullopt}, token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
  testing::ScopedEnv tokenPath{"HF_TOKEN_PATH", std::nullopt};
  testing::ScopedEnv hfHome{"HF_HOME", (dir.path() / "hf-home").string()};
  testing::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  const auto services = [&] {
    AppState::Services s;
    s.settings = std::make_shared<SettingsStore>(dir.path() / "settings.json");
    s.modelsDirectory = dir.path() / "Models";
    s.chunkCacheDirectory = dir.path() / "ChunkCache";
    return s;
  };
  const fs::path repository = dir.path() / "Models" / "models--mlx-community--gemma-4-e2b-it-4bit";
  const auto partialBytes = [&] {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(repository / "blobs", error)) {
      if (entry.path().extension() == ".incomplete") bytes += fs::file_size(entry.path(), error);
    }
    return bytes;
  };

  std::optional<std::exception_ptr> outcome;
  {
    AppState state(services());
    state.prepareModel(tier, [&](std::exception_ptr error) { outcome = error; });
    ASSERT_TRUE(waitFor([&] { return partialBytes() > 16 * 1024; }, 60000));
    state.stopAllWork(nullptr);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30000)) << "the download did not stop";
  }
  ASSERT_TRUE(*outcome);
  EXPECT_THROW(std::rethrow_exception(*outcome), Cancelled);
  const std::uintmax_t kept = partialBytes();
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(ModelStore(dir.path() / "Models", services().settings).isDownloaded(tier));
  EXPECT_TRUE(hub.rangeHeaders().empty());

  // The next start: the rest only.
  hub.setThrottleMilliseconds(0);
  AppState next(services());
  outcome.reset();
  next.prepareModel(tier, [&](std::exception_ptr error) { outcome = error; });
  ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 60000));
  EXPECT_FALSE(*outcome);
  // Every partial file went on from its end ("bytes=<size>-").
  std::uintmax_t resumedFrom = 0;
  for (const std::string& range : hub.rangeHeaders()) resumedFrom += std::stoull(range.substr(range.find('=') + 1));
  EXPECT_EQ(resumedFrom, kept) << "the download started again from the beginning";
  EXPECT_TRUE(ModelStore(dir.path() / "Models", services().settings).isDownloaded(tier));
}

}  // namespace
}  // namespace sorvan
