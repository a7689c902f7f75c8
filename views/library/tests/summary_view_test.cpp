// The summary page: which sections and texts appear, and the rewrite,
// regenerate, copy and export actions against a test application state.
#include "views/library/summary_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QImage>
#include <QScrollArea>
#include <QSet>
#include <QScrollBar>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QTextBoundaryFinder>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include "app/app_state.h"
#include "core/import_error.h"
#include "core/errors.h"
#include "library/library_store.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"
#include "views/library/markdown_file.h"
#include "views/library/markdown_view.h"
#include "views/library/summary_page.h"
#include "views/library/symbols.h"
#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan {
namespace {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

// The four chapters cover the cases the page treats differently: a title with two questions, an
// empty title with an empty question list, a title holding "&" with no list, and no title at all.
// Style, glossary and formulas stay unset, so a test that needs them adds them to its copy.
SummaryDocument sampleSummary() {
  SummaryDocument s;
  s.synopsis = "A desert planet and **spice**.";
  s.chapterSummaries = {
      {"Arrival", "Paul arrives.", {"Arrakis", "Atreides"}, std::vector<std::string>{"Who rules?", "Why spice?"}},
      {"", "Untitled but empty.", {}, std::vector<std::string>{}},
      {"Q&A", "Questions.", {}, std::nullopt},
      {std::nullopt, "No title.", {"point"}, std::nullopt},
  };
  s.themes = {"Power", "Ecology"};
  s.takeaways = {"Fear is the mind-killer."};
  s.quotes = {"The spice must flow."};
  s.modelTierID = "gemma4-e4b";
  // Version 1 is the one that shows no banner; the banner test uses 0 and 2 on either side of it.
  // If the current prompt version moves on, this number has to move with it.
  s.promptVersion = 1;
  // This is 14 November 2023, 22:13 UTC, so the year is 2023 in every time zone and a test can
  // look for it in the date chip.
  s.generatedAt = Date::fromSecondsSince1970(1'700'000'000);
  return s;
}

// The names of the entries of a folder, sorted.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Goes one level deep and lists folders as well as files, so a leftover of either kind shows up
  // in the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator gives entries in no fixed order; sorting lets callers compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Lowers the process's file-size limit while it lives: a write past it fails
// (with the signal it would raise ignored meanwhile).
class FileSizeLimit {
 public:
  // Affects the whole process, the test's own files and the library database included, so an
  // instance should live just around the write under test.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. With it ignored, the write returns an error instead,
    // which the code under test can report.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Just the soft limit goes down. The hard limit in rlim_max stays as it was, so the destructor
    // may raise the soft one again without special rights.
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    // The limit goes back up before the signal handler returns, so there is no moment with both
    // the low limit and the default, process-ending action.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time, perhaps while the first instance
  // still relies on them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

// Gives each test its own folder, settings, application state and library with one finished book
// that has no summary yet; makeView() adds the summary. Processing a book fails here by design, so
// tests of rewriting and regenerating check both the state right after the start and what a
// failure leaves behind.
class SummaryViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widgets can't be made before a QApplication exists, and the clipboard and event loop need it
    // too.
    testing::qtApp();
    settings_ = std::make_shared<SettingsStore>(temp_.path() / "settings.json");
    AppState::Services services;
    services.settings = settings_;
    services.modelsDirectory = temp_.path() / "models";
    services.chunkCacheDirectory = temp_.path() / "cache";
    services.summarizer = std::make_shared<testing::ScriptedTextGenerator>();
    // Each attempt to read a book ends in this error. The banner test expects the same sentence,
    // word for word, as the document's error message.
    services.readDocument = [](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token) -> ImportedDocument {
      throw UserFacingError("The test cannot read books.");
    };
    state_ = std::make_unique<AppState>(std::move(services));
    store_ = std::make_unique<LibraryStore>(temp_.path() / "library.sqlite");
    // No title is set here, yet the tests expect "Dune": it comes from the file name in the path.
    // No file is written there, as the fixture's reader doesn't open it.
    document_ = std::make_shared<LibraryDocument>(temp_.path() / "Dune.epub", DocumentFormat::epub);
    document_->setAuthor("Frank Herbert");
    document_->setChapterCount(1);
    document_->setStatus(LibraryDocument::Status::complete);
    store_->insert(document_);
    store_->save();
  }

  // qWaitFor() runs the event loop while it waits, so results that tasks post back are delivered.
  // A task still listed after five seconds fails the test rather than hanging it.
  void TearDown() override {
    // Let any processing started by an action finish before the state goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state_->tasks().empty(); }, 5000));
  }

  // The summary is stored in the shared document before the view is built. A second call in one
  // test therefore changes the same record. The view is handed the state and a raw store pointer,
  // so it must go before the fixture's members do; a local in the test body does.
  std::unique_ptr<SummaryView> makeView(const SummaryDocument& summary) {
    document_->setSummary(summary);
    return std::make_unique<SummaryView>(*state_, store_.get(), document_);
  }

  // Searches all levels below root and keeps the order in which findChildren() walks the tree. The
  // tests compare whole lists, so the order of the widgets counts as well as their texts.
  static QStringList labelTexts(const QWidget& root, const char* name) {
    QStringList texts;
    for (QLabel* label : root.findChildren<QLabel*>(name)) texts << label->text();
    return texts;
  }
  // Reads the heading from a property of the section, where it has its normal spelling
  // ("Synopsis"); the label inside shows it in capitals ("SYNOPSIS"). A section without the
  // property would give an empty string and so fail the comparison.
  static QStringList sectionHeadings(const QWidget& root) {
    QStringList headings;
    for (QWidget* section : root.findChildren<QWidget*>("summarySection")) headings << section->property("heading").toString();
    return headings;
  }
  static QString markdownPlain(const MarkdownView& view) {
    QStringList parts;
    for (QLabel* label : view.textLabels()) {
      QTextDocument doc;
      doc.setHtml(label->text());
      parts << doc.toPlainText();
    }
    return parts.join("\n");
  }
  // Comes back by value, yet a style set through one result is read through the next, so tests
  // call this afresh each time instead of keeping one.
  ModelStore modelStore() const { return state_->store(); }

  // Members are destroyed from last to first, so the folder declared here outlives the store,
  // state and settings whose files lie in it. Keep it first.
  testing::TempDir temp_;
  std::shared_ptr<SettingsStore> settings_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<LibraryStore> store_;
  std::shared_ptr<LibraryDocument> document_;
};

TEST_F(SummaryViewTest, PlainSummaryShowsItsSectionsInOrder) {
  auto view = makeView(sampleSummary());
  EXPECT_EQ(labelTexts(*view, "summaryTitle"), QStringList({"Dune"}));
  EXPECT_EQ(labelTexts(*view, "summaryAuthor"), QStringList({"Frank Herbert"}));
  QStringList chips;
  for (QLabel* chip : view->findChildren<QLabel*>("summaryChip")) chips << chip->property("chipText").toString();
  ASSERT_EQ(chips.size(), 3);
  EXPECT_EQ(chips[0], "EPUB");
  EXPECT_EQ(chips[1], "1 chapters");
  EXPECT_TRUE(chips[2].contains("2023")) << chips[2].toStdString();
  EXPECT_TRUE(view->findChildren<QWidget*>("summaryBanner").isEmpty());
  EXPECT_EQ(sectionHeadings(*view),
            QStringList({"Synopsis", "Themes", "Key Takeaways", "Chapter by Chapter", "Notable Quotes"}));
  // The same five sections as above, now as the visible labels: the capitals belong to the
  // drawing, not to the stored heading.
  EXPECT_EQ(labelTexts(*view, "sectionHeading"),
            QStringList({"SYNOPSIS", "THEMES", "KEY TAKEAWAYS", "CHAPTER BY CHAPTER", "NOTABLE QUOTES"}));
  // The stored ID "gemma4-e4b" is shown as the tier's display name. An ID that matches no tier is
  // shown as it stands, which a later test checks.
  EXPECT_EQ(labelTexts(*view, "summaryFooter"), QStringList({"Summarized on-device · Gemma 4 E4B — Balanced"}));
  const auto quotes = view->findChildren<MarkdownText*>("quoteText");
  ASSERT_EQ(quotes.size(), 1);
  // The stored quote has no quotation marks; the page puts the curly ones around it.
  EXPECT_EQ(quotes[0]->content(), "\u201CThe spice must flow.\u201D");
  EXPECT_TRUE(quotes[0]->textLabels()[0]->font().italic());
  // Other tests pick actions by position: 0 is Rewrite, 1 is Copy and 2 is Export. A new action
  // put before these would make them trigger the wrong one.
  EXPECT_EQ(view->toolbarActions().size(), 3);
}

TEST_F(SummaryViewTest, ChapterRowsLabelsDividersAndQuestions) {
  auto view = makeView(sampleSummary());
  const auto rows = view->findChildren<DisclosureGroup*>("chapterRow");
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0]->label(), "Arrival");
  EXPECT_EQ(rows[1]->label(), "");  // an empty title is shown empty
  EXPECT_EQ(rows[2]->label(), "Q&A");
  EXPECT_EQ(rows[2]->findChild<QToolButton*>("chapterLabel")->text(), "Q&&A");  // "&" is no mnemonic
  // A missing title is replaced by the position counted from one, so index 3 gives "Chapter 4".
  // The empty title of rows[1] is a title and gets no such replacement.
  EXPECT_EQ(rows[3]->label(), "Chapter 4");
  for (auto* row : rows) {
    EXPECT_FALSE(row->isExpanded());
    EXPECT_EQ(row->content(), nullptr);  // made when first opened
  }
  QWidget* box = view->findChild<QWidget*>("chapterBox");
  ASSERT_NE(box, nullptr);
  // Dividers stand between rows, not around them: four rows give three.
  EXPECT_EQ(box->findChildren<QFrame*>("boxDivider").size(), 3);
  // A row has no content widget until it is opened, so the searches below would find nothing in
  // closed rows.
  for (auto* row : rows) row->setExpanded(true);
  EXPECT_EQ(labelTexts(*rows[0], "questionNumber"), QStringList({"1.", "2."}));
  EXPECT_EQ(labelTexts(*rows[0], "question"), QStringList({"Who rules?", "Why spice?"}));
  EXPECT_EQ(labelTexts(*rows[0], "keyPoint"), QStringList({"Arrakis", "Atreides"}));
  EXPECT_TRUE(rows[1]->findChildren<QWidget*>("questionBox").isEmpty());  // present but empty
  EXPECT_TRUE(rows[3]->findChildren<QWidget*>("questionBox").isEmpty());  // absent
}

