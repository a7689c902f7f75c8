/*
 * Runs the chat views against a scripted generator, from opening a book to asking, streaming,
 * stopping, continuing, clearing and moving through the answers with the keyboard. A test queues
 * replies and holds first, then adds a document and opens its chat, since the script must be in
 * place before a question is sent. The generator can be held at a chosen piece of a reply, which
 * freezes the view in one state while it is checked. View changes arrive through the event loop,
 * so most steps poll for a condition before they assert.
 */
#include "views/chat/chat_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "library/library_store.h"
#include "views/chat/activity_indicator.h"
#include "views/chat/chat_conversation_view.h"
#include "views/chat/sources_disclosure.h"
#include "views/chat/tests/view_test_support.h"
#include "views/library/copy_button.h"
#include "views/library/dialogs.h"
#include "views/library/library_style.h"
#include "views/library/document_detail_view.h"
#include "views/library/library_view.h"

namespace sorvan {
namespace {

using Page = ChatConversationView::Page;
using Role = ChatTurn::Role;
using testing::ScriptedReply;

// One chapter is enough here: the tests need a summary to exist, because a document without one
// cannot chat.
SummaryDocument sampleSummary() {
  SummaryDocument summary;
  summary.synopsis = "A lighthouse keeper and a storm.";
  summary.chapterSummaries = {{"The Keeper", "He tends the lamp.", {"Duty"}, std::nullopt}};
  summary.modelTierID = "gemma4-e4b";
  summary.promptVersion = 1;
  return summary;
}

// Two one-sentence chapters are short enough for the whole book to serve as grounding, so answers
// about it come without sources. Tests that need sources put them in the stored history.
ImportedDocument shortBook() {
  ImportedDocument book;
  book.title = "The Lamp";
  book.sourceFormat = DocumentFormat::epub;
  book.chapters = {{"The Keeper", std::nullopt, {"The keeper climbs the tower each night."}},
                   {"The Storm", std::nullopt, {"A storm comes from the west and the lamp holds."}}};
  return book;
}

// A long answer (over 90 % of the 900-token budget of a 4,096-token model) that stops mid-sentence.
std::string cutOffAnswer() { return std::string(3300, 'a') + " and then the"; }

// Builds a reply that streams in the given parts and whose full text is their concatenation: "The
// keeper" and " climbs the tower." give "The keeper climbs the tower." Nothing is put between
// parts, so they carry their own spaces. The text must be joined before parts is moved from.
ScriptedReply pieces(std::vector<std::string> parts) {
  ScriptedReply reply;
  for (const auto& part : parts) reply.text += part;
  reply.pieces = std::move(parts);
  return reply;
}

// Each test gets its own app state, folder and library. Controllers live in the app state and not
// in the views, so an answer can outlast the view that asked for it.
class ChatViewTest : public ::testing::Test {
 protected:
  ChatViewTest() {
    library_ = std::make_unique<LibraryStore>(app_.folder.path() / "Library.sqlite");
    // With autosave off, addDocument has to save explicitly.
    library_->setAutosaveEnabled(false);
    selectTier("gemma4-e4b");
  }
  ~ChatViewTest() override {
    // Let answers still running end before the state goes.
    testing::processEventsUntil([&] {
      // Every cached controller is checked, as a test may have opened several books.
      for (const auto& [id, controller] : app_.state->chatControllers()) {
        if (controller->generationTask()) return false;
      }
      return true;
    });
  }

  // The lookup result is dereferenced directly, so id must name a tier in the catalog. A test may
  // call this again after opening a chat to change the model for the next question.
  void selectTier(const char* id) {
    ModelStore store = app_.state->store();
    store.setSelectedTier(*ModelCatalog::tier(id));
  }

  // Stores a document as if it had been imported already: the extracted text is set directly and
  // no EPUB is written. Every document gets the same path, so tests with several books tell them
  // apart by object or id.
  std::shared_ptr<LibraryDocument> addDocument(bool summarised, std::vector<ChatTurn> history = {}) {
    auto document = std::make_shared<LibraryDocument>(app_.folder.path() / "book.epub", DocumentFormat::epub);
    if (summarised) document->setSummary(sampleSummary());
    document->setExtractedDocument(shortBook());
    // The history goes in before the save, so the stored record has it when a controller is made
    // for the document.
    document->setChatHistory(history);
    library_->insert(document);
    EXPECT_TRUE(library_->save());
    return document;
  }

  // A shown chat view whose controller has finished preparing.
  std::unique_ptr<ChatView> openChat(const std::shared_ptr<LibraryDocument>& document) {
    auto view = std::make_unique<ChatView>(app_.state.get(), library_.get(), document);
    // A fixed size gives the tests that measure wrapping, scrolling and bubble widths a real
    // layout to work on.
    view->resize(800, 600);
    view->show();
    // The conversation is null while the view is still opening, hence the first check. Any page
    // but preparing ends the wait, failed included, so tests of a failure can use this helper too.
    EXPECT_TRUE(testing::processEventsUntil([&] {
      return view->conversation() && view->conversation()->page() != Page::preparing;
    }));
    return view;
  }

  // A controller has a generation task just while an answer is under way. With none started this
  // returns true at once, so the question must be sent before the call.
  static bool waitForAnswerEnd(ChatController& controller) {
    return testing::processEventsUntil([&] { return controller.generationTask() == nullptr; });
  }

