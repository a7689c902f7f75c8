/*
 * Drives ChatController through asking, stopping, continuing, clearing and saving, with a scripted
 * generator in place of a model. A test scripts a reply, a failure or a hold, gets a prepared
 * controller, and sends a question. The answer then progresses through the event loop, so a test
 * waits before it looks at the result. Most checks compare the controller's turns with the history
 * saved for the document. Scripting comes before the question it is meant for, because the
 * generator may be called as soon as the question is sent.
 */
#include <QSignalSpy>

#include "chat/tests/chat_controller_fixture.h"
#include "tests/support/database_lock.h"

namespace sorvan::testing {
namespace {

using Activity = ChatController::Activity;
using Role = ChatTurn::Role;

// The full text is the pieces joined, so what is streamed and what is finally returned agree. The
// pieces are moved only after the loop has read them.
ScriptedReply piecesReply(std::vector<std::string> pieces) {
  ScriptedReply reply;
  for (const auto& piece : pieces) reply.text += piece;
  reply.pieces = std::move(pieces);
  return reply;
}


class ChatAnswerTest : public ChatControllerTest {
 protected:
  // Sends and waits for the answer to end.
  void ask(ChatController& controller, const std::string& question) {
    controller.send(question);
    // The task exists as soon as `send` returns, so a null one means that the question was
    // refused. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(controller.generationTask());
    ASSERT_TRUE(waitForAnswerEnd(controller));
  }

  ScriptedTextGenerator::Call onlyChatCall() {
    auto calls = generator_->completionCalls();
    EXPECT_EQ(calls.size(), 1u);
    // The fallback avoids calling `back` on an empty list, since the failed EXPECT above does not
    // return.
    return calls.empty() ? ScriptedTextGenerator::Call{} : calls.back();
  }
};

// A question is ignored in three situations: before the controller is prepared, when it is only
// whitespace, and while another answer is running. None of them may leave a turn behind.
TEST_F(ChatAnswerTest, IgnoresEmptyEarlyAndOverlappingQuestions) {
  auto unprepared = makeController(addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub"));
  unprepared->send("Who keeps the lamp?");
  EXPECT_TRUE(unprepared->turns().empty());
  EXPECT_FALSE(unprepared->streamingReply());

  auto controller = readyController(shortBook());
  controller->send(" \n\t ");
  EXPECT_TRUE(controller->turns().empty());
  EXPECT_FALSE(controller->generationTask());

  // Holding the first call guarantees that the second question arrives while the answer is
  // running. The single completion at the end shows that the second question was dropped and not
  // queued.
  generator_->holdAtCall(1);
  controller->send("First?");
  ASSERT_TRUE(generator_->waitUntilHeld());
  controller->send("Second?");
  EXPECT_EQ(controller->turns().size(), 1u);
  generator_->release();
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  EXPECT_EQ(generator_->completionCount(), 1);
}

// Both the question and the answer lose their outer whitespace, and the model receives the trimmed
// question too.
TEST_F(ChatAnswerTest, AnswerIsTrimmedAppendedAndSaved) {
  generator_->enqueueReply(ScriptedReply::answer("  The keeper.\n"));
  auto controller = readyController(shortBook());
  ask(*controller, "  Who keeps the lamp? ");

  const auto& turns = controller->turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].role, Role::user);
  EXPECT_EQ(turns[0].text, "Who keeps the lamp?");
  EXPECT_EQ(turns[1].role, Role::assistant);
  EXPECT_EQ(turns[1].text, "The keeper.");
  EXPECT_TRUE(turns[1].sources.empty());  // the whole book was the grounding
  EXPECT_FALSE(controller->lastAnswerWasCutOff());
  EXPECT_FALSE(controller->streamingReply());
  EXPECT_EQ(controller->activity(), Activity::idle);
  EXPECT_FALSE(controller->activityStartedAt());
  EXPECT_EQ(savedHistory(document_->id()), turns);
  EXPECT_EQ(document_->chatHistory(), turns);

