/*
 * Follows a chat controller from its construction to the ready or failed state, without asking it
 * a question. Preparation needs a summary and the book's text, which comes from the record or, if
 * missing there, from the source file, and it ends by publishing an engine. The tests store a
 * record through the fixture, make a controller and mostly wait with prepareAndWait before looking
 * at the state. Signal spies are attached before the step they measure, so their counts show that
 * repeated or joined calls cause no second notification. The remaining tests cover turns, activity
 * times, token counting and a controller destroyed while it prepares.
 */
#include <QSignalSpy>

#include "chat/chat_reply.h"
#include "chat/tests/chat_controller_fixture.h"
#include "import/document_importer.h"

namespace sorvan::testing {
namespace {

using Activity = ChatController::Activity;

// A real book for the tests in which the text has to be read from the source.
const std::filesystem::path kSmallEpub = testDataDir() / "corpora" / "05_epub2-ncx_debian-history-en.epub";

TEST_F(ChatControllerTest, NewControllerStartsWithTheStoredHistory) {
  std::vector<ChatTurn> history = {ChatTurn::make(ChatTurn::Role::user, "Who keeps the lamp?"),
                                   ChatTurn::make(ChatTurn::Role::assistant, "The keeper.")};
  auto document = addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub", history);
  auto controller = makeController(document);
  EXPECT_EQ(controller->turns(), history);
  // The state already says that the index is being prepared, although prepare() has not been
  // called yet.
  EXPECT_EQ(controller->state(), ChatController::State::preparingIndex());
  EXPECT_EQ(controller->activity(), Activity::idle);
  EXPECT_FALSE(controller->activityStartedAt());
  EXPECT_FALSE(controller->streamingReply());
  EXPECT_FALSE(controller->engine());
  EXPECT_FALSE(controller->generationTask());
  EXPECT_FALSE(controller->lastAnswerWasCutOff());
  EXPECT_EQ(controller->pendingReply(), "");
  EXPECT_FALSE(controller->flushScheduled());
}

TEST_F(ChatControllerTest, SetTurnsNotifiesOnlyOnChange) {
  auto controller = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub"));
  QSignalSpy spy(controller.get(), &ChatController::turnsChanged);
  auto turn = ChatTurn::make(ChatTurn::Role::user, "Hi");
  controller->setTurns({turn});
  controller->setTurns({turn});
  EXPECT_EQ(spy.count(), 1);
  // Equality covers more than the role and the words: a turn from another make() call with the
  // same text counts as a change.
  auto sameTextNewId = ChatTurn::make(ChatTurn::Role::user, "Hi");
  controller->setTurns({sameTextNewId});
  EXPECT_EQ(spy.count(), 2);
}

TEST_F(ChatControllerTest, WithoutSummaryTheChatFailsAndStaysFailed) {
  auto document = addDocument(std::nullopt, shortBook(), dir_.path() / "a.epub");
  auto controller = makeController(document);
  QSignalSpy states(controller.get(), &ChatController::stateChanged);
  prepareAndWait(*controller);
  EXPECT_EQ(controller->state(), ChatController::State::failed("Summarize the document before chatting with it."));
  // A summary added later does not revive a failed controller.
  document->setSummary(sampleSummary());
  prepareAndWait(*controller);
  EXPECT_TRUE(controller->state().isFailed());
  // Only the step from preparing to failed is announced. The second preparation still calls its
  // callback but leaves the state alone.
  EXPECT_EQ(states.count(), 1);
  EXPECT_FALSE(controller->engine());
}

TEST_F(ChatControllerTest, WithoutRecordTheChatFailsQuietly) {
  // Neither a record nor a store is given, so preparing and clearing must both cope with null
  // pointers.
  auto controller = std::make_shared<ChatController>(generator_, models_, nullptr, nullptr);
  prepareAndWait(*controller);
  EXPECT_EQ(controller->state(), ChatController::State::failed(ChatController::kNoSummaryMessage));
  controller->clearConversation();
  EXPECT_TRUE(controller->turns().empty());
}

TEST_F(ChatControllerTest, StoredTextNeedsNoFile) {
  auto document = addDocument(sampleSummary(), shortBook(), dir_.path() / "does-not-exist.epub");
  auto controller = makeController(document);
  QSignalSpy engines(controller.get(), &ChatController::engineChanged);
  prepareAndWait(*controller);
  EXPECT_EQ(controller->state(), ChatController::State::ready());
  ASSERT_TRUE(controller->engine());
  // The short book fits the context of the default tier, so the engine takes the whole text and
  // needs no retrieval.
  EXPECT_EQ(controller->engine()->mode(), BookChatEngine::Mode::wholeBook());
  // Preparing again does nothing.
  prepareAndWait(*controller);
  EXPECT_EQ(engines.count(), 1);
}

TEST_F(ChatControllerTest, ConcurrentPreparationsJoinOneBuild) {
  auto controller = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub"));
  QSignalSpy engines(controller.get(), &ChatController::engineChanged);
  int done = 0;
  // Both calls are made before the event loop runs again, so the second one finds the first still
  // unfinished. Each callback must run, yet only one engine may be published.
  controller->prepare([&] { ++done; });
  controller->prepare([&] { ++done; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done == 2; }, 20000));
  EXPECT_EQ(engines.count(), 1);
  EXPECT_TRUE(controller->state().isReady());
}

TEST_F(ChatControllerTest, MissingTextIsReadFromTheSourceOnceAndStored) {
  auto document = addDocument(sampleSummary(), std::nullopt, kSmallEpub);
  auto controller = makeController(document);
  prepareAndWait(*controller);
  ASSERT_TRUE(controller->state().isReady()) << controller->state().message;
  // The same importer with the same options gives the expected text, so the test does not depend
  // on the book's content.
  auto expected = importDocument(kSmallEpub, false, OCRProgress());
  EXPECT_EQ(document->extractedDocument(), expected);
  {
    // Saved to the database, not just kept in memory.
    LibraryStore reopened(libraryFile_);
    EXPECT_EQ(reopened.document(document->id())->extractedDocument(), expected);
  }
  // The next controller uses the stored text, even when the file is gone.
  document->setSourcePath((dir_.path() / "moved-away.epub").string());
  auto next = makeController(document);
  prepareAndWait(*next);
  EXPECT_TRUE(next->state().isReady()) << next->state().message;
}

TEST_F(ChatControllerTest, UnreadableSourceFailsWithTheReadersMessage) {
  std::filesystem::path gone = dir_.path() / "gone.epub";
  std::string readerMessage;
  // The reader's own message is taken from a direct import of the same path, so the test does not
  // fix its wording.
  try {
    importDocument(gone, false, OCRProgress());
  } catch (const std::exception& error) {
    readerMessage = error.what();
  }
  // If the import had not thrown, the message would be empty and the comparison below would mean
  // nothing.
  ASSERT_FALSE(readerMessage.empty());
  auto document = addDocument(sampleSummary(), std::nullopt, gone);
  auto controller = makeController(document);
  prepareAndWait(*controller);
  EXPECT_EQ(controller->state(),
            ChatController::State::failed(
                "This book was summarized before Sorvan kept a copy of its text, and the original file is no "
                "longer readable (" +
                readerMessage + "). Re-import it to ask questions about it."));
  // A failed read leaves the record without text, not with an empty document.
  EXPECT_FALSE(document->extractedDocument());
}

TEST_F(ChatControllerTest, ReopenedConversationOffersToContinueACutOffAnswer) {
  selectTier("apple-intelligence");  // 4,096 tokens: answer budget 900
  struct Case {
    std::vector<ChatTurn> history;
    bool expected;
  };
  // The cut-off answer has 3,313 bytes, about 828 tokens at four bytes per token, which is above
  // 90 % of 900, or 810. A closing full stop marks the same length as finished. In the third case
  // the last turn is the user's, so there is no last answer to continue, and an empty history has
  // none either.
  std::vector<Case> cases = {
      {{ChatTurn::make(ChatTurn::Role::user, "Q"), ChatTurn::make(ChatTurn::Role::assistant, cutOffAnswer())},
       true},
      {{ChatTurn::make(ChatTurn::Role::user, "Q"), ChatTurn::make(ChatTurn::Role::assistant, cutOffAnswer() + ".")},
       false},
      {{ChatTurn::make(ChatTurn::Role::assistant, cutOffAnswer()), ChatTurn::make(ChatTurn::Role::user, "Q")},
       false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto controller = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub", c.history));
    prepareAndWait(*controller);
    EXPECT_EQ(controller->lastAnswerWasCutOff(), c.expected) << c.history.size();
  }
}

TEST_F(ChatControllerTest, TokenCounterUsesTheModelOrFallsBackToTheEstimate) {
  selectTier("apple-intelligence");  // small context: prompts are counted exactly
  auto controller = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub"));
  prepareAndWait(*controller);
  ASSERT_TRUE(controller->engine());
  // The nine-byte text tells the two ways of counting apart: the tokenizer gives 3 (9 / 4 rounded
  // up) and the estimate gives 2. The three-byte text gives 1 both ways.
  const std::vector<std::string> texts = {"abc", "abcdefghi"};
  // The scripted tokenizer counts bytes / 4 rounded up.
  EXPECT_EQ(controller->engine()->tokenCounts(texts), (std::vector<std::int64_t>{1, 3}));
  // The engine already exists when the tokenizer starts to fail, so the fallback has to work on
  // each count and not just during preparation.
  generator_->setCountTokensError(std::make_exception_ptr(std::runtime_error("no tokenizer")));
  EXPECT_EQ(controller->engine()->tokenCounts(texts), (std::vector<std::int64_t>{1, 2}));
}

// 16,384 - 2,048 - 200 leaves 14,136 tokens, and 45 % of that is 6,361.2, of which the fraction is
// dropped.
TEST_F(ChatControllerTest, EngineReservesTheAnswerBudgetOfTheSelectedTier) {
  selectTier("gemma4-e4b");  // 16,384 tokens, answer budget 2,048
  auto controller = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub"));
  prepareAndWait(*controller);
  ASSERT_TRUE(controller->engine());
  // (16384 - 2048 - 200) * 0.45
  EXPECT_EQ(controller->engine()->groundingBudget(), 6361);
}

TEST_F(ChatControllerTest, SettingTheSameActivityKeepsItsStartTime) {
  auto controller = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub"));
  QSignalSpy activities(controller.get(), &ChatController::activityChanged);
  controller->setActivity(Activity::thinking);
  ASSERT_TRUE(controller->activityStartedAt());
  Date started = *controller->activityStartedAt();
  // The pause makes a wrongly restarted clock visible, and it also lets the later check ask for a
  // strictly greater time.
  QTest::qWait(5);
  controller->setActivity(Activity::thinking);
  EXPECT_EQ(controller->activityStartedAt(), started);
  EXPECT_EQ(activities.count(), 1);
  controller->setActivity(Activity::generating);
  EXPECT_GT(*controller->activityStartedAt(), started);
  controller->setActivity(Activity::idle);
  EXPECT_FALSE(controller->activityStartedAt());
  // Thinking, generating and idle are announced once each; the repeated thinking adds nothing.
  EXPECT_EQ(activities.count(), 3);
}

TEST_F(ChatControllerTest, DestroyedControllerDropsItsPreparation) {
  // The record has no text, so the preparation has to read the book and is still under way when
  // the controller goes.
  auto controller = makeController(addDocument(sampleSummary(), std::nullopt, kSmallEpub));
  controller->prepare();
  controller.reset();
  // The result arrives for a controller that no longer exists and is dropped.
  QTest::qWait(300);
  SUCCEED();
}

}  // namespace
}  // namespace sorvan::testing