  // Declared before the library, so it is destroyed after it; the library's file lies in this
  // object's folder.
  testing::TestAppState app_;
  std::unique_ptr<LibraryStore> library_;
};

TEST_F(ChatViewTest, OpensThenPreparesThenShowsTheEmptyConversation) {
  auto document = addDocument(true);
  ChatView view(app_.state.get(), library_.get(), document);
  EXPECT_TRUE(view.isOpening());
  view.show();
  // Showing the view does not build the conversation by itself; that takes a turn of the event
  // loop.
  EXPECT_TRUE(view.isOpening());
  ASSERT_TRUE(testing::processEventsUntil([&] { return !view.isOpening(); }));
  ChatConversationView* conversation = view.conversation();
  EXPECT_EQ(view.controller(), app_.state->chatControllers().at(document->id()));
  // The conversation exists before its controller has finished preparing, so ready is a second
  // wait after opening.
  ASSERT_TRUE(testing::processEventsUntil([&] { return conversation->page() == Page::ready; }));

  EXPECT_TRUE(conversation->emptyCard()->isVisible());
  EXPECT_FALSE(conversation->clearButton()->isVisible());
  EXPECT_TRUE(conversation->sendButton()->isVisible());
  // Send is visible but off, because the field is still empty.
  EXPECT_FALSE(conversation->sendButton()->isEnabled());
  EXPECT_FALSE(conversation->stopButton()->isVisible());
  EXPECT_FALSE(conversation->cutOffBanner()->isVisible());
  EXPECT_EQ(conversation->activityIndicator(), nullptr);
  EXPECT_EQ(conversation->inputField()->placeholderText(), QString::fromUtf8("Ask about this book\u2026"));
  // Spaces count as no input, so Send stays off until there is a word to send.
  conversation->setInput("   ");
  EXPECT_FALSE(conversation->sendButton()->isEnabled());
  conversation->setInput("Who keeps the lamp?");
  EXPECT_TRUE(conversation->sendButton()->isEnabled());
}

// Preparation ends on the failed page here instead of the ready one, with a title and a message
// that tells the reader what to do first.
TEST_F(ChatViewTest, ADocumentWithoutSummaryCannotChat) {
  auto view = openChat(addDocument(false));
  EXPECT_EQ(view->conversation()->page(), Page::failed);
  EXPECT_EQ(view->conversation()->failureMessage(), "Summarize the document before chatting with it.");
  EXPECT_EQ(view->conversation()->findChild<QLabel*>("failedTitle")->text(), "Can't Chat");
}

TEST_F(ChatViewTest, SwitchingDocumentsReplacesTheController) {
  auto first = addDocument(true);
  // Without a summary the second book can only fail, so the failed page at the end shows that the
  // conversation was replaced along with the controller.
  auto second = addDocument(false);
  auto view = openChat(first);
  // Holding the first controller keeps its address from being reused, so the inequality below
  // really means another controller.
  const auto firstController = view->controller();
  view->setDocument(second);
  ASSERT_TRUE(testing::processEventsUntil([&] { return view->controller() != firstController; }));
  EXPECT_EQ(view->controller()->document(), second);
  ASSERT_TRUE(testing::processEventsUntil([&] { return view->conversation()->page() == Page::failed; }));
}

TEST_F(ChatViewTest, AskingShowsActivityThenStreamingThenTheAnswer) {
  app_.generator->enqueueReply(pieces({"The keeper", " climbs the tower."}));
  // The first number is the generator call, counted from 1, and the second is how many pieces are
  // delivered before the hold. With 0 the answer is under way but no text has come, which is when
  // the activity indicator shows.
  app_.generator->holdAtCall(1, 0);
  auto view = openChat(addDocument(true));
  ChatConversationView* conversation = view->conversation();
  ChatController& controller = *view->controller();

  conversation->setInput("Who keeps the lamp?");
  QTest::keyClick(conversation->inputField(), Qt::Key_Return);
  EXPECT_EQ(conversation->input(), "");
  // The checks from here to the hold follow the key press without a wait: the question's row, the
  // indicator and the swap of Send for Stop must be there as soon as Return is handled.
  ASSERT_EQ(conversation->rows().size(), 1);
  EXPECT_NE(conversation->rows()[0]->findChild<QWidget*>("questionBubble"), nullptr);
  // The scroll target is a turn's id. It names the question now and the answer once that is
  // complete; between the two, streaming text has a target of its own.
  EXPECT_EQ(conversation->lastScrollTarget().toStdString(), controller.turns()[0].id.uuidString());
  ASSERT_NE(conversation->activityIndicator(), nullptr);
  EXPECT_FALSE(conversation->emptyCard()->isVisible());
  EXPECT_TRUE(conversation->stopButton()->isVisible());
  EXPECT_FALSE(conversation->sendButton()->isVisible());
  EXPECT_TRUE(conversation->clearButton()->isVisible());
  EXPECT_EQ(conversation->streamingBubble(), nullptr);
  ASSERT_TRUE(app_.generator->waitUntilHeld());
  // The indicator's text changes as the answer moves through its stages, and that news comes
  // through the event loop, so it is polled even though the generator is already held.
  ASSERT_TRUE(testing::processEventsUntil([&] { return conversation->activityIndicator() != nullptr &&
                                                        conversation->activityIndicator()->text() ==
                                                            QString::fromUtf8("Reading the book\u2026"); }));

  // Return while an answer is under way keeps the typed text.
  conversation->setInput("And the storm?");
  QTest::keyClick(conversation->inputField(), Qt::Key_Return);
  EXPECT_EQ(conversation->input(), "And the storm?");

  app_.generator->release();
  ASSERT_TRUE(waitForAnswerEnd(controller));
  EXPECT_EQ(conversation->activityIndicator(), nullptr);
  EXPECT_EQ(conversation->streamingBubble(), nullptr);
  // One question and one answer: the Return pressed during the answer added no turn.
  ASSERT_EQ(conversation->rows().size(), 2);
  QWidget* answer = conversation->rows()[1];
  EXPECT_NE(answer->findChild<QWidget*>("answerBubble"), nullptr);
  ASSERT_NE(answer->findChild<CopyButton*>(), nullptr);
  EXPECT_EQ(answer->findChild<CopyButton*>()->copyText(), "The keeper climbs the tower.");
  // The whole book was the grounding: no sources.
  EXPECT_EQ(answer->findChild<SourcesDisclosure*>(), nullptr);
  EXPECT_EQ(conversation->lastScrollTarget().toStdString(), controller.turns()[1].id.uuidString());
  EXPECT_TRUE(conversation->sendButton()->isVisible());
  EXPECT_FALSE(conversation->stopButton()->isVisible());
}

TEST_F(ChatViewTest, StreamingTextShowsInItsBubbleAndStopKeepsIt) {
  app_.generator->enqueueReply(pieces({"The keeper", " climbs", " the tower."}));
  // Held after the first of three pieces, so the bubble has exactly "The keeper" in it.
  app_.generator->holdAtCall(1, 1);
  auto view = openChat(addDocument(true));
  ChatConversationView* conversation = view->conversation();
  ChatController& controller = *view->controller();
  conversation->setInput("Who keeps the lamp?");
  conversation->sendButton()->click();
  ASSERT_TRUE(app_.generator->waitUntilHeld());
  ASSERT_TRUE(testing::processEventsUntil([&] { return conversation->streamingBubble() != nullptr; }));
  EXPECT_EQ(conversation->streamingBubble()->text(), "The keeper");
  // The first text replaces the indicator; the two are not shown together.
  EXPECT_EQ(conversation->activityIndicator(), nullptr);
  EXPECT_EQ(conversation->lastScrollTarget(), "streaming");
  EXPECT_TRUE(conversation->stopButton()->isVisible());

  conversation->stopButton()->click();
  // Nothing releases the generator in this test, so Stop has to end the answer while the reply is
  // still held.
  ASSERT_TRUE(waitForAnswerEnd(controller));
  ASSERT_EQ(controller.turns().size(), 2u);
  EXPECT_EQ(controller.turns()[1].text, "The keeper \u2026");
  EXPECT_EQ(conversation->rows().size(), 2);
  EXPECT_EQ(conversation->streamingBubble(), nullptr);
}

TEST_F(ChatViewTest, TheStreamingBubbleIsAsTallAsItsText) {
  // A first piece with many words and one unbroken run wider than the bubble.
  std::string first = "The keeper";
  // Each round adds 18 characters, so 730 characters of ordinary words come before the run of 300
  // letters. The words test wrapping at spaces, the run wrapping where there is none.
  for (int i = 0; i < 40; ++i) first += " climbs the stairs";
  first += " " + std::string(300, 'g');
  app_.generator->enqueueReply(pieces({first, " climbs", " the tower."}));
  app_.generator->holdAtCall(1, 1);
  auto view = openChat(addDocument(true));
  ChatConversationView* conversation = view->conversation();
  conversation->setInput("Who keeps the lamp?");
  conversation->sendButton()->click();
  ASSERT_TRUE(app_.generator->waitUntilHeld());
  ASSERT_TRUE(testing::processEventsUntil([&] { return conversation->streamingBubble() != nullptr; }));
  QLabel* text = conversation->streamingBubble();
  QWidget* bubble = text->parentWidget();
  // Both height limits come from this value: the label may be 4 px taller, the bubble 24 px, which
  // is 20 px of padding and the same 4 px of slack. For 300 px of text that allows 304 and 324 px.
  const int needed = text->heightForWidth(text->width());
  ASSERT_GT(needed, 0);
  // The bubble's padding is 10 px above and below the text.
  EXPECT_TRUE(testing::processEventsUntil([&] { return bubble->height() <= needed + 24; }))
      << "bubble " << bubble->height() << " px for " << needed << " px of text";
  EXPECT_LE(text->height(), needed + 4);
  EXPECT_LE(bubble->width(), view->width()) << "the unbroken run wraps inside the bubble";
  // The reply is still held, so it has to be stopped for the answer to end.
  conversation->stopButton()->click();
  ASSERT_TRUE(waitForAnswerEnd(*view->controller()));
}

// When the answer ends, its bubble keeps the streaming bubble's width (the
// text does not reflow) and the transcript keeps the reader's place: at the
// end when they followed the stream, where they were when they scrolled up.
TEST_F(ChatViewTest, AnEndingAnswerKeepsItsWidthAndTheReadersPlace) {
  std::string paragraph = "The keeper climbs the stairs of the tower every night and lights the lamp.";
  std::string first;
  // Thirty paragraphs are far taller than the 600 px view, so the transcript has a range to scroll
  // in.
  for (int i = 0; i < 30; ++i) first += paragraph + "\n\n";
  // The generator counts its calls across both rounds, so the first round holds call 1 and the
  // second call 2.
  int call = 0;
  for (const bool followed : {true, false}) {
    SCOPED_TRACE(followed ? "followed the stream" : "scrolled up");
    app_.generator->enqueueReply(pieces({first, "The end."}));
    app_.generator->holdAtCall(++call, 1);
    auto view = openChat(addDocument(true));
    ChatConversationView* conversation = view->conversation();
    conversation->setInput("What does the keeper do?");
    conversation->sendButton()->click();
    ASSERT_TRUE(app_.generator->waitUntilHeld());
    ASSERT_TRUE(testing::processEventsUntil([&] { return conversation->streamingBubble() != nullptr; }));
    QScrollArea* transcript = conversation->transcript();
    QScrollBar* bar = transcript->verticalScrollBar();
    // The end of a widget is in view when its bottom is within the viewport.
    const auto endInView = [&](QWidget* widget) {
      // The widget's lower edge is mapped into the viewport, where 0 is the top. One pixel of
      // tolerance is allowed at the bottom: in a viewport 500 px high an edge at 501 counts as in
      // view, one at 502 does not.
      const int bottom = widget->mapTo(transcript->viewport(), QPoint(0, widget->height())).y();
      return bottom > 0 && bottom <= transcript->viewport()->height() + 1;
    };
    QWidget* streaming = conversation->streamingBubble()->parentWidget();
    // The width may be read only after the text has been laid out and the view has followed it to
    // its end; before that it could be a passing value.
    ASSERT_TRUE(testing::processEventsUntil([&] { return bar->maximum() > 0 && endInView(streaming); }));
    const int streamingWidth = streaming->width();
    // A third of the way down is clearly away from the end, so the view must take the reader as
    // having scrolled up.
    if (!followed) bar->setValue(bar->maximum() / 3);
    // Read back after the move, so it is the position the bar really took.
    const int before = bar->value();

    app_.generator->release();
    ASSERT_TRUE(waitForAnswerEnd(*view->controller()));
    ASSERT_EQ(conversation->rows().size(), 2);
    QWidget* answer = conversation->rows()[1]->findChild<QWidget*>("answerBubble");
    ASSERT_NE(answer, nullptr);
    // A late layout pass or scroll could still move things after the answer ends. Since the test
    // is that nothing changes, there is no condition to poll for, so it waits a fixed time.
    QTest::qWait(100);
    EXPECT_EQ(answer->width(), streamingWidth);
    if (followed) {
      EXPECT_TRUE(endInView(answer)) << "the end of the answer is no longer in view";
    } else {
      EXPECT_EQ(bar->value(), before);
    }
  }
}

TEST_F(ChatViewTest, RunsOfBlankLinesInAStreamingReplyShowAsOneParagraphBreak) {
  // As a model may stream them: line breaks before the answer, dozens between
  // two lines, blank lines holding spaces, and more at the end so far.
  const std::string many(40, '\n');
  app_.generator->enqueueReply(
      pieces({"\n\n \n", "The keeper", many, "climbs", "\n \n\t\n", "the tower.\nEvery night.", many, "end"}));
  // Seven of the eight pieces are delivered: the last run of line breaks has come, but the "end"
  // after it has not. Those breaks are therefore at the end of the text and must not show.
  app_.generator->holdAtCall(1, 7);
  auto view = openChat(addDocument(true));
  ChatConversationView* conversation = view->conversation();
  conversation->setInput("Who keeps the lamp?");
  conversation->sendButton()->click();
  ASSERT_TRUE(app_.generator->waitUntilHeld());
  // The bubble may appear with the first words alone, so the wait is for text from the sixth
  // piece.
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return conversation->streamingBubble() != nullptr && conversation->streamingBubble()->text().contains("Every");
  }));
  QLabel* text = conversation->streamingBubble();
  // Breaks before the first and after the last word are dropped, and each run between words
  // becomes one blank line. The single break after "the tower." is no run and stays as it is.
  EXPECT_EQ(text->text(), "The keeper\n\nclimbs\n\nthe tower.\nEvery night.");
  // Six lines: the bubble (10 px padding above and below) is no taller.
  const int sixLines = 6 * text->fontMetrics().lineSpacing() + 4;
  EXPECT_TRUE(testing::processEventsUntil([&] { return text->parentWidget()->height() <= sixLines + 20; }))
      << "bubble " << text->parentWidget()->height() << " px for " << sixLines << " px of text";
  conversation->stopButton()->click();
  ASSERT_TRUE(waitForAnswerEnd(*view->controller()));
}