TEST_F(SummaryViewTest, OpenChaptersStayOpenWhenTheRecordChanges) {
  auto view = makeView(sampleSummary());
  view->findChildren<DisclosureGroup*>("chapterRow")[1]->setExpanded(true);
  document_->setTitle("Dune Messiah");
  // Lets the view take in the new title through the event loop before the page is examined.
  QApplication::processEvents();
  EXPECT_EQ(labelTexts(*view, "summaryTitle"), QStringList({"Dune Messiah"}));
  // Looked up again because a redraw may have replaced the row widgets; pointers from before the
  // change could be dangling.
  const auto rows = view->findChildren<DisclosureGroup*>("chapterRow");
  ASSERT_EQ(rows.size(), 4);
  EXPECT_FALSE(rows[0]->isExpanded());
  EXPECT_TRUE(rows[1]->isExpanded());
}

TEST_F(SummaryViewTest, EachChangeDrawsTheTextsOnceAndARenameOnlyTheTitleBlock) {
  auto view = makeView(sampleSummary());
  const auto texts = view->findChildren<MarkdownView*>();
  ASSERT_FALSE(texts.isEmpty());
  for (const MarkdownView* text : texts) EXPECT_EQ(text->renderCount(), 1) << text->content();

  // Three changes to the record come in a row and must cost no drawing of the Markdown texts:
  // their counts are still 1 afterwards.
  document_->setTitle("Dune Messiah");
  document_->setAuthor("F. Herbert");
  document_->setChapterCount(4);
  QApplication::processEvents();
  EXPECT_EQ(labelTexts(*view, "summaryTitle"), QStringList({"Dune Messiah"}));
  EXPECT_EQ(labelTexts(*view, "summaryAuthor"), QStringList({"F. Herbert"}));
  QStringList chips;
  for (QLabel* chip : view->findChildren<QLabel*>("summaryChip")) chips << chip->property("chipText").toString();
  EXPECT_TRUE(chips.contains("4 chapters")) << chips.join(", ").toStdString();
  // The lists hold pointers, so this fails if the texts were rebuilt, even with the same content.
  EXPECT_EQ(view->findChildren<MarkdownView*>(), texts);  // the same texts, not drawn again
  for (const MarkdownView* text : texts) EXPECT_EQ(text->renderCount(), 1) << text->content();

  SummaryDocument changed = sampleSummary();
  changed.synopsis = "A changed synopsis.";
  document_->setSummary(changed);
  // Carries out pending deleteLater() calls, which processEvents() doesn't do when called outside
  // a running event loop. Without it, replaced texts could still be children of the view and be
  // found below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const auto redrawn = view->findChildren<MarkdownView*>();
  ASSERT_FALSE(redrawn.isEmpty());
  EXPECT_EQ(redrawn[0]->content(), "A changed synopsis.");
  // A new summary gives new widgets, each drawn one time; a count of 2 would mean the page was
  // drawn twice for one change.
  for (const MarkdownView* text : redrawn) EXPECT_EQ(text->renderCount(), 1) << text->content();
}