  auto call = onlyChatCall();
  EXPECT_EQ(call.turns.back().text, "Who keeps the lamp?");
  EXPECT_NE(call.system.find("The complete text follows."), std::string::npos);
  EXPECT_TRUE(call.hadTokenCallback);
}

TEST_F(ChatAnswerTest, AnswerBudgetFollowsTheSelectedModel) {
  struct Case {
    std::string tier;
    std::int64_t maxTokens;
  };
  for (const auto& c : std::vector<Case>{{"gemma4-e4b", 2048}, {"apple-intelligence", 900}}) {
    selectTier(c.tier);
    // Each case needs a fresh generator because `onlyChatCall` expects exactly one recorded call.
    // It is replaced before the controller is made, so that the controller gets the new one.
    generator_ = std::make_shared<ScriptedTextGenerator>();
    generator_->setDefaultReply(ScriptedReply::answer("Fine."));
    auto controller = readyController(shortBook());
    ask(*controller, "Question?");
    EXPECT_EQ(onlyChatCall().maxTokens, c.maxTokens) << c.tier;
    EXPECT_EQ(onlyChatCall().tierID, c.tier);
  }
}

TEST_F(ChatAnswerTest, EachQuestionUsesTheModelSelectedWhenItIsAsked) {
  generator_->setDefaultReply(ScriptedReply::answer("Fine."));
  auto controller = readyController(shortBook());  // engine built for gemma4-e4b
  std::int64_t grounding = controller->engine()->groundingBudget();
  // The tier changes after preparation. The question must go to the new tier with its answer
  // budget of 900, while the engine keeps the grounding budget it was built with.
  selectTier("apple-intelligence");
  ask(*controller, "Question?");
  EXPECT_EQ(onlyChatCall().tierID, "apple-intelligence");
  EXPECT_EQ(onlyChatCall().maxTokens, 900);
  EXPECT_EQ(controller->engine()->groundingBudget(), grounding);  // not rebuilt
}

// The reply is empty once trimmed, so no assistant turn is stored, but the question is still
// saved.
TEST_F(ChatAnswerTest, BlankAnswerAddsNoTurnButKeepsTheQuestion) {
  generator_->enqueueReply(ScriptedReply::answer(" \n  "));
  auto controller = readyController(shortBook());
  ask(*controller, "Anything?");
  ASSERT_EQ(controller->turns().size(), 1u);
  EXPECT_EQ(controller->turns()[0].text, "Anything?");
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());
}

TEST_F(ChatAnswerTest, LongUnfinishedAnswerOffersToContinue) {
  selectTier("apple-intelligence");
  generator_->enqueueReply(ScriptedReply::answer(cutOffAnswer()));
  auto controller = readyController(shortBook());
  ask(*controller, "Tell me everything.");
  EXPECT_TRUE(controller->lastAnswerWasCutOff());
}

TEST_F(ChatAnswerTest, PiecesArrivingTogetherAreShownInOneFlush) {
  generator_->enqueueReply(piecesReply({"Hello", " world", "!"}));
  // The second argument is the number of pieces let through before the hold, so "!" stays back
  // until the release.
  generator_->holdAtCall(1, 2);
  auto controller = readyController(shortBook());
  // The spy is attached after preparation and before the question, so it counts only the changes
  // of this answer.
  QSignalSpy shown(controller.get(), &ChatController::streamingReplyChanged);
  controller->send("Greet me.");
  // An empty string means that an answer is running without text yet; no value at all means that
  // none is running.
  EXPECT_EQ(controller->streamingReply(), std::string());
  ASSERT_TRUE(generator_->waitUntilHeld());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->streamingReply() == std::string("Hello world"); }, 5000));
  EXPECT_EQ(shown.count(), 2);  // empty at the start, then one flush with both pieces
  EXPECT_FALSE(controller->flushScheduled());
  // The pending reply holds the whole text received so far, so a flush does not empty it.
  EXPECT_EQ(controller->pendingReply(), "Hello world");
  EXPECT_EQ(controller->activity(), Activity::generating);
  generator_->release();
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  EXPECT_EQ(controller->turns().back().text, "Hello world!");
  EXPECT_FALSE(controller->streamingReply());
}