TEST_F(ChatViewTest, ACutOffAnswerOffersToContinueExceptWhileStreaming) {
  selectTier("gemma4-e2b");
  app_.generator->enqueueReply(ScriptedReply::answer(cutOffAnswer()));
  auto view = openChat(addDocument(true));
  ChatConversationView* conversation = view->conversation();
  ChatController& controller = *view->controller();
  // A 16k model allows 2,048 answer tokens: use the 4k built-in budget instead.
  selectTier("apple-intelligence");
  conversation->setInput("Tell me everything.");
  conversation->sendInput();
  ASSERT_TRUE(waitForAnswerEnd(controller));
  // Checked on the controller first, so that a failure tells a wrong cut-off decision from a
  // banner that did not appear.
  ASSERT_TRUE(controller.lastAnswerWasCutOff());
  EXPECT_TRUE(conversation->cutOffBanner()->isVisible());

  app_.generator->enqueueReply(pieces({"and", " it ends."}));
  // Holding the second call before its first piece keeps the continuation running while the banner
  // is checked.
  app_.generator->holdAtCall(2, 0);
  conversation->continueButton()->click();
  EXPECT_FALSE(conversation->cutOffBanner()->isVisible());
  ASSERT_TRUE(app_.generator->waitUntilHeld());
  app_.generator->release();
  ASSERT_TRUE(waitForAnswerEnd(controller));
  EXPECT_FALSE(conversation->cutOffBanner()->isVisible());
  // The continuation joins the same turn, with a space put in at the seam: "and then the" and "and
  // it ends." make "and then the and it ends." That is why there are still two rows and not three
  // or four.
  EXPECT_EQ(controller.turns().back().text, cutOffAnswer() + " and it ends.");
  ASSERT_EQ(conversation->rows().size(), 2);
  // Skipping the 3,300 filler letters leaves just the seam to compare, and shows that the Copy
  // button has the joined text and not the first part.
  EXPECT_EQ(conversation->rows()[1]->findChild<CopyButton*>()->copyText().substr(3300), " and then the and it ends.");
}

