// The summary page: which sections and texts appear, and the rewrite,
// regenerate, copy and export actions against a test application state.
#include "views/library/summary_view.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QImage>
#include <QScrollArea>
#include <QSet>
#include <QScrollBar>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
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
#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan {
namespace {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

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
  s.promptVersion = 1;
  s.generatedAt = Date::fromSecondsSince1970(1'700'000'000);
  return s;
}

class SummaryViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtApp();
    settings_ = std::make_shared<SettingsStore>(temp_.path() / "settings.json");
    AppState::Services services;
    services.settings = settings_;
    services.modelsDirectory = temp_.path() / "models";
    services.chunkCacheDirectory = temp_.path() / "cache";
    services.summarizer = std::make_shared<testing::ScriptedTextGenerator>();
    services.readDocument = [](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token) -> ImportedDocument {
      throw UserFacingError("The test cannot read books.");
    };
    state_ = std::make_unique<AppState>(std::move(services));
    store_ = std::make_unique<LibraryStore>(temp_.path() / "library.sqlite");
    document_ = std::make_shared<LibraryDocument>(temp_.path() / "Dune.epub", DocumentFormat::epub);
    document_->setAuthor("Frank Herbert");
    document_->setChapterCount(1);
    document_->setStatus(LibraryDocument::Status::complete);
    store_->insert(document_);
    store_->save();
  }

  void TearDown() override {
    // Let any processing started by an action finish before the state goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state_->tasks().empty(); }, 5000));
  }

  std::unique_ptr<SummaryView> makeView(const SummaryDocument& summary) {
    document_->setSummary(summary);
    return std::make_unique<SummaryView>(*state_, store_.get(), document_);
  }

  static QStringList labelTexts(const QWidget& root, const char* name) {
    QStringList texts;
    for (QLabel* label : root.findChildren<QLabel*>(name)) texts << label->text();
    return texts;
  }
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
  ModelStore modelStore() const { return state_->store(); }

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
  EXPECT_EQ(labelTexts(*view, "sectionHeading"),
            QStringList({"SYNOPSIS", "THEMES", "KEY TAKEAWAYS", "CHAPTER BY CHAPTER", "NOTABLE QUOTES"}));
  EXPECT_EQ(labelTexts(*view, "summaryFooter"), QStringList({"Summarized on-device · Gemma 4 E4B — Balanced"}));
  const auto quotes = view->findChildren<MarkdownText*>("quoteText");
  ASSERT_EQ(quotes.size(), 1);
  EXPECT_EQ(quotes[0]->content(), "\u201CThe spice must flow.\u201D");
  EXPECT_TRUE(quotes[0]->textLabels()[0]->font().italic());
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
  EXPECT_EQ(rows[3]->label(), "Chapter 4");
  for (auto* row : rows) {
    EXPECT_FALSE(row->isExpanded());
    EXPECT_EQ(row->content(), nullptr);  // made when first opened
  }
  QWidget* box = view->findChild<QWidget*>("chapterBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->findChildren<QFrame*>("boxDivider").size(), 3);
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
  QApplication::processEvents();
  EXPECT_EQ(labelTexts(*view, "summaryTitle"), QStringList({"Dune Messiah"}));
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

  document_->setTitle("Dune Messiah");
  document_->setAuthor("F. Herbert");
  document_->setChapterCount(4);
  QApplication::processEvents();
  EXPECT_EQ(labelTexts(*view, "summaryTitle"), QStringList({"Dune Messiah"}));
  EXPECT_EQ(labelTexts(*view, "summaryAuthor"), QStringList({"F. Herbert"}));
  QStringList chips;
  for (QLabel* chip : view->findChildren<QLabel*>("summaryChip")) chips << chip->property("chipText").toString();
  EXPECT_TRUE(chips.contains("4 chapters")) << chips.join(", ").toStdString();
  EXPECT_EQ(view->findChildren<MarkdownView*>(), texts);  // the same texts, not drawn again
  for (const MarkdownView* text : texts) EXPECT_EQ(text->renderCount(), 1) << text->content();

  SummaryDocument changed = sampleSummary();
  changed.synopsis = "A changed synopsis.";
  document_->setSummary(changed);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const auto redrawn = view->findChildren<MarkdownView*>();
  ASSERT_FALSE(redrawn.isEmpty());
  EXPECT_EQ(redrawn[0]->content(), "A changed synopsis.");
  for (const MarkdownView* text : redrawn) EXPECT_EQ(text->renderCount(), 1) << text->content();
}

