/*
 * Exercises the page that DocumentDetailView shows for one library record and how that page
 * follows the stored state. Each test puts a record into its TestLibrary, builds the view over it,
 * then changes the record or presses a button and checks which Page is current. Two factories
 * replace the Ask and summary content with labels reading kind:title, so one string tells both the
 * half and the document on screen. Tests that restart processing call waitForIdle, because the
 * page changes again when the run ends. Two parameterized suites cover the stored failure states
 * and the keys of the mode control.
 */
#include "views/library/document_detail_view.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "views/library/processing_view.h"
#include "views/library/summary_view.h"
#include "views/library/tests/view_test_support.h"
#include "views/library/unavailable_page.h"

namespace sorvan {
namespace {

using Page = DocumentDetailView::Page;
using Mode = DocumentDetailView::Mode;
using Status = LibraryDocument::Status;
using testing::makeSummary;

// The view gets raw pointers into lib, and its factories write to made. Pages are therefore locals
// of the test bodies, which go away before the fixture's members do.
class DocumentDetailViewTest : public ::testing::Test {
 protected:
  // Qt aborts when a widget is built without a QApplication, so this has to run before a test body
  // makes its page.
  void SetUp() override { testing::application(); }

  // A page whose "Ask" and summary content are plain labels naming the document.
  std::unique_ptr<DocumentDetailView> makePage(const std::shared_ptr<LibraryDocument>& document) {
    // Calling content with a kind gives the factory that the view later calls to build that half.
    // The kind is kept as a bare pointer, which is fine for string literals only.
    auto content = [this](const char* kind) {
      return [this, kind](const std::shared_ptr<LibraryDocument>& d, QWidget* parent) -> QWidget* {
        // Counts the builds of each kind. The map starts a missing kind at 0, so a half that was
        // not built yet reads as 0.
        ++made[kind];
        // The parent given by the view owns the label, so the tests don't delete it.
        return new QLabel(QString(kind) + ":" + QString::fromStdString(d->title()), parent);
      };
    };
    // The Ask factory comes before the summary factory. Swapped, shownText would report the wrong
    // kind for each mode.
    return std::make_unique<DocumentDetailView>(lib.appState.get(), lib.store.get(), document, content("ask"),
                                                content("summary"));
  }

  // Returns a null string when the current page is no plain label, such as the progress page, so a
  // comparison with "ask:Moby" fails instead of reading through a null pointer.
  static QString shownText(const DocumentDetailView& page) {
    auto* label = qobject_cast<QLabel*>(page.currentPage());
    return label ? label->text() : QString();
  }

  // Null when the current page is of another kind, so the page or the pointer has to be checked
  // before going through it.
  static UnavailablePage* unavailable(const DocumentDetailView& page) {
    return qobject_cast<UnavailablePage*>(page.currentPage());
  }