// An error from the generator does not leave the question without a reply. It ends the answer with
// a turn of its own, made of a fixed opening and the error's message, which can be copied like
// other answers.
TEST_F(ChatViewTest, AFailedAnswerIsShownAsAnAnswer) {
  app_.generator->failAtCall(1, UserFacingError("The model could not be loaded."));
  auto view = openChat(addDocument(true));
  view->conversation()->setInput("Who keeps the lamp?");
  view->conversation()->sendInput();
  ASSERT_TRUE(waitForAnswerEnd(*view->controller()));
  ASSERT_EQ(view->conversation()->rows().size(), 2);
  EXPECT_EQ(view->conversation()->rows()[1]->findChild<CopyButton*>()->copyText(),
            "Something went wrong: The model could not be loaded.");
}

TEST_F(ChatViewTest, LineBreaksAloneAreNotBlankButSendNothing) {
  auto view = openChat(addDocument(true));
  ChatConversationView* conversation = view->conversation();
  conversation->setInput("\n\n");
  // Send is on for line breaks although it is off for spaces, so the send itself must find that
  // there is nothing to ask. It then clears the field and adds no turn.
  EXPECT_TRUE(conversation->sendButton()->isEnabled());
  conversation->sendButton()->click();
  EXPECT_EQ(conversation->input(), "");
  EXPECT_TRUE(view->controller()->turns().empty());
  // Return in a field of spaces also empties it.
  conversation->setInput("   ");
  QTest::keyClick(conversation->inputField(), Qt::Key_Return);
  EXPECT_EQ(conversation->input(), "");
  // Covers both attempts: neither the line breaks nor the spaces reached the generator.
  EXPECT_EQ(app_.generator->completionCount(), 0);
}