// The full order of activity changes is compared, so a missing, extra or repeated change fails the
// case. The cases differ in when the model becomes resident: before the question, not before the
// text arrives, or while the prompt is being built.
TEST_F(ChatAnswerTest, ActivityGoesThroughLoadingThinkingAndGenerating) {
  selectTier("apple-intelligence");  // prompts are counted exactly, so counting runs mid-prompt
  struct Case {
    const char* name;
    bool modelResident;
    bool becomesResidentWhilePrompting;
    std::vector<Activity> expected;
  };
  std::vector<Case> cases = {
      {"resident", true, false, {Activity::thinking, Activity::generating, Activity::idle}},
      {"loading", false, false, {Activity::thinking, Activity::loadingModel, Activity::generating, Activity::idle}},
      {"loaded while prompting",
       false,
       true,
       {Activity::thinking, Activity::loadingModel, Activity::thinking, Activity::generating, Activity::idle}},
  };
  for (const auto& c : cases) {
    generator_ = std::make_shared<ScriptedTextGenerator>();
    generator_->setDefaultReply(ScriptedReply::answer("An answer."));
    // With the model already resident, the loading step must not appear.
    if (c.modelResident) generator_->setActiveTierID("apple-intelligence");
    if (c.becomesResidentWhilePrompting) {
      // The generator stores this callback, so a shared pointer in it would make the generator own
      // itself and never be freed.
      std::weak_ptr<ScriptedTextGenerator> weak = generator_;
      generator_->setTokenCounter([weak](const std::string& text) {
        if (auto g = weak.lock()) g->setActiveTierID("apple-intelligence");
        // A rough count that is never zero: 400 bytes give 101 tokens.
        return static_cast<std::int64_t>(text.size() / 4 + 1);
      });
    }
    auto controller = readyController(longBook());
    std::vector<Activity> seen;
    // Connected once the controller is ready, so the changes made during preparation are not
    // recorded.
    QObject::connect(controller.get(), &ChatController::activityChanged,
                     [&] { seen.push_back(controller->activity()); });
    ask(*controller, "What about the lighthouse?");
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST_F(ChatAnswerTest, StopBeforeAnyTextKeepsOnlyTheQuestion) {
  // No piece passes the hold, so the stop finds no text to keep and no assistant turn is added.
  generator_->holdAtCall(1, 0);
  auto controller = readyController(shortBook());
  controller->send("Stop me.");
  ASSERT_TRUE(generator_->waitUntilHeld());
  controller->generationTask()->cancel();
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  ASSERT_EQ(controller->turns().size(), 1u);
  EXPECT_EQ(controller->turns()[0].role, Role::user);
  EXPECT_EQ(controller->activity(), Activity::idle);
  EXPECT_FALSE(controller->streamingReply());
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());
}

TEST_F(ChatAnswerTest, StopAfterSomeTextKeepsItWithEllipsisAndSources) {
  selectTier("apple-intelligence");  // the long book is answered from passages
  generator_->enqueueReply(piecesReply({"Partial", " text", " never seen"}));
  generator_->holdAtCall(1, 2);
  auto controller = readyController(longBook());
  controller->send("Tell me about the lighthouse.");
  ASSERT_TRUE(generator_->waitUntilHeld());
  // The generator being held does not mean that the controller has its pieces yet. Without this
  // wait the stop could come first and the kept text would be shorter.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->pendingReply() == "Partial text"; }, 5000));
  controller->generationTask()->cancel();
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  ASSERT_EQ(controller->turns().size(), 2u);
  const ChatTurn& answer = controller->turns()[1];
  // A stopped answer keeps what arrived, followed by a space and an ellipsis. The third piece was
  // still behind the hold and must not appear.
  EXPECT_EQ(answer.text, "Partial text …");
  ASSERT_FALSE(answer.sources.empty());
  std::string sent = onlyChatCall().turns.back().text;
  // Each listed source must be a passage that the model was really given, so its text is looked up
  // in the last turn sent.
  for (const auto& passage : answer.sources) EXPECT_NE(sent.find(passage.text), std::string::npos);
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());
}

// The generator's message is shown after a fixed prefix and saved like an ordinary answer. It
// carries no sources, although the same question on the same book gives a stopped answer some.
TEST_F(ChatAnswerTest, GeneratorErrorBecomesAnAnswerWithoutSources) {
  selectTier("apple-intelligence");
  generator_->failAtCall(1, GenerationFailure::declined("The model declined to answer."));
  auto controller = readyController(longBook());
  ask(*controller, "Tell me about the lighthouse.");
  ASSERT_EQ(controller->turns().size(), 2u);
  EXPECT_EQ(controller->turns()[1].text, "Something went wrong: The model declined to answer.");
  EXPECT_TRUE(controller->turns()[1].sources.empty());
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());
}