  testing::TestLibrary lib;
  std::map<std::string, int> made;
};

// The fields up to summaryJSON are written to the record, and those from page on are what the view
// must show for it. An empty optional means that nothing is stored.
struct FailureCase {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores
  // and must differ from the other cases.
  const char* name;
  // Kept as text rather than as a Status so that a case can store a value the enum doesn't have,
  // such as "archived".
  std::string statusRaw;
  bool requiresOCR;
  bool wasInterrupted;
  std::optional<std::string> errorMessage;
  std::optional<std::string> summaryJSON;
  Page page;
  QString title;
  QString description;
  QString button;
};

// Compared character for character with the page's description, so a new wording there needs the
// same change here.
const QString kScanText =
    "There's no text layer to read. Sorvan can recognize the text from the page images, which takes about a "
    "second per page and runs entirely on this computer.";

class DocumentDetailFailureTest : public DocumentDetailViewTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// The state is complete before the page is built, so this covers the first choice of a page. Later
// changes of a shown record are covered by the tests below.
TEST_P(DocumentDetailFailureTest, ShowsThePageForTheStoredState) {
  const auto& c = GetParam();
  auto document = lib.add("Book", DocumentFormat::pdf, Status::failed);
  // Replaces the failed status given to add just above with the case's own.
  document->setStatusRaw(c.statusRaw);
  document->setRequiresOCR(c.requiresOCR);
  document->setWasInterrupted(c.wasInterrupted);
  document->setErrorMessage(c.errorMessage);
  document->setSummaryJSON(c.summaryJSON);
  auto page = makePage(document);
  EXPECT_EQ(page->page(), c.page);
  // These pages have no summary to switch away from, so the Summary/Ask control must be absent
  // altogether.
  EXPECT_EQ(page->modePicker(), nullptr);
  auto* shown = unavailable(*page);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->title(), c.title);
  EXPECT_EQ(shown->description(), c.description);
  ASSERT_NE(shown->button(), nullptr);
  EXPECT_EQ(shown->button()->text(), c.button);
}

// The rows fix the order of precedence. ScanBeatsInterrupted sets both flags and a message and
// still gets the scan page. An unknown status such as "archived" counts as failed and shows its
// message with the markup left as text. A complete record whose summary is missing or can't be
// decoded ignores flags and message: the last row stores true, true and "x" and gets the sentence
// about the missing summary.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentDetailFailureTest,
    ::testing::Values(
        FailureCase{"ScanBeatsInterrupted", "failed", true, true, "x", {}, Page::scan, "This PDF Is a Scan",
                    kScanText, "Run Text Recognition"},
        FailureCase{"InterruptedDefault", "failed", false, true, {}, {}, Page::interrupted,
                    "Summarizing Was Interrupted",
                    "Sorvan quit while this was being summarized. Finished sections were saved.", "Resume"},
        FailureCase{"InterruptedStoredSentence", "failed", false, true, LibraryDocument::kInterruptedMessage, {},
                    Page::interrupted, "Summarizing Was Interrupted", LibraryDocument::kInterruptedMessage,
                    "Resume"},
        FailureCase{"FailedWithoutMessage", "failed", false, false, {}, {}, Page::failure, "Couldn't Summarize",
                    "Something went wrong.", "Try Again"},
        FailureCase{"FailedWithMessage", "failed", false, false, "Cancelled.", {}, Page::failure,
                    "Couldn't Summarize", "Cancelled.", "Try Again"},
        FailureCase{"UnknownStatusIsFailed", "archived", false, false, "<b>kept</b>", {}, Page::failure,
                    "Couldn't Summarize", "<b>kept</b>", "Try Again"},
        FailureCase{"CompleteWithoutSummary", "complete", false, false, {}, {}, Page::failure,
                    "Couldn't Summarize", "The summary is missing. Try regenerating it.", "Try Again"},
        FailureCase{"CompleteWithUndecodableSummary", "complete", true, true, "x", std::string("{]"),
                    Page::failure, "Couldn't Summarize", "The summary is missing. Try regenerating it.",
                    "Try Again"}),
    [](const auto& info) { return std::string(info.param.name); });

// A running status wins over everything else on the record, even a good summary and both failure
// flags.
TEST_F(DocumentDetailViewTest, ProcessingStatusesShowTheProgressPageWhateverElseIsStored) {
  for (const auto status : {Status::reading, Status::summarizing}) {
    auto document = lib.add("Book", DocumentFormat::epub, status);
    document->setSummary(makeSummary());
    document->setRequiresOCR(true);
    document->setWasInterrupted(true);
    document->setErrorMessage("old failure");
    auto page = makePage(document);
    EXPECT_EQ(page->page(), Page::processing);
    EXPECT_NE(qobject_cast<ProcessingView*>(page->currentPage()), nullptr);
  }
}