TEST_F(SummaryViewTest, TextbookStyleChangesHeadingsAndAddsDepthChip) {
  SummaryDocument s = sampleSummary();
  s.style = SummaryStyle{Depth::inDepth, Genre::textbook};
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

TEST_F(SummaryViewTest, GlossaryDependsOnlyOnItsPresence) {
  SummaryDocument s = sampleSummary();
  s.style = SummaryStyle{Depth::standard, Genre::fiction};
  s.glossary = std::vector<SummaryDocument::GlossaryEntry>{{"Spice", "A *drug*."}, {"Fremen", "Desert people."}};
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
  for (std::int64_t version : {0, 2}) {
    SummaryDocument s = sampleSummary();
    s.promptVersion = version;
    auto view = makeView(s);
    ASSERT_EQ(view->findChildren<QWidget*>("summaryBanner").size(), 1) << version;
  }
  SummaryDocument s = sampleSummary();
  s.promptVersion = 0;
  s.style = SummaryStyle{Depth::inDepth, Genre::textbook};
  modelStore().setSummaryStyle({Depth::standard, Genre::automatic});
  auto view = makeView(s);
  EXPECT_TRUE(labelTexts(*view, "summaryBannerText")[0].endsWith(
      "This summary was made with an older version of Sorvan's prompts."));
  const auto before = document_->summaryJSON();
  QSignalSpy gone(view.get(), &SummaryView::toolbarActionsChanged);
  view->findChild<QPushButton*>("regenerateButton")->click();
  // The summary stays until a new one is stored.
  EXPECT_EQ(document_->summaryJSON(), before);
  EXPECT_EQ(document_->status(), LibraryDocument::Status::reading);
  EXPECT_TRUE(state_->hasTask(document_->id()));
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::standard, Genre::automatic}));
  EXPECT_EQ(gone.count(), 0);
  EXPECT_FALSE(view->toolbarActions().isEmpty());
  // The queued processing fails on the unreadable file and records why; the
  // old summary is still there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_->tasks().empty(); }, 5000));
  EXPECT_EQ(document_->status(), LibraryDocument::Status::failed);
  EXPECT_EQ(document_->errorMessage(), std::optional<std::string>("The test cannot read books."));
  EXPECT_EQ(document_->summaryJSON(), before);
}

TEST_F(SummaryViewTest, LongWordsWrapInsteadOfScrollingSideways) {
  const std::string url = "https://example.org/" + std::string(300, 'x');
  SummaryDocument summary = sampleSummary();
  summary.synopsis = "See " + url + " for more.";
  summary.chapterSummaries[0].summary = std::string(200, 'y');
  summary.quotes = {std::string(150, 'z')};
  for (const SummaryDocument& shown : {sampleSummary(), summary}) {
    auto view = makeView(shown);
    // The detail pane beside the sidebar in a window of the minimum size.
    view->resize(640, 560);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    auto* scroll = view->findChild<QAbstractScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return scroll->horizontalScrollBar()->maximum() == 0; }, 2000))
        << "content wider than the page by " << scroll->horizontalScrollBar()->maximum() << " px";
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
    QCoreApplication::processEvents();
    document_->setSummary(summary);
  }
  QTest::qWait(50);
  for (QLabel* label : view->findChildren<QLabel*>()) {
    if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().left(40).toStdString());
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
  for (auto* group : view->findChildren<DisclosureGroup*>()) group->setExpanded(true);
  auto* scroll = view->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QWidget* footer = view->findChild<QLabel*>("summaryFooter");
  ASSERT_NE(footer, nullptr);
  const auto blankBelowFooter = [&] {
    QWidget* canvas = scroll->widget();
    return canvas->height() - footer->mapTo(canvas, QPoint(0, footer->height())).y();
  };
  QTest::qWait(100);
  EXPECT_TRUE(QTest::qWaitFor([&] { return blankBelowFooter() <= 28; }, 2000))
      << blankBelowFooter() << " px of blank page below the footer";
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  EXPECT_TRUE(footer->visibleRegion().boundingRect().height() > 0) << "the end of the page shows no footer";
}

// Tab reaches the Rewrite, Copy and Export buttons and every chapter row, and
// a chapter row with the keyboard focus is drawn with a focus ring.
TEST_F(SummaryViewTest, TabReachesTheActionsAndTheChapterRowsAndFocusIsDrawn) {
  auto view = makeView(sampleSummary());
  view->resize(700, 600);
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  QSet<QString> reached;
  QList<QWidget*> chapterLabels;
  view->setFocus();
  for (int i = 0; i < 40; ++i) {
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
  row->clearFocus();
  const QImage unfocused = row->grab().toImage();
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
  document_->setSummaryJSON(std::string("{\"synopsis\": 12}"));
  SummaryView view(*state_, store_.get(), document_);
  EXPECT_TRUE(view.findChildren<QLabel*>("summaryTitle").isEmpty());
  EXPECT_TRUE(view.toolbarActions().isEmpty());
  EXPECT_TRUE(view.findChild<QWidget*>("summaryToolbar")->isHidden());
}

TEST_F(SummaryViewTest, CopyPutsTheMarkdownOnTheClipboard) {
  const SummaryDocument s = sampleSummary();
  auto view = makeView(s);
  QApplication::clipboard()->setText("old");
  view->toolbarActions()[1]->trigger();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), s.markdown());
}

TEST_F(SummaryViewTest, ExportWritesTheMarkdownUnderTheDefaultName) {
  const SummaryDocument s = sampleSummary();
  auto view = makeView(s);
  QString proposed;
  bool exportingDuringDialog = false;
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
  // A cancelled dialog and an unwritable target are both silent.
  view->setSaveFileChooser([](QWidget*, const QString&) { return std::optional<std::filesystem::path>(); });
  view->exportMarkdown();
  view->setSaveFileChooser([&](QWidget*, const QString&) {
    return std::optional<std::filesystem::path>(temp_.path() / "missing" / "x.md");
  });
  EXPECT_NO_THROW(view->exportMarkdown());
}

