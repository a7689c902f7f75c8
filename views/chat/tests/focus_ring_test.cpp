// Every control that Tab reaches shows clearly that it has the keyboard
// focus, in the library window (its summary page, chat, drop zone and
// failure page), the settings window and the first-run sheet, in light and
// dark palettes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "library/library_store.h"
#include "views/library/tests/palettes.h"
#include "views/chat/chat_conversation_view.h"
#include "views/chat/chat_view.h"
#include "views/chat/model_picker_bar.h"
#include "views/chat/model_setup_view.h"
#include "views/chat/settings_view.h"
#include "views/chat/tests/view_test_support.h"
#include "views/library/document_detail_view.h"
#include "views/library/library_style.h"
#include "views/library/library_view.h"
#include "views/library/text_style.h"

namespace sorvan {
namespace {

using Role = ChatTurn::Role;

// How a control is named in failures: its object name, else its text, else
// its accessible name or tooltip, else its class.
QString nameOf(const QWidget* w) {
  if (!w->objectName().isEmpty()) return w->objectName();
  if (const auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty()) {
    return button->text();
  }
  if (!w->accessibleName().isEmpty()) return w->accessibleName();
  if (!w->toolTip().isEmpty()) return w->toolTip();
  return w->metaObject()->className();
}

// The controls Tab reaches from the window's current focus, in order, until
// it comes round again.
std::vector<QWidget*> tabStops(QWidget* window) {
  std::vector<QWidget*> stops;
  for (int i = 0; i < 80; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (now == nullptr || (!stops.empty() && now == stops.front())) break;
    if (std::find(stops.begin(), stops.end(), now) == stops.end()) stops.push_back(now);
  }
  return stops;
}

// Whether the control, once it has the keyboard focus, shows a line all
// round its edge: along each side, within 5 pixels of it, nine in ten places
// (the rounded corners left out) have a pixel that differs from the control
// without the focus by a contrast of 3:1 or more, what WCAG 2 asks of a
// focus indicator. An empty text when it does; else the sides that lack it.
std::string missingRing(QWidget* control, const QImage& unfocused) {
  control->window()->setAttribute(Qt::WA_KeyboardFocusChange);  // as a Tab leaves it
  control->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  const QImage focused = control->grab().toImage();
  if (focused.size() != unfocused.size()) return "its size changed";
  // A scrolling area shows it round what scrolls, inside its scroll bars.
  QRect area = focused.rect();
  if (auto* scrolling = qobject_cast<QAbstractScrollArea*>(control)) area = scrolling->viewport()->geometry();
  const auto changed = [&](int x, int y) {
    const QPoint at = area.topLeft() + QPoint(x, y);
    return contrastRatio(QColor(focused.pixel(at)), QColor(unfocused.pixel(at))) >= 3.0;
  };
  constexpr int kBand = 5, kCorner = 10;
  const int w = area.width(), h = area.height();
  // Along a side: for each place, whether some pixel of the band across it changed.
  const auto covered = [&](bool horizontal, bool far) {
    const int length = horizontal ? w : h;
    int places = 0, shown = 0;
    for (int along = kCorner; along < length - kCorner; ++along, ++places) {
      for (int across = 0; across < kBand; ++across) {
        const int depth = far ? (horizontal ? h : w) - 1 - across : across;
        if (horizontal ? changed(along, depth) : changed(depth, along)) {
          ++shown;
          break;
        }
      }
    }
    return places == 0 || shown * 10 >= places * 9;
  };
  std::string missing;
  if (!covered(true, false)) missing += " top";
  if (!covered(true, true)) missing += " bottom";
  if (!covered(false, false)) missing += " left";
  if (!covered(false, true)) missing += " right";
  return missing;
}

using testing::darkPalette;

// The application's palette for the life of a test.
class ScopedPalette {
 public:
  explicit ScopedPalette(std::optional<QPalette> palette) : old_(QApplication::palette()) {
    if (palette) QApplication::setPalette(*palette);
  }
  ~ScopedPalette() { QApplication::setPalette(old_); }

 private:
  QPalette old_;
};

class FocusRingTest;

// A window in a state to look at.
struct Scene {
  const char* name;
  // Opens the window, shown and active, and brings it to that state; returns it.
  std::function<QWidget*(FocusRingTest&)> open;
  // Controls Tab must reach there (by nameOf), among any others.
  QStringList controls;
};
void PrintTo(const Scene& scene, std::ostream* out) { *out << scene.name; }

class FocusRingTest : public ::testing::TestWithParam<std::tuple<Scene, bool /* dark palette */>> {
 public:
  FocusRingTest() {
    // As the application does at its start.
    libraryui::installFocusRings();
    library_ = std::make_unique<LibraryStore>(app_.folder.path() / "Library.sqlite");
    library_->setAutosaveEnabled(false);
    ModelStore store = app_.state->store();
    store.setSelectedTier(*ModelCatalog::tier("gemma4-e4b"));
  }
  ~FocusRingTest() override {
    testing::processEventsUntil([&] {
      for (const auto& [id, controller] : app_.state->chatControllers()) {
        if (controller->generationTask()) return false;
      }
      return true;
    });
  }