// Nothing runs the event loop between the click and the first checks, so the restart has to change
// the record and the page before click() returns.
TEST_F(DocumentDetailViewTest, TryAgainRestartsProcessingAndShowsProgressAtOnce) {
  auto document = lib.add("Book", DocumentFormat::pdf, Status::failed);
  document->setErrorMessage("Old error.");
  auto page = makePage(document);
  ASSERT_EQ(page->page(), Page::failure);
  unavailable(*page)->button()->click();
  EXPECT_EQ(document->status(), Status::reading);
  // The old message must be cleared at the start, or it would still be on the record during the
  // new run.
  EXPECT_FALSE(document->errorMessage().has_value());
  EXPECT_EQ(page->page(), Page::processing);
  // The scripted reader fails, so the page falls back to the failure page.
  lib.waitForIdle();
  // The page got here by following the record; the test didn't call setDocument again.
  EXPECT_EQ(page->page(), Page::failure);
  EXPECT_EQ(unavailable(*page)->description(), "The test book could not be read.");
}

// The buttons of the interrupted and scan pages restart processing like Try Again, and each clears
// the flag that had chosen its page.
TEST_F(DocumentDetailViewTest, ResumeAndTextRecognitionRestartProcessing) {
  auto interrupted = lib.add("Interrupted", DocumentFormat::pdf, Status::failed);
  interrupted->markInterrupted();
  auto page = makePage(interrupted);
  ASSERT_EQ(page->page(), Page::interrupted);
  unavailable(*page)->button()->click();
  EXPECT_EQ(interrupted->status(), Status::reading);
  EXPECT_FALSE(interrupted->wasInterrupted());
  EXPECT_EQ(page->page(), Page::processing);

  // Started while the first restart may still be running, so two documents can be in progress at
  // once.
  auto scan = lib.add("Scan", DocumentFormat::pdf, Status::failed);
  scan->setRequiresOCR(true);
  auto scanPage = makePage(scan);
  ASSERT_EQ(scanPage->page(), Page::scan);
  unavailable(*scanPage)->button()->click();
  EXPECT_EQ(scan->status(), Status::reading);
  EXPECT_FALSE(scan->requiresOCR());
  EXPECT_EQ(scanPage->page(), Page::processing);
  // Lets both runs end while the pages and the library still exist.
  lib.waitForIdle();
}

TEST_F(DocumentDetailViewTest, CompleteDocumentShowsSummaryAndTheModePickerSwitchesToAsk) {
  auto document = lib.add("Moby", DocumentFormat::epub, Status::complete);
  document->setSummary(makeSummary());
  auto page = makePage(document);
  EXPECT_EQ(page->page(), Page::summary);
  ASSERT_NE(page->modePicker(), nullptr);
  EXPECT_EQ(page->modePicker()->width(), 180);
  EXPECT_EQ(page->modeButton(Mode::summary)->text(), "Summary");
  EXPECT_EQ(page->modeButton(Mode::ask)->text(), "Ask");
  EXPECT_EQ(shownText(*page), "summary:Moby");

  page->modeButton(Mode::ask)->click();
  EXPECT_EQ(page->mode(), Mode::ask);
  EXPECT_EQ(page->page(), Page::ask);
  EXPECT_EQ(shownText(*page), "ask:Moby");
  // Redrawing for an unrelated change keeps the content.
  document->setAuthor("Melville");
  // The click built the one Ask label. A rebuild for the new author would make this 2 and would
  // throw away whatever state real content held.
  EXPECT_EQ(made["ask"], 1);
}

// Each half of the Summary/Ask control is a Tab stop of its own; Space,
// Return and Enter choose the focused half, the arrow keys move to the
// other half and choose it.
struct ModeKeyCase {
  const char* name;
  Mode start;
  // The half with the keyboard focus, which need not be the chosen one: SpaceOnAsk starts in
  // summary with the focus on Ask.
  Mode focused;
  Qt::Key key;
  Mode chosen;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ModeKeyCase& c, std::ostream* out) { *out << c.name; }

class DocumentDetailModeKeyTest : public DocumentDetailViewTest, public ::testing::WithParamInterface<ModeKeyCase> {};