TEST_F(SummaryViewTest, DefaultExportNameKeepsTheTitleInOneFileName) {
  EXPECT_EQ(SummaryView::defaultExportName("Dune"), QString::fromUtf8("Dune — Summary.md"));
  EXPECT_EQ(SummaryView::defaultExportName("AC/DC"), QString::fromUtf8("AC-DC — Summary.md"));
  // Control characters become spaces and leading dots underscores, so the
  // name is one visible, ordinary file name.
  const struct {
    std::string title;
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

TEST_F(SummaryViewTest, RewriteDepthKeepsTheRecordedGenre) {
  SummaryDocument s = sampleSummary();
  s.style = SummaryStyle{Depth::standard, Genre::fiction};
  modelStore().setSummaryStyle({Depth::brief, Genre::automatic});
  auto view = makeView(s);
  view->rewriteDepth(Depth::standard);  // already selected: nothing happens
  EXPECT_TRUE(document_->summary().has_value());
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::brief, Genre::automatic}));
  EXPECT_FALSE(state_->hasTask(document_->id()));
  view->rewriteDepth(Depth::inDepth);
  EXPECT_EQ(modelStore().summaryStyle(), (SummaryStyle{Depth::inDepth, Genre::fiction}));
  EXPECT_EQ(document_->summary(), s);
  EXPECT_EQ(document_->status(), LibraryDocument::Status::reading);
  EXPECT_TRUE(state_->hasTask(document_->id()));
  // A rewrite that fails leaves the previous summary in place.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_->tasks().empty(); }, 5000));
  EXPECT_EQ(document_->status(), LibraryDocument::Status::failed);
  EXPECT_EQ(document_->summary(), s);
}

TEST_F(SummaryViewTest, MenuShowsTheDefaultStyleWithoutARecordedOne) {
  modelStore().setSummaryStyle({Depth::brief, Genre::automatic});
  auto view = makeView(sampleSummary());
  QMenu* menu = view->toolbarActions()[0]->menu();
  ASSERT_NE(menu, nullptr);
  emit menu->aboutToShow();
  QStringList checked, entries;
  for (QAction* action : menu->actions()) {
    if (!action->isCheckable()) continue;
    entries << action->text();
    if (action->isChecked()) checked << action->text();
  }
  EXPECT_EQ(entries, QStringList({"Brief", "Standard", "In-depth", "Detect automatically", "Fiction",
                                  "Non-fiction", QString::fromUtf8("Textbook — re-reads the book")}));
  EXPECT_EQ(checked, QStringList({"Brief", "Detect automatically"}));
  menu->actions().last()->trigger();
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
  generator->setDefaultReply(testing::ScriptedReply::answer(
      "## SUMMARY\nThe keeper searches for a lost ship.\n\n## KEY POINTS\n- a ship is lost\n\n"
      "## SYNOPSIS\nA keeper and a lost ship.\n"));
  services.summarizer = generator;
  services.readDocument = [](const std::filesystem::path& path, bool, const OCRProgress&,
                             std::stop_token) -> ImportedDocument {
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return !chat->generationTask(); }, 5000));
  const auto conversation = document->chatHistory();
  ASSERT_EQ(conversation.size(), 2u);

  std::filesystem::remove(file);
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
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
    view.rewriteDepth(view.currentStyle().depth == SummaryStyle::Depth::brief ? SummaryStyle::Depth::inDepth
                                                                             : SummaryStyle::Depth::brief);
    check("rewrite");
  }
  document->markInterrupted();
  state.resumeProcessing(document, &store);
  check("resume");

  // A chat opened afresh is ready and shows the conversation.
  state.discardChatController(document->id());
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
  LibraryStore reread(temp.path() / "library.sqlite");
  EXPECT_TRUE(reread.document(id)->summary());
  EXPECT_EQ(reread.document(id)->chatHistory(), conversation);
}

TEST(MarkdownFileTest, ReadsInvalidUTF8WithReplacementCharacters) {
  testing::TempDir temp;
  const auto path = temp.write("bad.md", std::string("ok \xC3\x28 end"));
  EXPECT_EQ(MarkdownFile::read(path).text, "ok \uFFFD( end");
  EXPECT_EQ(MarkdownFile::read(temp.path() / "missing.md").text, "");
  EXPECT_EQ(MarkdownFile::read(temp.path()).text, "");
}

TEST(MarkdownFileTest, WriteFailsWithASentence) {
  testing::TempDir temp;
  MarkdownFile file{"# Summary\n"};
  file.write(temp.path() / "s.md");
  EXPECT_EQ(testing::readFile(temp.path() / "s.md"), "# Summary\n");
  EXPECT_THROW(file.write(temp.path() / "no" / "s.md"), UserFacingError);
}

}  // namespace
}  // namespace sorvan