TEST_F(ChatViewTest, StoredConversationWithSourcesAndClearing) {
  // Three passages from two chapters, with one chapter on both sides of the other, so repeated
  // titles are not next to each other.
  const std::vector<Passage> sources{{std::string("The Keeper"), "The keeper climbs the tower each night."},
                                     {std::string("The Storm"), "A storm comes from the west."},
                                     {std::string("The Keeper"), "He lights the lamp."}};
  auto document = addDocument(true, {ChatTurn::make(Role::user, "Who keeps the lamp?"),
                                     ChatTurn::make(Role::assistant, "The keeper does.", sources)});
  auto view = openChat(document);
  ChatConversationView* conversation = view->conversation();
  ASSERT_EQ(conversation->rows().size(), 2);
  // Opening a conversation does not scroll.
  EXPECT_EQ(conversation->lastScrollTarget(), "");
  EXPECT_FALSE(conversation->emptyCard()->isVisible());
  EXPECT_TRUE(conversation->clearButton()->isVisible());
  EXPECT_EQ(conversation->clearButton()->toolTip(), "Clear conversation");
  auto* disclosure = conversation->rows()[1]->findChild<SourcesDisclosure*>();
  ASSERT_NE(disclosure, nullptr);
  EXPECT_FALSE(disclosure->isExpanded());
  // Each chapter is named once, in the order of its first passage: Keeper, Storm, Keeper gives
  // "The Keeper, The Storm".
  EXPECT_EQ(disclosure->button()->property("label").toString(), "The Keeper, The Storm");
  // Sources and a Copy button belong to answers; the row of a question has neither.
  EXPECT_EQ(conversation->rows()[0]->findChild<SourcesDisclosure*>(), nullptr);
  EXPECT_EQ(conversation->rows()[0]->findChild<CopyButton*>(), nullptr);

  // Cancel keeps everything.
  QString title, message;
  // The runner takes the place of showing the dialog modally: it gets the finished message box and
  // returns the button to treat as clicked. The texts are copied out because the box is checked
  // after the click has returned.
  conversation->setConfirmationRunner([&](QMessageBox& box) -> QAbstractButton* {
    EXPECT_TRUE(conversation->isConfirmingClear());
    title = box.text();
    message = box.informativeText();
    // The texts get room enough for the sentence under the question to take
    // two lines at most.
    box.show();
    // The labels have their final widths only once the box is on screen.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
    // These are the object names Qt itself gives to the two labels of a message box.
    auto* question = box.findChild<QLabel*>("qt_msgbox_label");
    auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel");
    EXPECT_TRUE(question && informative);
    if (question && informative) {
      EXPECT_GE(question->width(), libraryui::kMessageBoxTextColumns * box.fontMetrics().averageCharWidth());
      // At the greatest possible width the text takes a single line, so that height plus one line
      // spacing is the limit for two lines. With lines of 16 px the label may need 32 px.
      EXPECT_LE(informative->heightForWidth(informative->width()),
                informative->heightForWidth(QWIDGETSIZE_MAX) + informative->fontMetrics().lineSpacing());
    }
    box.hide();
    for (QAbstractButton* button : box.buttons()) {
      if (button->text() == "Cancel") return button;
    }
    return nullptr;
  });
  // The click returns after the runner has, so the results can be checked straight away.
  conversation->clearButton()->click();
  EXPECT_EQ(title, "Clear this conversation?");
  EXPECT_EQ(message, "The summary and the book itself are unaffected.");
  EXPECT_FALSE(conversation->isConfirmingClear());
  EXPECT_EQ(view->controller()->turns().size(), 2u);

  conversation->setConfirmationRunner([](QMessageBox& box) -> QAbstractButton* {
    for (QAbstractButton* button : box.buttons()) {
      if (button->text() == "Clear") return button;
    }
    return nullptr;
  });
  conversation->clearButton()->click();
  // Clearing must reach the controller, the document and the rows alike; turns left in the
  // document would come back the next time the chat is opened.
  EXPECT_TRUE(view->controller()->turns().empty());
  EXPECT_TRUE(document->chatHistory().empty());
  EXPECT_TRUE(conversation->rows().empty());
  EXPECT_TRUE(conversation->emptyCard()->isVisible());
  EXPECT_FALSE(conversation->clearButton()->isVisible());
}