// The mode is set before the window is shown, then the focus is placed by hand, so the key press
// is the only thing that can change the mode.
TEST_P(DocumentDetailModeKeyTest, AKeyOnAFocusedHalfChoosesIt) {
  const ModeKeyCase& c = GetParam();
  auto document = lib.add("Moby", DocumentFormat::epub, Status::complete);
  document->setSummary(makeSummary());
  auto page = makePage(document);
  page->setMode(c.start);
  page->show();
  page->activateWindow();
  // A widget has focus only in the active window, so without this wait the focus checks below
  // couldn't succeed.
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
  // Tab reaches both halves, whichever is chosen.
  for (Mode mode : {Mode::summary, Mode::ask}) {
    EXPECT_TRUE(page->modeButton(mode)->focusPolicy() & Qt::TabFocus);
  }
  QWidget* half = page->modeButton(c.focused);
  half->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return half->hasFocus(); }, 2000));
  QTest::keyClick(half, c.key);
  EXPECT_EQ(page->mode(), c.chosen);
  EXPECT_EQ(shownText(*page), QString(c.chosen == Mode::summary ? "summary:Moby" : "ask:Moby"));
  EXPECT_TRUE(page->modeButton(c.chosen)->isChecked());
  // Exactly one half may be checked after the key.
  EXPECT_FALSE(page->modeButton(c.chosen == Mode::summary ? Mode::ask : Mode::summary)->isChecked());
  // The keyboard stays on the chosen half.
  EXPECT_TRUE(page->modeButton(c.chosen)->hasFocus());
}

// RightFromSummary starts with summary chosen and focused; Right must leave mode ask, the label
// "ask:Moby" and the focus on Ask. The cases on the chosen half guard against treating the key as
// a toggle, which would leave neither half chosen.
INSTANTIATE_TEST_SUITE_P(
    Keys, DocumentDetailModeKeyTest,
    ::testing::Values(ModeKeyCase{"SpaceOnAsk", Mode::summary, Mode::ask, Qt::Key_Space, Mode::ask},
                      ModeKeyCase{"ReturnOnAsk", Mode::summary, Mode::ask, Qt::Key_Return, Mode::ask},
                      ModeKeyCase{"EnterOnAsk", Mode::summary, Mode::ask, Qt::Key_Enter, Mode::ask},
                      ModeKeyCase{"SpaceOnSummary", Mode::ask, Mode::summary, Qt::Key_Space, Mode::summary},
                      ModeKeyCase{"ReturnOnSummary", Mode::ask, Mode::summary, Qt::Key_Return, Mode::summary},
                      // The chosen half stays chosen.
                      ModeKeyCase{"SpaceOnTheChosenHalf", Mode::summary, Mode::summary, Qt::Key_Space, Mode::summary},
                      ModeKeyCase{"ReturnOnTheChosenHalf", Mode::ask, Mode::ask, Qt::Key_Return, Mode::ask},
                      ModeKeyCase{"RightFromSummary", Mode::summary, Mode::summary, Qt::Key_Right, Mode::ask},
                      ModeKeyCase{"LeftFromAsk", Mode::ask, Mode::ask, Qt::Key_Left, Mode::summary}),
    [](const auto& info) { return std::string(info.param.name); });

// Going straight from one complete document to another resets the mode, unlike the passage through
// a progress page in the next test.
TEST_F(DocumentDetailViewTest, SelectingAnotherCompleteDocumentReturnsToTheSummary) {
  auto first = lib.add("First", DocumentFormat::epub, Status::complete);
  first->setSummary(makeSummary());
  auto second = lib.add("Second", DocumentFormat::epub, Status::complete);
  second->setSummary(makeSummary());
  auto page = makePage(first);
  page->setMode(Mode::ask);
  page->setDocument(second);
  EXPECT_EQ(page->mode(), Mode::summary);
  EXPECT_EQ(shownText(*page), "summary:Second");
  EXPECT_TRUE(page->modeButton(Mode::summary)->isChecked());
}