TEST_F(SummaryViewTest, TextbookStyleChangesHeadingsAndAddsDepthChip) {
  SummaryDocument s = sampleSummary();
  s.style = SummaryStyle{Depth::inDepth, Genre::textbook};
  // Formulas get a section of their own between the chapters and the quotes. The textbook genre
  // also renames two others: "Themes" becomes "Concepts Across Chapters" and "Key Takeaways"
  // becomes "What You Should Be Able To Do".
  s.formulas = std::vector<std::string>{"E = mc^2"};
  auto view = makeView(s);
  QStringList chips;
  for (QLabel* chip : view->findChildren<QLabel*>("summaryChip")) chips << chip->property("chipText").toString();
  ASSERT_EQ(chips.size(), 4);
  EXPECT_EQ(chips[3], "In-depth");
  EXPECT_EQ(sectionHeadings(*view),
            QStringList({"Synopsis", "Concepts Across Chapters", "What You Should Be Able To Do",
                         "Chapter by Chapter", "Formulas & Rules", "Notable Quotes"}));
}

// Every text of the page's own (headings, "Test yourself", chips, footer,
// banner) is drawn by the fonts the package depends on: no character of it
// falls back to a missing-glyph box, in any genre, and every symbol beside a
// heading comes from the icon set.
TEST_F(SummaryViewTest, EveryGenreDrawsItsHeadingsWithTheShippedFonts) {
  // A QRawFont stands for one font face without the fallback that normal text drawing uses, so
  // supportsCharacter() tells what this face itself can draw.
  const QRawFont sans = QRawFont::fromFont(QFont("DejaVu Sans"));
  const QRawFont serif = QRawFont::fromFont(QFont("DejaVu Serif"));
  ASSERT_TRUE(sans.isValid() && serif.isValid());
  for (const Genre genre : {Genre::automatic, Genre::fiction, Genre::nonfiction, Genre::textbook}) {
    SCOPED_TRACE(static_cast<int>(genre));
    SummaryDocument s = sampleSummary();
    s.style = SummaryStyle{Depth::inDepth, genre};
    s.promptVersion = 0;  // with the banner
    s.glossary = std::vector<SummaryDocument::GlossaryEntry>{{"Spice", "A drug."}};
    s.formulas = std::vector<std::string>{"E = mc^2"};
    auto view = makeView(s);
    // Rows build their content when opened; closed ones would keep the key points and the "Test
    // yourself" box out of the check.
    for (auto* row : view->findChildren<DisclosureGroup*>("chapterRow")) row->setExpanded(true);
    QStringList texts;
    for (const QLabel* label : view->findChildren<QLabel*>()) {
      QTextDocument document;
      document.setHtml(label->text());
      // Rich text is parsed first so that tags and entities aren't taken for visible characters:
      // "&amp;" counts as "&". A plain-text label is taken as it is, since parsing could swallow
      // parts of it.
      texts << (label->textFormat() == Qt::PlainText ? label->text() : document.toPlainText());
    }
    for (const QToolButton* button : view->findChildren<QToolButton*>()) texts << button->text();
    // Shows that the list really holds texts from inside the opened chapters; without this, the
    // loop below could pass with those texts missing.
    ASSERT_TRUE(texts.contains("Test yourself"));
    for (const QString& text : texts) {
      // Walks whole code points. Going by QChar would split a character above U+FFFF into two
      // surrogates, neither of which a font supports.
      for (const char32_t c : text.toUcs4()) {
        // Spaces and format characters, such as a zero-width joiner, have nothing to draw, so a
        // font lacking them does no harm.
        if (QChar::isSpace(c) || QChar::category(c) == QChar::Other_Format) continue;
        EXPECT_TRUE(sans.supportsCharacter(c) || serif.supportsCharacter(c))
            << "U+" << std::hex << static_cast<unsigned>(c) << " in " << text.toStdString();
      }
    }
    for (const QLabel* symbol : view->findChildren<QLabel*>("summarySymbol")) {
      // An empty name means that the symbol has no entry in the icon set.
      EXPECT_FALSE(symbolThemeIconName(symbol->property("symbol").toString().toStdString()).isEmpty())
          << symbol->property("symbol").toString().toStdString();
    }
  }
}

TEST_F(SummaryViewTest, GlossaryDependsOnlyOnItsPresence) {
  SummaryDocument s = sampleSummary();
  s.style = SummaryStyle{Depth::standard, Genre::fiction};
  s.glossary = std::vector<SummaryDocument::GlossaryEntry>{{"Spice", "A *drug*."}, {"Fremen", "Desert people."}};
  // Empty themes, takeaways and quotes lose their sections, but "Chapter by Chapter" stays even
  // without chapters. The glossary shows although depth and genre are standard and fiction: that
  // the summary has one is enough.
  s.themes.clear();
  s.takeaways.clear();
  s.quotes.clear();
  s.chapterSummaries.clear();
  auto view = makeView(s);
  EXPECT_EQ(sectionHeadings(*view), QStringList({"Synopsis", "Chapter by Chapter", "Glossary"}));
  EXPECT_EQ(labelTexts(*view, "glossaryTerm"), QStringList({"Spice", "Fremen"}));
  EXPECT_EQ(view->findChild<QWidget*>("glossaryBox")->findChildren<QFrame*>("boxDivider").size(), 1);
  EXPECT_TRUE(view->findChildren<DisclosureGroup*>("chapterRow").isEmpty());
}

TEST_F(SummaryViewTest, BannerForOtherPromptVersionsRegenerates) {
  // One version below the sample's and one above: any difference brings the banner, not just an
  // older number.
  for (std::int64_t version : {0, 2}) {
    SummaryDocument s = sampleSummary();
    s.promptVersion = version;
    auto view = makeView(s);
    ASSERT_EQ(view->findChildren<QWidget*>("summaryBanner").size(), 1) << version;
  }
  SummaryDocument s = sampleSummary();
  s.promptVersion = 0;
  s.style = SummaryStyle{Depth::inDepth, Genre::textbook};
  // Differs from the style recorded in the summary in both depth and genre, so the check after the
  // click can tell whether regenerating changed the default.
  modelStore().setSummaryStyle({Depth::standard, Genre::automatic});
  auto view = makeView(s);
  EXPECT_TRUE(labelTexts(*view, "summaryBannerText")[0].endsWith(
      "This summary was made with an older version of Sorvan's prompts."));
  const auto before = document_->summaryJSON();
  // The toolbar actions depend on there being a summary. As the old one stays during the work, the
  // signal must not be sent at all.
  QSignalSpy gone(view.get(), &SummaryView::toolbarActionsChanged);
  view->findChild<QPushButton*>("regenerateButton")->click();
  // The summary stays until a new one is stored.
  EXPECT_EQ(document_->summaryJSON(), before);
  // Checked straight after the click, before the event loop has run: the status and the task are
  // set by the click itself, not by a later step.
  EXPECT_EQ(document_->status(), LibraryDocument::Status::reading);
  EXPECT_TRUE(state_->hasTask(document_->id()));
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::standard, Genre::automatic}));
  EXPECT_EQ(gone.count(), 0);
  EXPECT_FALSE(view->toolbarActions().isEmpty());
  // The queued processing fails on the unreadable file and records why; the
  // old summary is still there, and the book still complete.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_->tasks().empty(); }, 5000));
  EXPECT_EQ(document_->status(), LibraryDocument::Status::complete);
  EXPECT_EQ(document_->errorMessage(), std::optional<std::string>("The test cannot read books."));
  EXPECT_EQ(document_->summaryJSON(), before);
}