// Unfolded sources show each passage in whole lines, at most a few, the
// last one ending in an ellipsis when the passage goes on.
TEST_F(ChatViewTest, UnfoldedSourcesShowWholeLinesEndingInAnEllipsis) {
  std::string longPassage;
  // Each sentence has 59 characters with its space, so the passage has about 3,540, far more than
  // four lines can hold.
  for (int i = 0; i < 60; ++i) longPassage += "The keeper climbs the tower each night and trims the wick. ";
  // One passage is too long, one fits on its own, and one has no chapter title and begins with
  // short paragraphs.
  const std::vector<Passage> sources{{std::string("The Keeper"), longPassage},
                                     {std::string("The Storm"), "A storm comes from the west."},
                                     {std::nullopt, "First paragraph.\nSecond paragraph.\n\n" + longPassage}};
  auto document = addDocument(true, {ChatTurn::make(Role::user, "Who keeps the lamp?"),
                                     ChatTurn::make(Role::assistant, "The keeper does.", sources)});
  auto view = openChat(document);
  auto* disclosure = view->conversation()->rows()[1]->findChild<SourcesDisclosure*>();
  ASSERT_NE(disclosure, nullptr);
  disclosure->button()->click();
  ASSERT_NE(disclosure->passageList(), nullptr);
  // The unfolded list is laid out on the next turns of the event loop.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const auto texts = disclosure->passageList()->findChildren<libraryui::ClampedLabel*>("passageText");
  ASSERT_EQ(texts.size(), 3);
  // The list takes the column's width, as the answer above it.
  EXPECT_GE(disclosure->passageList()->width(), view->conversation()->rows()[1]->width() * 3 / 4);
  for (const libraryui::ClampedLabel* text : texts) {
    SCOPED_TRACE(text->fullText().left(40).toStdString());
    // The lines are worked out for the width inside the label's margins, the same width the text
    // is drawn in.
    const QStringList lines = text->shownLines(text->contentsRect().width());
    ASSERT_FALSE(lines.isEmpty());
    // As tall as the lines it shows: none cut, none half-visible.
    EXPECT_EQ(text->contentsRect().height(), static_cast<int>(lines.size()) * text->fontMetrics().lineSpacing());
    EXPECT_TRUE(text->isVisible());
    // The short passage has 28 characters and the other two have over 3,500, so 200 separates them
    // with plenty of room on both sides.
    const bool longer = text->fullText().size() > 200;
    // What it shows is selectable, as a passage always was.
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(text->text(), lines.join(QLatin1Char('\n')));
    // Checked in both directions: a passage that goes on must end in an ellipsis, and one shown in
    // full must not.
    EXPECT_EQ(lines.back().endsWith(QChar(0x2026)), longer) << lines.back().toStdString();
    EXPECT_LE(lines.size(), 4);
  }
  // Paragraph breaks of a passage start new lines.
  EXPECT_EQ(texts[2]->shownLines(texts[2]->contentsRect().width()).mid(0, 2),
            (QStringList{"First paragraph.", "Second paragraph."}));
}