// --- Continuing --------------------------------------------------------------------------------

class ChatContinueTest : public ChatAnswerTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so the fixture is ready when the tier is selected.
    ChatAnswerTest::SetUp();
    selectTier("apple-intelligence");  // answer budget 900
  }

  // Starts from stored turns that end in a long unfinished answer. The offer to continue comes
  // from those turns alone, without a generator call, so the continuation is call 1 for holds,
  // failures and `onlyChatCall`. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value.
  std::shared_ptr<ChatController> cutOffConversation(const std::string& answer) {
    question_ = ChatTurn::make(Role::user, "Tell me everything.");
    answer_ = ChatTurn::make(Role::assistant, answer);
    auto controller = readyController(shortBook(), {question_, answer_});
    EXPECT_TRUE(controller->lastAnswerWasCutOff());
    return controller;
  }

  void continueAndWait(ChatController& controller) {
    controller.continueAnswer();
    ASSERT_TRUE(controller.generationTask());
    ASSERT_TRUE(waitForAnswerEnd(controller));
  }

  ChatTurn question_, answer_;
};

TEST_F(ChatContinueTest, JoinsTheAdditionWithOneSpace) {
  generator_->enqueueReply(ScriptedReply::answer("  more words.\n"));
  auto controller = cutOffConversation(cutOffAnswer());
  continueAndWait(*controller);
  ASSERT_EQ(controller->turns().size(), 2u);
  const ChatTurn& continued = controller->turns()[1];
  // The same id shows that the existing turn was extended and not replaced by a new one.
  EXPECT_EQ(continued.id, answer_.id);
  EXPECT_EQ(continued.text, cutOffAnswer() + " more words.");
  EXPECT_FALSE(controller->lastAnswerWasCutOff());
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());

  auto call = onlyChatCall();
  EXPECT_EQ(call.maxTokens, 900);
  ASSERT_EQ(call.turns.size(), 2u);  // the earlier question, then the request
  EXPECT_EQ(call.turns[0].text, question_.text);
  // The unfinished answer travels inside the request text and not as an assistant turn of its own,
  // which is why only two turns are sent.
  EXPECT_EQ(call.turns[1].text, ChatController::kContinueRequest + cutOffAnswer());
}

TEST_F(ChatContinueTest, NoSecondSpaceAndTheWholeTextIsTested) {
  // A short addition without a full stop: the joined text is still long and
  // unfinished, so the offer to continue comes back.
  generator_->enqueueReply(ScriptedReply::answer("tail"));
  // The stored answer already ends in a space, so joining must not add a second one.
  auto controller = cutOffConversation(cutOffAnswer() + " ");
  continueAndWait(*controller);
  EXPECT_EQ(controller->turns()[1].text, cutOffAnswer() + " tail");
  EXPECT_TRUE(controller->lastAnswerWasCutOff());
}

TEST_F(ChatContinueTest, StoppedContinuationKeepsItsText) {
  generator_->enqueueReply(piecesReply({"extra", " bit", " unseen"}));
  generator_->holdAtCall(1, 2);
  auto controller = cutOffConversation(cutOffAnswer());
  controller->continueAnswer();
  ASSERT_TRUE(generator_->waitUntilHeld());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->pendingReply() == "extra bit"; }, 5000));
  controller->generationTask()->cancel();
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  // The addition is kept with the same ellipsis as a stopped answer, and the offer to continue
  // does not return.
  EXPECT_EQ(controller->turns()[1].text, cutOffAnswer() + " extra bit …");
  EXPECT_FALSE(controller->lastAnswerWasCutOff());
}

// Unlike a failed question, a failed continuation writes no error text into the conversation. The
// answer stays as it was and the offer returns, so the user can try again.
TEST_F(ChatContinueTest, FailedContinuationOffersToContinueAgain) {
  generator_->failAtCall(1, GenerationFailure::declined("No."));
  auto controller = cutOffConversation(cutOffAnswer());
  continueAndWait(*controller);
  ASSERT_EQ(controller->turns().size(), 2u);
  EXPECT_EQ(controller->turns()[1].text, cutOffAnswer());
  EXPECT_TRUE(controller->lastAnswerWasCutOff());
}