TEST_F(SummaryViewTest, LongWordsWrapInsteadOfScrollingSideways) {
  // 300 letters without a place to break. A label that wraps at words alone would grow to the
  // width of this one and push the page wider.
  const std::string url = "https://example.org/" + std::string(300, 'x');
  SummaryDocument summary = sampleSummary();
  summary.synopsis = "See " + url + " for more.";
  summary.chapterSummaries[0].summary = std::string(200, 'y');
  summary.quotes = {std::string(150, 'z')};
  // The ordinary sample runs first, so a page that is too wide even with short words shows up
  // apart from the long-word case.
  for (const SummaryDocument& shown : {sampleSummary(), summary}) {
    auto view = makeView(shown);
    // The detail pane beside the sidebar in a window of the minimum size.
    view->resize(640, 560);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    auto* scroll = view->findChild<QAbstractScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // A horizontal scroll bar whose maximum is 0 has nothing to scroll. Layout may take several
    // rounds of events to settle, hence the wait instead of a single check.
    EXPECT_TRUE(QTest::qWaitFor([&] { return scroll->horizontalScrollBar()->maximum() == 0; }, 2000))
        << "content wider than the page by " << scroll->horizontalScrollBar()->maximum() << " px";
    // A larger minimum would stop the window from shrinking to 640 pixels even if the scroll area
    // itself had no overflow.
    EXPECT_LE(view->minimumSizeHint().width(), 640);
  }
}

TEST_F(SummaryViewTest, RedrawsAfterRewritesGiveEveryWrappedLabelTheHeightItNeeds) {
  SummaryDocument summary = sampleSummary();
  summary.synopsis = "A desert planet, a family of rulers sent to govern it, and the spice that every house in "
                     "the empire wants: a long synopsis that takes more than one line at this width.";
  auto view = makeView(summary);
  view->resize(640, 560);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  for (int rewrite = 0; rewrite < 2; ++rewrite) {
    document_->setSummary(std::nullopt);
    // Lets the page without a summary be drawn before the summary returns. Without this step the
    // two changes could be taken in as one, and the redraw under test might not happen.
    QCoreApplication::processEvents();
    document_->setSummary(summary);
  }
  QTest::qWait(50);
  for (QLabel* label : view->findChildren<QLabel*>()) {
    // Hidden labels may not have been laid out, and without word wrap the height doesn't depend on
    // the width, so the comparison below would say nothing about them.
    if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().left(40).toStdString());
    // heightForWidth() gives the height the wrapped text needs at its present width. A label
    // needing 60 pixels but given 40 would cut off its last line.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  }
}

// With every chapter open the page ends at its footer: the scrolling
// canvas is no taller than the column's content and bottom margin.
TEST_F(SummaryViewTest, OpenChaptersLeaveNoBlankPageBelowTheFooter) {
  SummaryDocument summary = sampleSummary();
  summary.chapterSummaries.clear();
  for (int i = 0; i < 9; ++i) {
    summary.chapterSummaries.push_back(
        {"Chapter " + std::to_string(i + 1),
         "A chapter summary long enough to wrap over several lines of the column, so that its height depends on the "
         "width it is laid out at, as a real summary's does when the reader opens every chapter of a book.",
         {"a first key point that is long enough to wrap at this width of the page", "a second key point"},
         std::nullopt});
  }
  auto view = makeView(summary);
  view->resize(700, 600);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  // Opening the rows makes the page much taller after it has been laid out once. The canvas has to
  // follow the new heights, which depend on how the texts wrap.
  for (auto* group : view->findChildren<DisclosureGroup*>()) group->setExpanded(true);
  auto* scroll = view->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QWidget* footer = view->findChild<QLabel*>("summaryFooter");
  ASSERT_NE(footer, nullptr);
  // Maps the footer's lower edge into canvas coordinates and takes it from the canvas height. With
  // a canvas of 2000 pixels and a footer ending at 1975 the result is 25, within the 28 allowed;
  // ending at 1900 it is 100 and fails.
  const auto blankBelowFooter = [&] {
    QWidget* canvas = scroll->widget();
    return canvas->height() - footer->mapTo(canvas, QPoint(0, footer->height())).y();
  };
  // qWaitFor() returns as soon as its condition holds, which could be early, while the rows are
  // still growing. This pause lets the layout get going first.
  QTest::qWait(100);
  EXPECT_TRUE(QTest::qWaitFor([&] { return blankBelowFooter() <= 28; }, 2000))
      << blankBelowFooter() << " px of blank page below the footer";
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  // The visible region is empty when the footer is scrolled out or clipped, so this shows that the
  // end of the scroll range really reaches it.
  EXPECT_TRUE(footer->visibleRegion().boundingRect().height() > 0) << "the end of the page shows no footer";
}

// Tab reaches the Rewrite, Copy and Export buttons and every chapter row, and
// a chapter row with the keyboard focus is drawn with a focus ring.
TEST_F(SummaryViewTest, TabReachesTheActionsAndTheChapterRowsAndFocusIsDrawn) {
  auto view = makeView(sampleSummary());
  view->resize(700, 600);
  view->show();
  view->activateWindow();
  // Keyboard focus exists only in the active window; without this wait the key presses could go
  // nowhere.
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  QSet<QString> reached;
  QList<QWidget*> chapterLabels;
  view->setFocus();
  // A fixed number of presses, so a focus chain that goes round can't loop for ever. Passing a
  // button twice changes nothing: the set and the contains() test drop repeats.
  for (int i = 0; i < 40; ++i) {
    // The key goes to whatever has the focus now, as a real press would; the view itself takes it
    // when nothing has.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : view.get(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    if (!focused) continue;
    if (auto* button = qobject_cast<QToolButton*>(focused)) {
      reached << button->text();
      if (focused->objectName() == "chapterLabel" && !chapterLabels.contains(focused)) chapterLabels << focused;
    }
  }
  EXPECT_TRUE(reached.contains("Rewrite"));
  EXPECT_TRUE(reached.contains("Copy"));
  EXPECT_TRUE(reached.contains("Export"));
  EXPECT_EQ(chapterLabels.size(), 4);

  QWidget* row = view->findChild<QWidget*>("chapterLabel");
  ASSERT_NE(row, nullptr);
  // The loop may have ended on this very row, so the focus is taken away before the picture for
  // comparison is made.
  row->clearFocus();
  const QImage unfocused = row->grab().toImage();
  // Styles may draw a focus ring just for focus that came from the keyboard, so the reason given
  // here matters.
  row->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(row->hasFocus());
  EXPECT_NE(row->grab().toImage(), unfocused) << "the focused row looks like the others";
}