TEST_F(ChatViewTest, UnreadableStoredTurnsAreSkippedAndTheChatSaysSo) {
  auto document = addDocument(true, {ChatTurn::make(Role::user, "Who keeps the lamp?")});
  std::string stored = *document->chatJSON();
  // Position 1 is just after the opening bracket of the stored array. The inserted entry ends in a
  // comma, so the array must already have a turn to follow it. Its role is neither user nor
  // assistant, which makes this one turn unreadable while the JSON stays valid.
  stored.insert(1, R"({"id":"5B0A5C6E-3D8A-4E57-9E55-2C6A3B1D7F00","role":"system","text":"x","sources":[]},)");
  document->setChatJSON(stored);
  ASSERT_TRUE(library_->save());
  auto view = openChat(document);
  ChatConversationView* conversation = view->conversation();
  ASSERT_EQ(conversation->page(), Page::ready);
  // The readable turn survives; one bad entry does not cost the reader the whole conversation.
  EXPECT_EQ(conversation->rows().size(), 1);
  ASSERT_NE(conversation->noticeLabel(), nullptr);
  EXPECT_EQ(conversation->noticeLabel()->text(), ChatController::kUnreadableTurnsNotice);
}

// The first view is destroyed at the end of its block, but its controller stays cached in the app
// state. The second view finds it prepared, so the page is ready as soon as the view has opened,
// without a wait for preparation.
TEST_F(ChatViewTest, ACachedReadyControllerShowsItsConversationAtOnce) {
  auto document = addDocument(true, {ChatTurn::make(Role::user, "Hello?")});
  { auto first = openChat(document); }
  ChatView again(app_.state.get(), library_.get(), document);
  again.show();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !again.isOpening(); }));
  EXPECT_EQ(again.conversation()->page(), Page::ready);
  EXPECT_EQ(again.conversation()->rows().size(), 1);
}

TEST_F(ChatViewTest, PreparingPageUntilTheControllerIsReady) {
  auto document = addDocument(true);
  // The controller is taken from the app state without a ChatView, so nothing has prepared it yet
  // and the preparing page can be observed for as long as needed.
  auto controller = app_.state->chatController(document, library_.get());
  ChatConversationView conversation(controller);
  EXPECT_EQ(conversation.page(), Page::preparing);
  EXPECT_EQ(conversation.findChild<QLabel*>("preparingText")->text(),
            QString::fromUtf8("Reading the book for reference\u2026"));
  // The conversation view was made before this call, so it has to notice the change by itself.
  controller->prepare();
  ASSERT_TRUE(testing::processEventsUntil([&] { return conversation.page() == Page::ready; }));
}

TEST_F(ChatViewTest, TheFirstOfFourBooksGetsAFreshControllerFromItsStoredHistory) {
  auto first = addDocument(true, {ChatTurn::make(Role::user, "Stored question?")});
  std::shared_ptr<ChatController> firstController;
  {
    auto view = openChat(first);
    firstController = view->controller();
    // Only in memory: the record keeps its stored history.
    firstController->setTurns({});
  }
  // Each view is a temporary that is gone by the end of its statement. Opening the three further
  // books pushes the first one's controller out of the cache.
  for (int i = 0; i < 3; ++i) openChat(addDocument(true));
  EXPECT_EQ(app_.state->chatControllers().count(first->id()), 0u);
  auto again = openChat(first);
  // The old controller is still held here, so a new one cannot have the same address by chance.
  EXPECT_NE(again->controller(), firstController);
  ASSERT_EQ(again->conversation()->rows().size(), 1);
  EXPECT_EQ(again->controller()->turns()[0].text, "Stored question?");
}