  // A summarised book (a failed one has no summary) with its text and the conversation given.
  std::shared_ptr<LibraryDocument> addBook(LibraryDocument::Status status, std::vector<ChatTurn> history = {}) {
    auto document = std::make_shared<LibraryDocument>(app_.folder.path() / "book.epub", DocumentFormat::epub);
    ImportedDocument book;
    book.title = "The Lamp";
    book.sourceFormat = DocumentFormat::epub;
    book.chapters = {{"The Keeper", std::nullopt, {"The keeper climbs the tower each night."}}};
    document->setExtractedDocument(book);
    SummaryDocument summary;
    summary.synopsis = "A lighthouse keeper and a storm.";
    summary.chapterSummaries = {{"The Keeper", "He tends the lamp.", {"Duty"}, std::nullopt}};
    summary.modelTierID = "gemma4-e4b";
    summary.promptVersion = 1;
    if (status != LibraryDocument::Status::failed) document->setSummary(summary);
    document->setStatus(status);
    document->setChatHistory(history);
    library_->insert(document);
    return document;
  }

  // The library window as the application builds it.
  LibraryView* openLibrary() {
    LibraryView::Hooks hooks;
    hooks.askContent = [this](const std::shared_ptr<LibraryDocument>& d, QWidget* parent) {
      return new ChatView(app_.state.get(), library_.get(), d, nullptr, parent);
    };
    hooks.modelPicker = [this](QWidget* parent) { return new ModelPickerBar(app_.state.get(), parent); };
    auto* view = new LibraryView(app_.state.get(), library_.get(), hooks);
    show(view);
    return view;
  }

  // Keeps the window for the test and brings it up.
  void show(QWidget* window) {
    window_.reset(window);
    window->resize(1000, 700);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
  }

  testing::TestAppState& app() { return app_; }

 private:
  testing::TestAppState app_;
  std::unique_ptr<LibraryStore> library_;
  std::unique_ptr<QWidget> window_;
};

TEST_P(FocusRingTest, EveryControlTabReachesDrawsItsFocus) {
  const auto& [scene, dark] = GetParam();
  ScopedPalette palette(dark ? std::optional(darkPalette()) : std::nullopt);
  QWidget* window = scene.open(*this);
  ASSERT_NE(window, nullptr);
  QCoreApplication::processEvents();
  const std::vector<QWidget*> stops = tabStops(window);
  QStringList reached;
  for (QWidget* stop : stops) reached << nameOf(stop);
  for (const QString& control : scene.controls) {
    EXPECT_TRUE(reached.contains(control)) << control.toStdString() << " not among " << reached.join(", ").toStdString();
  }
  // Each control without the focus, then with it from the keyboard.
  std::map<QWidget*, QImage> unfocused;
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
  QCoreApplication::processEvents();
  for (QWidget* stop : stops) unfocused[stop] = stop->grab().toImage();
  for (QWidget* stop : stops) {
    EXPECT_EQ(missingRing(stop, unfocused[stop]), "")
        << nameOf(stop).toStdString() << " (" << stop->metaObject()->className() << ") shows no focus on these sides";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FocusRingTest,
    ::testing::Combine(
        ::testing::Values(
            Scene{"SummaryPage",
                  [](FocusRingTest& t) -> QWidget* {
                    t.addBook(LibraryDocument::Status::failed);
                    auto book = t.addBook(LibraryDocument::Status::complete);
                    LibraryView* view = t.openLibrary();
                    view->setSelection(book);
                    return view;
                  },
                  {"Import", "Delete Failed", "searchField", "documentList", "modelMenu", "Summary", "Ask",
                   "rewriteButton", "Copy", "Export", "chapterLabel", "QScrollArea"}},
            Scene{"Chat",
                  [](FocusRingTest& t) -> QWidget* {
                    const std::vector<Passage> sources{{std::string("The Keeper"), "The keeper climbs the tower."}};
                    auto book = t.addBook(LibraryDocument::Status::complete,
                                          {ChatTurn::make(Role::user, "Who keeps the lamp?"),
                                           ChatTurn::make(Role::assistant, "The keeper does.", sources)});
                    LibraryView* view = t.openLibrary();
                    view->setSelection(book);
                    view->detailView()->setMode(DocumentDetailView::Mode::ask);
                    ChatConversationView* chat = nullptr;
                    EXPECT_TRUE(testing::processEventsUntil([&] {
                      chat = view->findChild<ChatConversationView*>();
                      return chat && chat->page() == ChatConversationView::Page::ready;
                    }));
                    // A question typed: Send is enabled.
                    if (chat) chat->setInput("And the storm?");
                    return view;
                  },
                  {"Summary", "Ask", "transcript", "Copy", "sourcesButton", "sorvan::ChatInputField",
                   "Clear conversation", "Send"}},
            Scene{"DropZone", [](FocusRingTest& t) -> QWidget* { return t.openLibrary(); },
                  {"Import", "searchField", "modelMenu", "chooseFileButton"}},
            Scene{"FailurePage",
                  [](FocusRingTest& t) -> QWidget* {
                    auto book = t.addBook(LibraryDocument::Status::failed);
                    LibraryView* view = t.openLibrary();
                    view->setSelection(book);
                    return view;
                  },
                  {"Import", "Delete Failed", "documentList", "unavailableButton"}},
            Scene{"Settings",
                  [](FocusRingTest& t) -> QWidget* {
                    t.app().installModel(*ModelCatalog::tier("gemma4-e4b"));
                    auto* settings = new SettingsView(t.app().state.get());
                    t.show(settings);
                    return settings;
                  },
                  {"QComboBox", "Use extended reasoning for the final summary", "deleteModel",
                   "Clear Summarization Cache"}},
            Scene{"FirstRunSheet",
                  [](FocusRingTest& t) -> QWidget* {
                    auto* sheet = new ModelSetupView(t.app().state.get(), 16ull << 30);
                    t.show(sheet);
                    return sheet;
                  },
                  {"card:gemma4-e2b", "card:gemma4-e4b"}}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Dark" : "Light");
    });

}  // namespace
}  // namespace sorvan