TEST_F(SummaryViewTest, UnknownTierShowsItsStoredID) {
  SummaryDocument s = sampleSummary();
  s.modelTierID = "retired-model-7";
  auto view = makeView(s);
  EXPECT_EQ(labelTexts(*view, "summaryFooter"), QStringList({"Summarized on-device · retired-model-7"}));
}

TEST_F(SummaryViewTest, UndecodableSummaryDrawsNothing) {
  // Valid JSON of the wrong shape: the synopsis is a number where text is expected, so decoding
  // fails although parsing succeeds.
  document_->setSummaryJSON(std::string("{\"synopsis\": 12}"));
  // Built directly because makeView() would store a proper summary over the broken JSON.
  SummaryView view(*state_, store_.get(), document_);
  EXPECT_TRUE(view.findChildren<QLabel*>("summaryTitle").isEmpty());
  EXPECT_TRUE(view.toolbarActions().isEmpty());
  EXPECT_TRUE(view.findChild<QWidget*>("summaryToolbar")->isHidden());
}

TEST_F(SummaryViewTest, CopyPutsTheMarkdownOnTheClipboard) {
  const SummaryDocument s = sampleSummary();
  auto view = makeView(s);
  // Puts known content there first, so that text left by an earlier copy can't make the comparison
  // pass.
  QApplication::clipboard()->setText("old");
  view->toolbarActions()[1]->trigger();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), s.markdown());
}

TEST_F(SummaryViewTest, ExportWritesTheMarkdownUnderTheDefaultName) {
  const SummaryDocument s = sampleSummary();
  auto view = makeView(s);
  QString proposed;
  bool exportingDuringDialog = false;
  // Takes the place of the save dialog: it is given the proposed name and returns the chosen path.
  // It also reads exporting() in the middle of the export, the one point where that should be
  // true.
  view->setSaveFileChooser([&](QWidget*, const QString& name) -> std::optional<std::filesystem::path> {
    proposed = name;
    exportingDuringDialog = view->exporting();
    return temp_.path() / name.toStdString();
  });
  view->toolbarActions()[2]->trigger();
  EXPECT_EQ(proposed, QString::fromUtf8("Dune — Summary.md"));
  EXPECT_TRUE(exportingDuringDialog);
  EXPECT_FALSE(view->exporting());
  const std::string bytes = testing::readFile(temp_.path() / "Dune — Summary.md");
  EXPECT_EQ(bytes, s.markdown());
  EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF"));
  // A cancelled dialog writes nothing and says nothing.
  int messages = 0;
  view->setMessageBoxRunner([&](QMessageBox&) { ++messages; });
  // An empty optional means that the user cancelled.
  view->setSaveFileChooser([](QWidget*, const QString&) { return std::optional<std::filesystem::path>(); });
  view->exportMarkdown();
  EXPECT_EQ(messages, 0);
}

// A failed export says so in a sentence that names the file, and leaves no
// file (nor a part of one) behind.
TEST_F(SummaryViewTest, AFailedExportSaysSoAndLeavesNoFile) {
  auto view = makeView(sampleSummary());
  const std::filesystem::path folder = temp_.path() / "exports";
  // Makes a folder called "taken.md" inside the export folder, so the chosen name has the right
  // ending but can't be replaced by a file.
  std::filesystem::create_directories(folder / "taken.md");
  temp_.write("exports/plain-file", "not a folder");
  const std::filesystem::path cases[] = {
      folder / "missing" / "x.md",     // a folder that does not exist
      folder / "plain-file" / "x.md",  // a file where a folder should be
      folder / "taken.md",             // a folder of the chosen name
      "/proc/sorvan-export.md",        // a folder no one can write
      "/sys/sorvan-export.md",
  };
  for (const std::filesystem::path& target : cases) {
    SCOPED_TRACE(target);
    std::vector<QString> shown;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    view->setMessageBoxRunner([&](QMessageBox& box) {
      shown.push_back(box.text());
      icon = box.icon();
    });
    view->setSaveFileChooser([&](QWidget*, const QString&) { return std::optional(target); });
    view->exportMarkdown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(icon, QMessageBox::Warning);
    // The message gives the full path in quotes, then a colon and the reason. The reason's wording
    // differs from case to case, so just the start and the final full stop are checked.
    EXPECT_TRUE(shown[0].startsWith("The summary couldn't be saved to \"" + QString::fromStdString(target.string()) +
                                    "\": "))
        << shown[0].toStdString();
    EXPECT_TRUE(shown[0].endsWith(".")) << shown[0].toStdString();
    // Asks for a regular file rather than for existence, because "taken.md" does exist, as a
    // folder, and must stay.
    EXPECT_FALSE(std::filesystem::is_regular_file(target));
  }
  EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"plain-file", "taken.md"}));
}

// A write cut short (here by the process's file-size limit) leaves the file
// that was there whole and no temporary file beside it.
TEST_F(SummaryViewTest, AnExportCutShortKeepsThePreviousFileWhole) {
  SummaryDocument long_ = sampleSummary();
  // 64 KiB of text against a limit of 4 KiB: the write begins and then breaks off partway, unlike
  // the cases above where no file can be made at all.
  long_.synopsis = std::string(64 * 1024, 'x');
  auto view = makeView(long_);
  const std::filesystem::path folder = temp_.path() / "exports";
  const std::filesystem::path target = temp_.write("exports/Dune.md", "the earlier export\n");
  int messages = 0;
  view->setMessageBoxRunner([&](QMessageBox&) { ++messages; });
  view->setSaveFileChooser([&](QWidget*, const QString&) { return std::optional(target); });
  {
    // The inner block ends the limit before anything else is written or read, so the checks and
    // the second export run under normal conditions.
    FileSizeLimit limit(4096);
    view->exportMarkdown();
  }
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(testing::readFile(target), "the earlier export\n");
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Dune.md"});
  // Without the limit the same export replaces it.
  view->exportMarkdown();
  // Still 1 from the failed attempt: a successful export shows no message.
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(testing::readFile(target), long_.markdown());
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Dune.md"});
}