// Tab goes from the question field through the answers' controls (each
// answer's Copy button and its sources) and back, in the transcript's order;
// Shift-Tab goes back the same way.
TEST_F(ChatViewTest, TabReachesEachAnswersCopyButtonInTranscriptOrder) {
  const std::vector<Passage> sources{{std::string("The Keeper"), "The keeper climbs the tower each night."}};
  auto document = addDocument(true, {ChatTurn::make(Role::user, "Who keeps the lamp?"),
                                     ChatTurn::make(Role::assistant, "The keeper does.", sources),
                                     ChatTurn::make(Role::user, "And the storm?"),
                                     ChatTurn::make(Role::assistant, "It comes from the west.")});
  auto view = openChat(document);
  view->activateWindow();
  // Key presses go to the focused widget, and there is one only while the window is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  ChatConversationView* conversation = view->conversation();
  ASSERT_EQ(conversation->rows().size(), 4);
  auto* firstCopy = conversation->rows()[1]->findChild<CopyButton*>();
  auto* sourcesButton = conversation->rows()[1]->findChild<SourcesDisclosure*>()->button();
  auto* secondCopy = conversation->rows()[3]->findChild<CopyButton*>();
  ASSERT_TRUE(firstCopy && sourcesButton && secondCopy);
  // The field takes the focus by itself when the chat opens; both walks start from it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return conversation->inputField()->hasFocus(); }, 2000));

  // Presses Tab and notes where the focus lands, until it is back in the field or 12 presses are
  // used up. The check comes after the press, so starting in the field does not end the walk at
  // once.
  const auto walk = [&](Qt::KeyboardModifiers modifiers) {
    std::vector<QWidget*> reached;
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
      reached.push_back(QApplication::focusWidget());
      if (reached.back() == conversation->inputField()) break;
    }
    return reached;
  };
  const std::vector<QWidget*> forward = walk(Qt::NoModifier);
  // Gives the place of a widget in the walk, or the size of the walk if it was not reached.
  const auto at = [](const std::vector<QWidget*>& order, QWidget* widget) {
    return std::find(order.begin(), order.end(), widget) - order.begin();
  };
  ASSERT_EQ(forward.back(), conversation->inputField());
  // An unreached widget has an index equal to the size. The first and last checks bound the order
  // on both sides, so together the four prove that all three controls were reached.
  ASSERT_LT(at(forward, firstCopy), static_cast<long>(forward.size()));
  EXPECT_LT(at(forward, firstCopy), at(forward, sourcesButton));
  EXPECT_LT(at(forward, sourcesButton), at(forward, secondCopy));
  EXPECT_LT(at(forward, secondCopy), static_cast<long>(forward.size()));
  // The focused Copy button copies with Space, as any button.
  while (QApplication::focusWidget() != firstCopy) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  // Other text is put on the clipboard first, so the match below must come from the key press.
  QGuiApplication::clipboard()->setText("something else");
  QTest::keyClick(firstCopy, Qt::Key_Space);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "The keeper does.");
  // Back to the field, so the backward walk starts where the forward one did.
  while (QApplication::focusWidget() != conversation->inputField()) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  const std::vector<QWidget*> backward = walk(Qt::ShiftModifier);
  ASSERT_EQ(backward.back(), conversation->inputField());
  EXPECT_LT(at(backward, secondCopy), at(backward, sourcesButton));
  EXPECT_LT(at(backward, sourcesButton), at(backward, firstCopy));
}

// In the library window, an answer that has just come is reached with Tab
// from the question field too.
TEST_F(ChatViewTest, TabReachesANewAnswersCopyButtonInTheLibraryWindow) {
  app_.generator->enqueueReply(pieces({"The keeper", " climbs the tower."}));
  auto document = addDocument(true);
  document->setStatus(LibraryDocument::Status::complete);
  LibraryView::Hooks hooks;
  // Lets the library window build a chat on this fixture's app state and library. The view gets
  // the window's widget as its parent, which then owns it.
  hooks.askContent = [this](const std::shared_ptr<LibraryDocument>& d, QWidget* parent) {
    return new ChatView(app_.state.get(), library_.get(), d, nullptr, parent);
  };
  LibraryView window(app_.state.get(), library_.get(), hooks);
  window.resize(1000, 700);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.setSelection(document);
  ASSERT_NE(window.detailView(), nullptr);
  window.detailView()->setMode(DocumentDetailView::Mode::ask);
  ChatConversationView* conversation = nullptr;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    // Looked up afresh on every turn, because the chat view creates its conversation only after it
    // has opened.
    conversation = window.findChild<ChatConversationView*>();
    return conversation && conversation->page() == Page::ready;
  }));
  conversation->setInput("Who keeps the lamp?");
  QTest::keyClick(conversation->inputField(), Qt::Key_Return);
  ASSERT_TRUE(waitForAnswerEnd(*conversation->controller()));
  ASSERT_EQ(conversation->rows().size(), 2);
  auto* copy = conversation->rows()[1]->findChild<CopyButton*>();
  ASSERT_NE(copy, nullptr);
  // A row added to a shown transcript is shown by a queued call, which a
  // busy machine may not have run yet; a key press always comes after it.
  ASSERT_TRUE(testing::processEventsUntil([&] { return copy->isVisible(); }));
  // Puts the starting point in the question field, whatever had the focus after the answer came.
  conversation->inputField()->setFocus(Qt::TabFocusReason);
  QStringList path;
  bool reached = false;
  // The window has controls of its own besides the chat's, so more presses are allowed than in the
  // test of the chat alone. The limit ends the loop if the button is never reached.
  for (int i = 0; i < 40 && !reached; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    // Notes the class and object name of each stop, so a failure prints the way the focus took.
    path << (now ? QString(now->metaObject()->className()) + ":" + now->objectName() : "none");
    reached = now == copy;
  }
  EXPECT_TRUE(reached) << path.join(" ").toStdString();
}

// The asterisks must come through unchanged: the action copies the turn's text as written, not as
// it is displayed.
TEST_F(ChatViewTest, ABubbleCopiesItsTurnText) {
  auto view = openChat(addDocument(true, {ChatTurn::make(Role::user, "What is *this*?")}));
  QAction* copy = view->conversation()->rows()[0]->findChild<QAction*>("copyTurn");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), "Copy");
  QGuiApplication::clipboard()->setText("something else");
  copy->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "What is *this*?");
}

}  // namespace
}  // namespace sorvan