// The mode outlives a page that has no mode control: Ask is chosen on First, Busy shows progress,
// and Third opens in Ask. Code that resets the mode has to tell this path from a direct change of
// document.
TEST_F(DocumentDetailViewTest, PassingThroughAProgressPageKeepsTheMode) {
  auto first = lib.add("First", DocumentFormat::epub, Status::complete);
  first->setSummary(makeSummary());
  auto busy = lib.add("Busy", DocumentFormat::epub, Status::summarizing);
  auto third = lib.add("Third", DocumentFormat::epub, Status::complete);
  third->setSummary(makeSummary());
  auto page = makePage(first);
  page->setMode(Mode::ask);
  page->setDocument(busy);
  EXPECT_EQ(page->page(), Page::processing);
  page->setDocument(third);
  EXPECT_EQ(page->mode(), Mode::ask);
  EXPECT_EQ(shownText(*page), "ask:Third");
}

// The same record leaves and re-enters the complete state by its status alone. The control is
// removed meanwhile, yet the page returns to Ask.
TEST_F(DocumentDetailViewTest, RegenerationShowsProgressAndKeepsTheMode) {
  auto document = lib.add("Book", DocumentFormat::epub, Status::complete);
  document->setSummary(makeSummary());
  auto page = makePage(document);
  page->setMode(Mode::ask);
  document->setStatus(Status::summarizing);
  EXPECT_EQ(page->page(), Page::processing);
  EXPECT_EQ(page->modePicker(), nullptr);
  document->setStatus(Status::complete);
  EXPECT_EQ(page->page(), Page::ask);
}

TEST_F(DocumentDetailViewTest, TheDefaultSummaryContentIsTheSummaryView) {
  auto document = lib.add("Book", DocumentFormat::epub, Status::complete);
  document->setSummary(makeSummary());
  // The empty factory stands in the Ask place, and the summary factory is left to its default.
  DocumentDetailView page(lib.appState.get(), lib.store.get(), document, {});
  EXPECT_NE(qobject_cast<SummaryView*>(page.currentPage()), nullptr);
}

// A rewrite that ended without a new summary leaves the book complete with
// the reason on it (a record from an earlier version says failed instead).
TEST_F(DocumentDetailViewTest, AFailedRewriteShowsThePreviousSummaryWithTheErrorBesideIt) {
  // Both ways a rewrite can end must look the same, since a readable summary outranks a failed
  // status.
  for (const Status ended : {Status::complete, Status::failed}) {
    SCOPED_TRACE(static_cast<int>(ended));
    auto document = lib.add("Book", DocumentFormat::epub, Status::complete);
    document->setSummary(makeSummary());
    auto page = makePage(document);
    EXPECT_EQ(page->failureNote(), nullptr);
    // In the first round this sets the status the record already has, so the note must appear from
    // the error message alone.
    document->setStatus(ended);
    document->setErrorMessage("The book could not be read.");
    EXPECT_EQ(page->page(), Page::summary);
    EXPECT_EQ(shownText(*page), "summary:Book");
    EXPECT_NE(page->modePicker(), nullptr);
    ASSERT_NE(page->failureNote(), nullptr);
    // The label is found by its object name, which the view has to keep.
    auto* text = page->failureNote()->findChild<QLabel*>("failureNoteText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "The book could not be read.");
    auto* button = page->failureNote()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Try Again");
    button->click();
    EXPECT_EQ(document->status(), Status::reading);
    EXPECT_EQ(page->page(), Page::processing);
    EXPECT_EQ(page->failureNote(), nullptr);
    // In the second round the record had been set to failed, yet this run must end as complete
    // because the summary is kept.
    lib.waitForIdle();
    // The reader fails again: the summary stays, with the reason above it.
    EXPECT_EQ(document->status(), Status::complete);
    EXPECT_EQ(page->page(), Page::summary);
    EXPECT_NE(page->failureNote(), nullptr);
  }
}

}  // namespace
}  // namespace sorvan