// Whatever name is chosen, the file written ends in ".md".
TEST_F(SummaryViewTest, TheExportedFileEndsInMdUnlessItsNameHasAnExtension) {
  auto view = makeView(sampleSummary());
  const struct {
    const char* chosen;
    const char* written;
  } cases[] = {
      {"notes", "notes.md"},
      {"notes.md", "notes.md"},
      {"NOTES.MD", "NOTES.MD"},
      {"notes.txt", "notes.txt"},
      {"notes.", "notes.md"},
      {"v1.2 notes", "v1.2 notes.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    view->setSaveFileChooser([&](QWidget*, const QString&) { return std::optional(temp_.path() / "md" / c.chosen); });
    // The chooser runs inside exportMarkdown(), so making the folder after setting the chooser is
    // early enough.
    std::filesystem::create_directories(temp_.path() / "md");
    view->exportMarkdown();
    EXPECT_EQ(filesIn(temp_.path() / "md"), std::vector<std::string>{c.written});
    // Starts each case with an empty folder. Otherwise "notes.md" from the first case would still
    // be there for the second and could bring up a question about replacing it.
    std::filesystem::remove_all(temp_.path() / "md");
  }
}

// A name the dialog took as it stands but the export gives ".md" may name a
// file the dialog never asked about: replacing that one is asked first.
TEST_F(SummaryViewTest, AnExportThatWouldReplaceAnUnseenFileAsksFirst) {
  const SummaryDocument s = sampleSummary();
  auto view = makeView(s);
  const std::filesystem::path folder = temp_.path() / "asked";
  const struct {
    bool existing;
    const char* answer;  // the button clicked; null when no question is expected
    bool replaced;
  } cases[] = {
      {true, "Cancel", false},
      {true, "Replace", true},
      {false, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "no file");
    std::filesystem::create_directories(folder);
    if (c.existing) temp_.write("asked/v1.2 notes.md", "the earlier notes\n");
    std::vector<std::string> questions;
    view->setMessageBoxRunner([&](QMessageBox& box) {
      questions.push_back(box.text().toStdString());
      // In a lambda, ASSERT leaves the lambda, not the test: the box is then left unanswered and
      // the failure is recorded.
      ASSERT_NE(box.defaultButton(), nullptr);
      EXPECT_EQ(box.defaultButton()->text(), "Cancel");
      // Enter and Escape both lead to Cancel, so an absent-minded key press keeps the earlier
      // file.
      EXPECT_EQ(box.escapeButton(), box.defaultButton());
      for (QAbstractButton* button : box.buttons()) {
        // Clicking the button by its text stands for the user's answer; the test has no open
        // dialog to click in.
        if (c.answer && button->text() == c.answer) button->click();
      }
    });
    // The chosen name lacks ".md", so a dialog would have looked for "v1.2 notes" and found
    // nothing, while the file really written is "v1.2 notes.md".
    view->setSaveFileChooser([&](QWidget*, const QString&) { return std::optional(folder / "v1.2 notes"); });
    view->exportMarkdown();
    if (c.answer) {
      EXPECT_EQ(questions,
                std::vector<std::string>{"\u201Cv1.2 notes.md\u201D already exists. Do you want to replace it?"});
    } else {
      EXPECT_TRUE(questions.empty());
    }
    // In the case without an earlier file the export is written with no question, so the new
    // Markdown is expected there too.
    EXPECT_EQ(testing::readFile(folder / "v1.2 notes.md"), c.replaced ? s.markdown() : "the earlier notes\n");
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"v1.2 notes.md"});
    std::filesystem::remove_all(folder);
  }
}

// The dialog opens in the documents folder when there is one, else at home.
TEST_F(SummaryViewTest, TheExportDialogOpensInTheDocumentsFolderOrAtHome) {
  const QByteArray home = qgetenv("HOME"), config = qgetenv("XDG_CONFIG_HOME");
  const std::filesystem::path user = temp_.path() / "user";
  std::filesystem::create_directories(user / "config");
  // Points the home and configuration folders into the test folder, so the result doesn't depend
  // on the folders of whoever runs the test.
  qputenv("HOME", QByteArray::fromStdString(user.string()));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((user / "config").string()));
  // There is no "Documents" folder yet, so the answer falls back to the home folder.
  EXPECT_EQ(SummaryView::exportFolder(), QString::fromStdString(user.string()));
  std::filesystem::create_directories(user / "Documents");
  EXPECT_EQ(SummaryView::exportFolder(), QString::fromStdString((user / "Documents").string()));
  // A documents folder named in the user's folder settings (XDG user dirs).
  std::filesystem::create_directories(user / "Papers");
  temp_.write("user/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  // "Documents" still exists at this point, so this also shows that the folder named in the
  // settings wins over the usual one.
  EXPECT_EQ(SummaryView::exportFolder(), QString::fromStdString((user / "Papers").string()));
  qputenv("HOME", home);
  // qgetenv() gives a null array for an unset variable and an empty one for a variable set to
  // nothing. The environment belongs to the whole process, so later tests must find it as it was.
  if (config.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", config);
  }
}