TEST_F(ChatContinueTest, NothingToContinueWithoutAnAnswer) {
  auto controller = cutOffConversation(cutOffAnswer());
  // Replacing the turns does not reset the flag, so `continueAnswer` cannot rely on it and must
  // itself find that there is no answer to extend.
  controller->setTurns({question_});  // the flag stays set
  controller->continueAnswer();
  EXPECT_FALSE(controller->generationTask());
  EXPECT_FALSE(controller->streamingReply());
  EXPECT_EQ(generator_->completionCount(), 0);
}

// --- Clearing and lifetime -----------------------------------------------------------------------

TEST_F(ChatAnswerTest, ClearingWhileAnsweringLeavesOnlyThePartialAnswer) {
  generator_->enqueueReply(piecesReply({"Half", " done"}));
  // Only "Half" passes the hold, so the answer is certainly still running when the conversation is
  // cleared.
  generator_->holdAtCall(1, 1);
  auto controller = readyController(shortBook(), {ChatTurn::make(Role::user, "Old question")});
  controller->send("New question");
  ASSERT_TRUE(generator_->waitUntilHeld());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->pendingReply() == "Half"; }, 5000));
  // Clearing empties the turns and the saved history at once and also stops the running answer:
  // the wait below succeeds without a cancel or a release. The partial text arrives afterwards and
  // becomes the only turn.
  controller->clearConversation();
  EXPECT_TRUE(controller->turns().empty());
  EXPECT_TRUE(savedHistory(document_->id()).empty());
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  ASSERT_EQ(controller->turns().size(), 1u);
  EXPECT_EQ(controller->turns()[0].text, "Half …");
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());
}

// A continuation has no turn of its own, so once the answer it belongs to is cleared its partial
// text is dropped. A cleared new answer, in contrast, leaves its partial text as a turn.
TEST_F(ChatContinueTest, ClearingWhileContinuingLeavesNothing) {
  generator_->enqueueReply(piecesReply({"more", " text"}));
  generator_->holdAtCall(1, 1);
  auto controller = cutOffConversation(cutOffAnswer());
  controller->continueAnswer();
  ASSERT_TRUE(generator_->waitUntilHeld());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->pendingReply() == "more"; }, 5000));
  controller->clearConversation();
  ASSERT_TRUE(waitForAnswerEnd(*controller));
  EXPECT_TRUE(controller->turns().empty());
  EXPECT_FALSE(controller->lastAnswerWasCutOff());
  EXPECT_TRUE(savedHistory(document_->id()).empty());
}

TEST_F(ChatAnswerTest, DroppedControllerFinishesAndSavesItsAnswer) {
  generator_->enqueueReply(ScriptedReply::answer("Still saved."));
  generator_->holdAtCall(1);
  auto controller = readyController(shortBook());
  std::weak_ptr<ChatController> weak = controller;
  controller->send("Will this be kept?");
  ASSERT_TRUE(generator_->waitUntilHeld());
  // This gives up the test's own reference, and the weak pointer shows whether another one
  // remains.
  controller.reset();
  EXPECT_FALSE(weak.expired());  // the running answer holds it
  generator_->release();
  // Waiting also runs the event loop, which the answer needs to finish, save and give up the last
  // reference.
  ASSERT_TRUE(QTest::qWaitFor([&] { return weak.expired(); }, 5000));
  auto saved = savedHistory(document_->id());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].text, "Still saved.");
}

TEST_F(ChatAnswerTest, DestroyingAnUnsharedControllerStopsItsAnswer) {
  generator_->holdAtCall(1);
  document_ = addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub");
  // Held by a unique pointer, the controller cannot be kept alive by its running answer, so
  // destroying it has to stop the answer instead.
  auto controller = std::make_unique<ChatController>(generator_, models_, document_, library_.get());
  prepareAndWait(*controller);
  controller->send("Question");
  ASSERT_TRUE(generator_->waitUntilHeld());
  controller.reset();
  // The held call ends by cancellation; its results are dropped.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !generator_->waitUntilHeld(std::chrono::milliseconds(1)); }, 5000));
  // Gives late results 50 ms of event loop to arrive, so that the check below is not merely too
  // early.
  QTest::qWait(50);
  // Even the question is absent, so sending alone does not write it to the document.
  EXPECT_TRUE(document_->chatHistory().empty());
}

