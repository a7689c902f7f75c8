// Construction and wiring of the application state, the fallback tier, the
// chat-controller cache and library search.
#include "app/tests/app_test_support.h"

#include "generation/fallback_generator.h"
#include "generation/mlx_summarizer.h"

namespace sorvan {
namespace {

using testing::AppStateFixture;
using testing::smallBook;
using testing::waitFor;

// The overload without an error code throws when the folder does not exist, so a true result also
// shows that the folder is there.
bool isEmptyFolder(const std::filesystem::path& folder) {
  return std::filesystem::is_empty(folder);
}

TEST(AppStateConstruction, StandardServicesLiveInTheDataFolderAndNothingIsCreated) {
  testing::ensureCoreApplication();
  // Declared before the state because a state made without services takes its paths from here, as
  // the checks below show; it is also destroyed after the state.
  testing::TempDataFolders folders;
  AppState state;
  EXPECT_EQ(state.store().modelsDirectory(), folders.dataHome() / "Sorvan" / "Models");
  EXPECT_EQ(state.chunkCache()->directory(), folders.dataHome() / "Sorvan" / "ChunkCache");
  auto fallback = std::dynamic_pointer_cast<FallbackGenerator>(state.summarizer());
  ASSERT_TRUE(fallback);
  // No built-in model on Linux: the fallback generator has no system back end.
  EXPECT_EQ(fallback->system(), nullptr);
  EXPECT_EQ(fallback->local(), state.localSummarizer());
  EXPECT_FALSE(state.modelDownload());
  EXPECT_TRUE(state.tasks().empty());
  EXPECT_FALSE(state.processingChain());
  EXPECT_FALSE(state.searchIndex());
  // Checked last, so that the accessors called above are covered as well as the constructor:
  // neither leaves a file or folder behind.
  EXPECT_TRUE(isEmptyFolder(folders.dataHome()));
  EXPECT_TRUE(isEmptyFolder(folders.configHome()));
}

TEST(AppStateConstruction, AGivenSystemBackEndServesTheBuiltInTier) {
  testing::ensureCoreApplication();
  testing::TempDataFolders folders;
  auto system = std::make_shared<testing::ScriptedTextGenerator>();
  AppState::Services services;
  services.systemBackEnd = system;
  AppState state(services);
  auto fallback = std::dynamic_pointer_cast<FallbackGenerator>(state.summarizer());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->system(), system);
}

class AppStateTest : public AppStateFixture {
 protected:
  // A complete (or still downloading) model folder for a catalogue tier.
  void fakeModel(const std::string& tierID, bool complete) {
    // The tier is dereferenced unchecked, so `tierID` must be one the catalogue knows.
    const ModelTier& tier = *ModelCatalog::tier(tierID);
    // Keeps what follows the slash, so "owner/name" gives "name"; the owner is written out in the
    // folder name below.
    const std::string repo = tier.hfRepoID.substr(tier.hfRepoID.find('/') + 1);
    const std::string folder = "Models/models--mlx-community--" + repo + "/snapshots/main/";
    // The weights sit one folder below the snapshot, so a complete model is recognised only by a
    // search that goes into subfolders.
    work.write(folder + "deep/model.safetensors", "weights");
    // The finished weights file stays beside the partial one, so the ".incomplete" file alone has
    // to disqualify the tier.
    if (!complete) work.write(folder + "model-2.safetensors.incomplete", "partial");
  }

  std::shared_ptr<LibraryDocument> addDocument(const std::string& name,
                                               std::optional<std::string> synopsis = std::nullopt) {
    // Only the record is made: no file is written at this path, and the insert below is not saved,
    // so a test that needs the record stored calls library->save() itself.
    auto d = std::make_shared<LibraryDocument>(work.path() / (name + ".epub"), DocumentFormat::epub);
    if (synopsis) {
      SummaryDocument summary;
      summary.synopsis = *synopsis;
      summary.promptVersion = 1;
      d->setSummary(summary);
    }
    library->insert(d);
    return d;
  }
};

TEST_F(AppStateTest, FallbackTierIsTheLargestCompletelyDownloadedTier) {
  struct Case {
    std::vector<std::pair<std::string, bool>> models;  // tier id, complete
    std::optional<std::string> expected;
  };
  // In the second case the larger 31b is still downloading, so the answer drops to e4b; in the
  // third both are complete and 12b wins over e2b; in the last the only tier is partial, which
  // gives none.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"gemma4-e4b", true}, {"gemma4-31b", false}}, "gemma4-e4b"},
      {{{"gemma4-e2b", true}, {"gemma4-12b", true}}, "gemma4-12b"},
      {{{"gemma4-26b-a4b", false}}, std::nullopt},
  };
  // One state serves all the cases while the folder changes under it, so the expected answers need
  // fallbackTier() to look at the disk on each call.
  makeState();
  for (const auto& c : cases) {
    // Without this the complete 12b of the third case would still be there in the fourth, which
    // expects no tier. A folder that does not exist yet is no error here.
    std::filesystem::remove_all(work.path() / "Models");
    for (const auto& [id, complete] : c.models) fakeModel(id, complete);
    auto tier = state->fallbackTier();
    EXPECT_EQ(tier ? std::optional<std::string>(tier->id) : std::nullopt, c.expected);
  }
}