TEST_F(SummaryViewTest, DefaultExportNameKeepsTheTitleInOneFileName) {
  EXPECT_EQ(SummaryView::defaultExportName("Dune"), QString::fromUtf8("Dune — Summary.md"));
  EXPECT_EQ(SummaryView::defaultExportName("AC/DC"), QString::fromUtf8("AC-DC — Summary.md"));
  // Control characters become spaces and leading dots underscores, so the
  // name is one visible, ordinary file name.
  const struct {
    // A std::string because one title holds a NUL byte: its length of 9 is given, as it would
    // otherwise end after "Nul". "\x7f" and "Delete" are separate literals because "De" would be
    // read as more hex digits.
    std::string title;
    // Each leading dot becomes one underscore, so "..hidden" gives "__hidden", while the dots in
    // "A.B. Smith" stay. Control characters turn into one space each, the final bell of "Nul Bell"
    // included.
    const char* name;
  } cases[] = {
      {"Line\nBreak\tTab", "Line Break Tab — Summary.md"},
      {std::string("Nul\0Bell\a", 9), "Nul Bell  — Summary.md"},
      {"\x7f" "Delete", " Delete — Summary.md"},
      {"..hidden", "__hidden — Summary.md"},
      {".", "_ — Summary.md"},
      {"A.B. Smith", "A.B. Smith — Summary.md"},
      {"\xc2\x85Next line", " Next line — Summary.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryView::defaultExportName(c.title), QString::fromUtf8(c.name)) << c.title;
}

// The proposed name is taken whole by the file dialog (which reads double
// quotes as a list of names and "~name" as a home folder) and by the file
// system (at most 255 bytes a name, with room for the temporary file written
// first), and the export lands in the folder chosen under exactly that name.
TEST_F(SummaryViewTest, TheProposedNameLandsWhereChosen) {
  const std::string longTitle = [] {
    std::string t;
    // 150 times two bytes makes 300, more than a file name may hold, so the title has to be cut. A
    // cut at an odd byte would split a character.
    for (int i = 0; i < 150; ++i) t += "\xc3\xa9";  // é, two bytes
    return t;
  }();
  const std::string longCombining = [] {
    std::string t = "a";
    // One byte for "e" and two for the accent, 100 times, plus the first "a": 301 bytes. A cut
    // between letter and accent gives valid UTF-8 but changes the last character.
    for (int i = 0; i < 100; ++i) t += "e\xcc\x81";  // e and a combining acute accent
    return t;
  }();
  const struct {
    std::string title;
    std::string name;  // empty: checked only for its length
  } cases[] = {
      {"AC/DC: Notes / Volume 1: \"Why?\"", "AC-DC: Notes - Volume 1: 'Why?' — Summary.md"},
      {"\"Quoted\" \"Twice\"", "'Quoted' 'Twice' — Summary.md"},
      {"Colons: and: more", "Colons: and: more — Summary.md"},
      {"", "Untitled — Summary.md"},
      {"~root", "_root — Summary.md"},
      {"~", "_ — Summary.md"},
      {"...", "___ — Summary.md"},
      {".config", "_config — Summary.md"},
      {"Tab\there", "Tab here — Summary.md"},
      {"Line\xe2\x80\xa8" "Separator", "Line Separator — Summary.md"},
      {"abc\xe2\x80\xae" "dm.exe", "abcdm.exe — Summary.md"},  // a right-to-left override goes
      {"What? * [Notes]", "What? * [Notes] — Summary.md"},
      {longTitle, ""},
      {longCombining, ""},
  };
  const std::filesystem::path folder = temp_.path() / "chosen";
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const QString name = SummaryView::defaultExportName(c.title);
    if (!c.name.empty()) {
      EXPECT_EQ(name.toStdString(), c.name);
    }
    const QByteArray bytes = name.toUtf8();
    EXPECT_LE(bytes.size(), SummaryView::kMaxExportNameBytes);
    EXPECT_TRUE(name.endsWith(QString::fromUtf8(" — Summary.md")));
    // A shortened title keeps whole characters from the start of the title.
    const QString kept = name.chopped(QString::fromUtf8(" — Summary.md").size());
    // Cases with a name written out were compared above, so just the two long titles go on to the
    // check of where they were cut.
    if (!c.name.empty() || c.title.empty()) continue;
    EXPECT_TRUE(QString::fromStdString(c.title).startsWith(kept));
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, QString::fromStdString(c.title));
    graphemes.setPosition(static_cast<int>(kept.size()));
    // False if the cut fell inside a visible character, for example between "e" and its combining
    // accent.
    EXPECT_TRUE(graphemes.isAtBoundary());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const QString name = SummaryView::defaultExportName(c.title);
    // The Qt file dialog, as the user accepts the proposal.
    QFileDialog dialog(nullptr, "Export", QString::fromStdString(folder.string()));
    // Qt's own dialog can be driven without being shown; a native one would be outside the test's
    // reach.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(name);
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(&dialog, "accept");
    ASSERT_EQ(dialog.selectedFiles().size(), 1);
    const std::filesystem::path chosen = dialog.selectedFiles().front().toStdString();
    // This would differ if the dialog took quotes as a list of names or "~root" as a home folder.
    EXPECT_EQ(chosen, folder / name.toStdString());
    // And the export itself.
    auto view = makeView(sampleSummary());
    // Any message is a failure here, a question about replacing a file included: the proposal
    // needs no change before it is written.
    view->setMessageBoxRunner([](QMessageBox& box) { ADD_FAILURE() << box.text().toStdString(); });
    view->setSaveFileChooser([&](QWidget*, const QString&) { return std::optional(chosen); });
    view->exportMarkdown();
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{name.toStdString()});
    std::filesystem::remove(chosen);
  }
}

TEST_F(SummaryViewTest, RewriteDepthKeepsTheRecordedGenre) {
  SummaryDocument s = sampleSummary();
  s.style = SummaryStyle{Depth::standard, Genre::fiction};
  // The default style differs from the recorded one in depth and genre, so the checks below can
  // tell which of the two a rewrite starts from.
  modelStore().setSummaryStyle({Depth::brief, Genre::automatic});
  auto view = makeView(s);
  // Compared with the depth recorded in the summary (standard), not with the default (brief).
  // Going by the default, this call would count as a change and start a task.
  view->rewriteDepth(Depth::standard);  // already selected: nothing happens
  EXPECT_TRUE(document_->summary().has_value());
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::brief, Genre::automatic}));
  EXPECT_FALSE(state_->hasTask(document_->id()));
  view->rewriteDepth(Depth::inDepth);
  // The new default joins the chosen depth with the genre recorded in the summary: in-depth and
  // fiction, not the earlier default's automatic.
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::inDepth, Genre::fiction}));
  EXPECT_EQ(document_->summary(), s);
  EXPECT_EQ(document_->status(), LibraryDocument::Status::reading);
  EXPECT_TRUE(state_->hasTask(document_->id()));
  // A rewrite that fails leaves the previous summary in place, and the book complete.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_->tasks().empty(); }, 5000));
  EXPECT_EQ(document_->status(), LibraryDocument::Status::complete);
  EXPECT_EQ(document_->summary(), s);
}

TEST_F(SummaryViewTest, MenuShowsTheDefaultStyleWithoutARecordedOne) {
  modelStore().setSummaryStyle({Depth::brief, Genre::automatic});
  auto view = makeView(sampleSummary());
  QMenu* menu = view->toolbarActions()[0]->menu();
  ASSERT_NE(menu, nullptr);
  // The menu isn't opened in this test, so the signal that precedes opening is sent by hand to
  // bring its check marks up to date.
  emit menu->aboutToShow();
  QStringList checked, entries;
  for (QAction* action : menu->actions()) {
    // Entries that can't be checked are passed over, so the list holds just the three depths and
    // the four genres.
    if (!action->isCheckable()) continue;
    entries << action->text();
    if (action->isChecked()) checked << action->text();
  }
  EXPECT_EQ(entries, QStringList({"Brief", "Standard", "In-depth", "Detect automatically", "Fiction",
                                  "Non-fiction", QString::fromUtf8("Textbook — re-reads the book")}));
  EXPECT_EQ(checked, QStringList({"Brief", "Detect automatically"}));
  menu->actions().last()->trigger();
  // Picking a genre leaves the depth alone: "brief" comes from the default, as this summary has no
  // recorded style.
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::brief, Genre::textbook}));
  EXPECT_TRUE(document_->summary().has_value());
  EXPECT_TRUE(state_->hasTask(document_->id()));
}