// Both controllers are ready before either asks, so the second starts without the first one's
// turns. Its save must merge with the stored history and not overwrite it, and its own list must
// then show all four turns.
TEST_F(ChatAnswerTest, TwoControllersOfOneBookKeepEachOthersTurns) {
  auto first = readyController(shortBook());
  auto second = makeController(document_);
  prepareAndWait(*second);
  generator_->enqueueReply(ScriptedReply::answer("The keeper."));
  ask(*first, "Who keeps the lamp?");
  generator_->enqueueReply(ScriptedReply::answer("Every night."));
  ask(*second, "When?");
  const auto saved = savedHistory(document_->id());
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0].text, "Who keeps the lamp?");
  EXPECT_EQ(saved[3].text, "Every night.");
  EXPECT_EQ(second->turns(), saved);
}

TEST_F(ChatAnswerTest, AStoredTurnThatCannotBeReadIsKeptWhenTheNextAnswerIsSaved) {
  const auto question = ChatTurn::make(Role::user, "Who keeps the lamp?");
  const auto answer = ChatTurn::make(Role::assistant, "The keeper.");
  document_ = addDocument(sampleSummary(), shortBook(), dir_.path() / "a.epub");
  const std::string unreadable =
      R"({"id":"5B0A5C6E-3D8A-4E57-9E55-2C6A3B1D7F00","role":"system","text":"kept as it was","sources":[]})";
  std::string stored = *json::encode(std::vector<ChatTurn>{question, answer});
  // Position 1 is just after the opening bracket, so the extra object and its comma become the
  // first element of a valid array.
  stored.insert(1, unreadable + ",");
  document_->setChatJSON(stored);
  ASSERT_TRUE(library_->save());

  auto controller = makeController(document_);
  // The two readable turns load normally, and the notice tells the user about the one that was
  // left out.
  EXPECT_EQ(controller->turns(), (std::vector<ChatTurn>{question, answer}));
  EXPECT_EQ(controller->notice(), std::string(ChatController::kUnreadableTurnsNotice));
  prepareAndWait(*controller);
  generator_->enqueueReply(ScriptedReply::answer("Every night."));
  ask(*controller, "When?");

  ASSERT_EQ(controller->turns().size(), 4u);
  EXPECT_EQ(savedHistory(document_->id()), controller->turns());
  // The decoded history shows only the four readable turns, so the store is opened again to look
  // for the unreadable one in the raw JSON.
  LibraryStore reopened(libraryFile_);
  const auto bytes = reopened.document(document_->id())->chatJSON();
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"("role":"system","text":"kept as it was")"), std::string::npos) << *bytes;
}

TEST_F(ChatAnswerTest, AnAnswerTheLibraryCannotStoreSaysSoAndIsSavedWithTheNext) {
  auto controller = readyController(shortBook());
  // A short timeout makes the save give up quickly while the test holds the lock.
  library_->setBusyTimeout(std::chrono::milliseconds(20));
  DatabaseLock lock(libraryFile_);
  ASSERT_TRUE(lock.locked());
  generator_->enqueueReply(ScriptedReply::answer("The keeper."));
  ask(*controller, "Who keeps the lamp?");
  EXPECT_EQ(controller->notice(), std::string(ChatController::kNotSavedNotice));
  lock.release();
  // Releasing the lock does not trigger a delayed save; the turns exist only in the controller
  // until the next answer.
  EXPECT_TRUE(savedHistory(document_->id()).empty());

  generator_->enqueueReply(ScriptedReply::answer("Every night."));
  ask(*controller, "When?");
  EXPECT_FALSE(controller->notice());
  // The next save writes the whole conversation, so both questions and both answers are stored and
  // the notice goes away.
  EXPECT_EQ(savedHistory(document_->id()).size(), 4u);
}

}  // namespace
}  // namespace sorvan::testing