TEST_F(AppStateTest, ChatControllersAreCachedLeastRecentlyUsedFirstUpToThree) {
  makeState();
  auto a = addDocument("a"), b = addDocument("b"), c = addDocument("c"), d = addDocument("d");
  auto firstA = state->chatController(a, library.get());
  auto firstB = state->chatController(b, library.get());
  state->chatController(c, library.get());
  state->chatController(d, library.get());
  // The order runs from least to most recently used: after a, b and c the cache is full, so
  // opening d pushes out a.
  EXPECT_EQ(state->chatControllerOrder(), (std::vector<UUID>{b->id(), c->id(), d->id()}));
  EXPECT_EQ(state->chatControllers().count(a->id()), 0u);

  // A hit returns the same controller and moves it to the end, turning b, c, d into c, d, b.
  EXPECT_EQ(state->chatController(b, library.get()), firstB);
  EXPECT_EQ(state->chatControllerOrder(), (std::vector<UUID>{c->id(), d->id(), b->id()}));

  // Now c is evicted, although b was opened before it, because b was used since. `firstA` is still
  // held, so the new controller cannot have its address and the comparison below means something.
  auto secondA = state->chatController(a, library.get());
  EXPECT_NE(secondA, firstA);
  EXPECT_EQ(state->chatControllerOrder(), (std::vector<UUID>{d->id(), b->id(), a->id()}));
  EXPECT_EQ(state->chatControllers().size(), 3u);
  // The evicted controller still works for whoever holds it.
  EXPECT_EQ(firstA->document(), a);

  state->discardChatController(b->id());
  EXPECT_EQ(state->chatControllerOrder(), (std::vector<UUID>{d->id(), a->id()}));
  EXPECT_EQ(state->chatControllers().count(b->id()), 0u);
}

TEST_F(AppStateTest, ACachedControllerKeepsItsConversationAndAFreshOneShowsTheStoredOne) {
  makeState();
  auto book = addDocument("book");
  const auto stored = ChatTurn::make(ChatTurn::Role::user, "What happens?");
  book->setChatHistory({stored});
  ASSERT_TRUE(library->save());

  auto controller = state->chatController(book, library.get());
  EXPECT_EQ(controller->turns(), std::vector<ChatTurn>{stored});
  const auto unsaved = ChatTurn::make(ChatTurn::Role::user, "Not stored yet");
  // Changes the controller's turns only; the book's history still holds the one stored turn.
  controller->setTurns({stored, unsaved});
  EXPECT_EQ(state->chatController(book, library.get())->turns().size(), 2u);

  // Three other books fill the cache and push this one out, so the next request has to build a
  // controller from the book's stored history.
  for (const char* other : {"x", "y", "z"}) state->chatController(addDocument(other), library.get());
  auto fresh = state->chatController(book, library.get());
  EXPECT_NE(fresh, controller);
  EXPECT_EQ(fresh->turns(), std::vector<ChatTurn>{stored});
}