TEST_F(SummaryViewTest, ToolbarTextsAndHelp) {
  auto view = makeView(sampleSummary());
  const auto actions = view->toolbarActions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Rewrite");
  EXPECT_EQ(actions[1]->text(), "Copy");
  EXPECT_EQ(actions[2]->text(), "Export");
  EXPECT_EQ(actions[1]->toolTip(), "Copy the summary as Markdown");
  EXPECT_EQ(actions[2]->toolTip(), "Export the summary as a Markdown file");
  EXPECT_TRUE(actions[0]->toolTip().startsWith("Rewrite this summary at a different depth"));
}

// The whole chain of one book: summarised, asked about, its file deleted, then
// regenerated, rewritten and resumed after an interruption. Nothing the user
// made is lost on the way.
TEST(KeptWorkTest, ASummarisedBookWithoutItsFileKeepsItsSummaryAndChatThroughEveryRestart) {
  testing::qtApp();
  testing::TempDir temp;
  const auto file = temp.write("books/Lighthouse.epub", "a book");
  AppState::Services services;
  services.settings = std::make_shared<SettingsStore>(temp.path() / "settings.json");
  services.settings->set(ModelStore::kSelectedTierKey, std::string("gemma4-e2b"));
  services.modelsDirectory = temp.path() / "models";
  services.chunkCacheDirectory = temp.path() / "cache";
  auto generator = std::make_shared<testing::ScriptedTextGenerator>();
  // One reply with all three headings serves each request of the chain, whether for a chapter, the
  // whole book or the chat.
  generator->setDefaultReply(testing::ScriptedReply::answer(
      "## SUMMARY\nThe keeper searches for a lost ship.\n\n## KEY POINTS\n- a ship is lost\n\n"
      "## SYNOPSIS\nA keeper and a lost ship.\n"));
  services.summarizer = generator;
  services.readDocument = [](const std::filesystem::path& path, bool, const OCRProgress&,
                             std::stop_token) -> ImportedDocument {
    // Works until the file is removed below and throws from then on. As check() allows no error
    // message, the later steps have to manage with what was kept from the first reading.
    if (!std::filesystem::exists(path)) throw ImportError::fileUnreadable("The file is gone.");
    ImportedDocument book;
    book.title = "Lighthouse";
    book.chapters.push_back(Chapter{"One", 1, {"The keeper counted the ships every night."}});
    return book;
  };
  AppState state(std::move(services));
  LibraryStore store(temp.path() / "library.sqlite");
  const auto settle = [&] { return QTest::qWaitFor([&] { return state.tasks().empty(); }, 5000); };

  state.importFiles({file}, &store);
  ASSERT_TRUE(settle());
  auto document = store.documents().front();
  ASSERT_EQ(document->status(), LibraryDocument::Status::complete);

  auto chat = state.chatController(document, &store);
  bool prepared = false;
  chat->prepare([&] { prepared = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return prepared; }, 5000));
  chat->send("Who counts the ships?");
  // The answer is complete once the controller has no generation task left.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !chat->generationTask(); }, 5000));
  const auto conversation = document->chatHistory();
  // Two turns: the question and its answer. This copy is what each later step is compared with.
  ASSERT_EQ(conversation.size(), 2u);

  std::filesystem::remove(file);
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // An ASSERT in here ends check() alone; the test goes on to the next step with the failure
    // recorded under the name of this one.
    ASSERT_TRUE(settle());
    EXPECT_EQ(document->status(), LibraryDocument::Status::complete);
    EXPECT_FALSE(document->errorMessage());
    EXPECT_TRUE(document->summary());
    EXPECT_EQ(document->chatHistory(), conversation);
  };
  {
    SummaryView view(state, &store, document);
    view.regenerate();
    check("regenerate");
    // Asking for the depth already shown does nothing, so one that differs is picked: in-depth if
    // the summary is brief, otherwise brief.
    view.rewriteDepth(view.currentStyle().depth == SummaryStyle::Depth::brief ? SummaryStyle::Depth::inDepth
                                                                             : SummaryStyle::Depth::brief);
    check("rewrite");
  }
  // Puts the book in the state of one whose processing was cut off, which is where resuming
  // starts.
  document->markInterrupted();
  state.resumeProcessing(document, &store);
  check("resume");

  // A chat opened afresh is ready and shows the conversation.
  state.discardChatController(document->id());
  // Both the state's controller and this pointer are let go, so that the next one has to load the
  // conversation again instead of still having it in memory.
  chat.reset();
  auto reopened = state.chatController(document, &store);
  prepared = false;
  reopened->prepare([&] { prepared = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return prepared; }, 5000));
  EXPECT_TRUE(reopened->state().isReady()) << reopened->state().message;
  EXPECT_EQ(reopened->turns(), conversation);
  // And the disk says the same.
  const UUID id = document->id();
  ASSERT_TRUE(store.save());
  // A second store on the same file sees just what was saved, while the first could answer from
  // memory. That is why save() must come before it.
  LibraryStore reread(temp.path() / "library.sqlite");
  EXPECT_TRUE(reread.document(id)->summary());
  EXPECT_EQ(reread.document(id)->chatHistory(), conversation);
}

TEST(MarkdownFileTest, ReadsInvalidUTF8WithReplacementCharacters) {
  testing::TempDir temp;
  // 0xC3 starts a two-byte character, but 0x28 is "(" and can't continue one. Just the broken byte
  // is replaced, and the bracket after it is kept.
  const auto path = temp.write("bad.md", std::string("ok \xC3\x28 end"));
  EXPECT_EQ(MarkdownFile::read(path).text, "ok \uFFFD( end");
  EXPECT_EQ(MarkdownFile::read(temp.path() / "missing.md").text, "");
  // A folder, like a missing file, reads as empty text instead of throwing; a caller can't tell
  // either from an empty file.
  EXPECT_EQ(MarkdownFile::read(temp.path()).text, "");
}

TEST(MarkdownFileTest, WriteFailsWithASentence) {
  testing::TempDir temp;
  MarkdownFile file{"# Summary\n"};
  file.write(temp.path() / "s.md");
  EXPECT_EQ(testing::readFile(temp.path() / "s.md"), "# Summary\n");
  // The folder "no" doesn't exist and write() doesn't create it; the error is of the kind whose
  // text is meant for the user.
  EXPECT_THROW(file.write(temp.path() / "no" / "s.md"), UserFacingError);
}

TEST(MarkdownFileTest, WriteReplacesOnlyARegularFile) {
  testing::TempDir temp;
  const std::filesystem::path pipe = temp.path() / "pipe.md";
  // A named pipe with nobody reading it: opening it for writing in the plain way would wait for a
  // reader, and renaming a finished file over it would remove the pipe. The write has to be
  // refused before either happens.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_THROW(MarkdownFile{"# Summary\n"}.write(pipe), UserFacingError);
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

}  // namespace
}  // namespace sorvan