TEST_F(AppStateTest, SearchTrimsOnlySpacesAndTabsAndNeedsTwoCharacters) {
  struct Case {
    std::string query;
    bool searched;
  };
  // U+3000 and U+00A0 are trimmed like plain spaces, leaving one character. "e" with a combining
  // accent is two code points but counts as one character. A newline is not trimmed, so "\na"
  // counts as two.
  const std::vector<Case> cases = {
      {" a", false}, {"\ta\t", false}, {"\u3000a\u00A0", false}, {"", false}, {"e\u0301", false},
      {" ox ", true}, {"\na", true},   {"ox", true},
  };
  makeState();
  addDocument("farm", "An ox pulls the plough across the field.");
  const auto documents = library->documents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The index serves as the sign that a search ran. Left in place, the one built for " ox "
    // would let the two cases after it pass without searching.
    state->invalidateSearchIndex();
    const auto results = state->searchLibrary(c.query, documents);
    EXPECT_EQ(static_cast<bool>(state->searchIndex()), c.searched);
    if (!c.searched) {
      EXPECT_TRUE(results.empty());
    }
  }
  // Two letters with a space on each side find the summary.
  EXPECT_FALSE(state->searchLibrary(" ox ", documents).empty());
}

TEST_F(AppStateTest, SearchBuildsItsIndexOnceAndOnlyFromDecodableSummaries) {
  makeState();
  auto plain = addDocument("plain");
  auto broken = addDocument("broken");
  // Valid JSON, but the synopsis is a number where text is expected, so it does not decode as a
  // summary.
  broken->setSummaryJSON(std::string("{\"synopsis\": 12}"));
  EXPECT_TRUE(state->searchLibrary("lighthouse", library->documents()).empty());
  const auto index = state->searchIndex();
  // An index is built even when there is nothing to put in it; the empty one counts as built and
  // is reused below.
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->units().empty());
  // Reused as long as it is not invalidated, even though a summary arrived.
  auto later = addDocument("later", "A lighthouse stands on the rock.");
  EXPECT_TRUE(state->searchLibrary("lighthouse", library->documents()).empty());
  EXPECT_EQ(state->searchIndex(), index);
  state->invalidateSearchIndex();
  const auto results = state->searchLibrary("lighthouse", library->documents());
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front().documentID, later->id());
}

TEST_F(AppStateTest, AStoredSummaryInvalidatesTheIndexSoTheNextSearchFindsIt) {
  makeState();
  EXPECT_TRUE(state->searchLibrary("keeper", library->documents()).empty());
  ASSERT_TRUE(state->searchIndex());
  state->importFiles({cannedFile("keeper.epub", smallBook("The Keeper"))}, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  // The test never invalidates the index here: storing the summary has to do it.
  EXPECT_FALSE(state->searchIndex());
  const auto results = state->searchLibrary("keeper", library->documents());
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front().documentTitle, "The Keeper");
}

TEST_F(AppStateTest, AnAnswerGoingOnInAnEvictedChatIsNeverOverwrittenByTheReopenedChat) {
  makeState();
  auto book = addDocument("book", "A keeper and a lost ship.");
  // The book's text is stored directly, so the chat can be prepared without importing a file.
  book->setExtractedDocument(smallBook("Book"));
  ASSERT_TRUE(library->save());
  const auto prepared = [](ChatController& controller) {
    bool done = false;
    controller.prepare([&] { done = true; });
    return waitFor([&] { return done; }) && controller.state().isReady();
  };
  const auto answered = [](ChatController& controller) {
    return waitFor([&] { return !controller.generationTask() && !controller.streamingReply(); });
  };

  auto first = state->chatController(book, library.get());
  ASSERT_TRUE(prepared(*first));
  // Stops the generator in its first call, so the first answer is still unfinished while the
  // controller is evicted and the book reopened.
  generator->holdAtCall(1);
  first->send("First question?");
  ASSERT_TRUE(generator->waitUntilHeld());
  // The view moves on to three other books while the answer is under way.
  first.reset();
  for (const char* other : {"x", "y", "z"}) state->chatController(addDocument(other), library.get());

  auto reopened = state->chatController(book, library.get());
  ASSERT_TRUE(prepared(*reopened));
  generator->release();
  // The question and its answer reach the book from the evicted controller, though neither the
  // test nor the cache holds it any more.
  ASSERT_TRUE(waitFor([&] { return book->chatHistory().size() == 2u; }));
  ASSERT_TRUE(answered(*reopened));
  reopened->send("Second question?");
  ASSERT_TRUE(answered(*reopened));

  // Two turns from the evicted chat plus two from the reopened one. Had the reopened chat saved
  // only its own turns, the book would hold 2.
  EXPECT_EQ(book->chatHistory().size(), 4u);
  EXPECT_EQ(reopened->turns().size(), 4u);
}

}  // namespace
}  // namespace sorvan
