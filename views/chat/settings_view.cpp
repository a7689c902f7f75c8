#include "views/chat/settings_view.h"

#include <algorithm>
#include <cstdio>

#include <QCheckBox>
#include <QApplication>
#include <QCoreApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QKeyEvent>
#include <QShowEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/app_state.h"
#include "generation/mlx_summarizer.h"
#include "views/chat/chat_style.h"

namespace sorvan {

namespace cs = chatstyle;

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QGroupBox* section(const char* title, QWidget* parent) {
  auto* box = new QGroupBox(QString::fromUtf8(title), parent);
  auto* column = new QVBoxLayout(box);
  column->setSpacing(6);
  return box;
}

// "~/..." for a folder below the home folder.
QString displayPath(const std::filesystem::path& folder) {
  const QString path = QString::fromStdString(folder.string());
  const QString home = QDir::homePath();
  if (path == home) return QStringLiteral("~");
  if (path.startsWith(home + "/")) return "~" + path.mid(home.size());
  return path;
}

// Runs `work` on a pool thread, then `done` on the main thread while `owner` exists.
void runInBackground(QObject* owner, std::function<void()> work, std::function<void()> done) {
  QPointer<QObject> guard(owner);
  QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done), guard] {
    work();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, guard] {
          if (guard) done();
        },
        Qt::QueuedConnection);
  });
}

// The settings window that showSettingsWindow brings up: the first one made
// (the application's own), or one it made itself.
QPointer<SettingsView>& sharedWindow() {
  static QPointer<SettingsView> window;
  return window;
}

}  // namespace

SettingsView::SettingsView(AppState* appState, QWidget* parent) : QWidget(parent), appState_(appState) {
  setWindowTitle(tr("Settings"));
  setFixedWidth(480);
  // The form scrolls when the window is shorter than its content; its
  // wrapped captions then always get the height they need.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* form = new QVBoxLayout(content);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(14);
  form->addWidget(buildStyleSection());
  form->addWidget(buildModelSection());
  form->addWidget(buildDownloadedSection());
  form->addWidget(buildCacheSection());
  form->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  content_ = content;
  updateStyleTexts();
  updateTierTexts();
  rebuildDownloadedModels();
  // A model downloaded or deleted anywhere else shows here too; a hidden
  // window reads the folders again when it is shown.
  connect(appState_, &AppState::downloadedModelsChanged, this, [this] {
    if (isVisible()) rebuildDownloadedModels();
  });
  if (!sharedWindow()) sharedWindow() = this;
}

QWidget* SettingsView::buildStyleSection() {
  QGroupBox* box = section("Summary Style", this);
  auto* column = static_cast<QVBoxLayout*>(box->layout());

  auto* depthRow = new QHBoxLayout;
  depthRow->addWidget(new QLabel(tr("Depth"), box));
  depthPicker_ = new QComboBox(box);
  for (SummaryStyle::Depth depth : kAllSummaryDepths) {
    depthPicker_->addItem(qs(title(depth)), QString::fromUtf8(rawValue(depth).data()));
  }
  depthPicker_->setCurrentIndex(static_cast<int>(depth_));
  depthRow->addWidget(depthPicker_, 1);
  column->addLayout(depthRow);
  depthDescription_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), box);
  column->addWidget(depthDescription_);

  auto* genreRow = new QHBoxLayout;
  genreRow->addWidget(new QLabel(tr("Treat books as"), box));
  genrePicker_ = new QComboBox(box);
  for (SummaryStyle::Genre genre : kAllSummaryGenres) {
    genrePicker_->addItem(qs(title(genre)), QString::fromUtf8(rawValue(genre).data()));
  }
  genrePicker_->setCurrentIndex(static_cast<int>(genre_));
  genreRow->addWidget(genrePicker_, 1);
  column->addLayout(genreRow);
  genreDescription_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), box);
  column->addWidget(genreDescription_);

  reasoningToggle_ = new QCheckBox(tr("Use extended reasoning for the final summary"), box);
  reasoningToggle_->setChecked(extendedReasoning_);
  column->addWidget(reasoningToggle_);
  column->addWidget(cs::makeLabel(
      tr("Lets the model think before writing the overall synopsis, themes, and takeaways. Adds time to one step "
         "only \u2014 the per-chapter passes are unaffected. Turn off if summaries feel slow or worse."),
      cs::TextStyle::caption, cs::secondary(this), box));
  column->addWidget(cs::makeLabel(
      tr("Applies to newly imported documents. Any existing summary can be rewritten from its own toolbar."),
      cs::TextStyle::caption, cs::tertiary(this), box));

  connect(depthPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) setDepth(kAllSummaryDepths[static_cast<std::size_t>(index)]);
  });
  connect(genrePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) setGenre(kAllSummaryGenres[static_cast<std::size_t>(index)]);
  });
  connect(reasoningToggle_, &QCheckBox::toggled, this, &SettingsView::setExtendedReasoning);
  return box;
}

QWidget* SettingsView::buildModelSection() {
  QGroupBox* box = section("Summarization Model", this);
  auto* column = static_cast<QVBoxLayout*>(box->layout());
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr("Model"), box));
  modelPicker_ = new QComboBox(box);
  // The built-in model leads the list where the catalogue offers it; on Linux
  // it never does, so the five downloadable models are the whole list.
  for (const ModelTier& tier : ModelCatalog::allTiers()) {
    modelPicker_->addItem(QString::fromStdString(tier.displayName), QString::fromStdString(tier.id));
  }
  modelPicker_->setCurrentIndex(-1);
  row->addWidget(modelPicker_, 1);
  column->addLayout(row);
  tierSummary_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), box);
  tierFacts_ = cs::makeLabel({}, cs::TextStyle::caption, cs::tertiary(this), box);
  column->addWidget(tierSummary_);
  column->addWidget(tierFacts_);
  connect(modelPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) setSelectedTierID(modelPicker_->itemData(index).toString().toStdString());
  });
  return box;
}

QWidget* SettingsView::buildDownloadedSection() {
  QGroupBox* box = section("Downloaded Models", this);
  auto* column = static_cast<QVBoxLayout*>(box->layout());
  downloadedModels_ = new QWidget(box);
  downloadedRows_ = new QVBoxLayout(downloadedModels_);
  downloadedRows_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(downloadedModels_);
  // The folder is named as it really is on this system.
  column->addWidget(cs::makeLabel(
      tr("Models live in %1. Deleting one frees the disk space; it re-downloads on next use.")
          .arg(displayPath(appState_->store().modelsDirectory())),
      cs::TextStyle::caption, cs::tertiary(this), box));
  return box;
}

QWidget* SettingsView::buildCacheSection() {
  QGroupBox* box = section("Cache", this);
  auto* column = static_cast<QVBoxLayout*>(box->layout());
  clearCacheButton_ = new QPushButton(tr("Clear Summarization Cache"), box);
  column->addWidget(clearCacheButton_, 0, Qt::AlignLeft);
  column->addWidget(cs::makeLabel(tr("Removes saved partial results. Only useful if summaries are misbehaving; "
                                     "interrupted runs will restart from the beginning."),
                                  cs::TextStyle::caption, cs::tertiary(this), box));
  connect(clearCacheButton_, &QPushButton::clicked, this, &SettingsView::clearSummarizationCache);
  return box;
}

// Escape closes the window, as it does a dialog. A key press, not a
// shortcut: a shortcut would also take the Escape meant for an open
// drop-down, whose list is a window of its own and keeps its keys.
void SettingsView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  load();
  if (!event->spontaneous()) placeOverMainWindow();
}

// As tall as the form (no taller than most of the screen) and centred on the
// application's main window, or on the screen when there is none.
void SettingsView::placeOverMainWindow() {
  const QWidget* owner = nullptr;
  if (QWidget* active = QApplication::activeWindow(); active && active != this && active->isVisible()) {
    owner = active;
  }
  for (QWidget* candidate : QApplication::topLevelWidgets()) {
    if (owner) break;
    if (candidate != this && candidate->isVisible() && candidate->windowType() == Qt::Window) owner = candidate;
  }
  const QScreen* screen = owner ? owner->screen() : this->screen();
  const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  // The window's fixed width, which its geometry takes only once laid out.
  const int width = minimumWidth();
  const int height = std::clamp(content_->layout()->totalHeightForWidth(width), 200, available.height() * 85 / 100);
  resize(width, height);
  // The window's own area centred on the main window's: a window manager
  // frames both alike, and the frame of a window not yet shown is unknown.
  const QPoint centre = owner ? owner->geometry().center() : available.center();
  QRect frame(QPoint(0, 0), QSize(width, height));
  frame.moveCenter(centre);
  // Whole on the screen, even over a window near its edge.
  frame.moveLeft(std::clamp(frame.left(), available.left(), std::max(available.left(), available.right() - frame.width())));
  frame.moveTop(std::clamp(frame.top(), available.top(), std::max(available.top(), available.bottom() - frame.height())));
  setGeometry(frame);
}

void SettingsView::load() {
  const ModelStore store = appState_->store();
  setSelectedTierID(store.selectedTier().id);
  const SummaryStyle style = store.summaryStyle();
  // Set one by one, like the form's bindings: a changed value writes both parts.
  setDepth(style.depth);
  setGenre(style.genre);
  setExtendedReasoning(store.useExtendedReasoning());
  rebuildDownloadedModels();
}

void SettingsView::setDepth(SummaryStyle::Depth depth) {
  const bool changed = depth != depth_;
  depth_ = depth;
  depthPicker_->setCurrentIndex(static_cast<int>(depth));
  if (!changed) return;
  updateStyleTexts();
  writeSummaryStyle();
}

void SettingsView::setGenre(SummaryStyle::Genre genre) {
  const bool changed = genre != genre_;
  genre_ = genre;
  genrePicker_->setCurrentIndex(static_cast<int>(genre));
  if (!changed) return;
  updateStyleTexts();
  writeSummaryStyle();
}

void SettingsView::writeSummaryStyle() {
  ModelStore store = appState_->store();
  store.setSummaryStyle(SummaryStyle{depth_, genre_});
}

void SettingsView::setExtendedReasoning(bool on) {
  const bool changed = on != extendedReasoning_;
  extendedReasoning_ = on;
  reasoningToggle_->setChecked(on);
  if (!changed) return;
  ModelStore store = appState_->store();
  store.setUseExtendedReasoning(on);
}

void SettingsView::setSelectedTierID(const std::string& id) {
  if (id == selectedTierID_) return;
  selectedTierID_ = id;
  // A tier the list does not offer (the built-in model on Linux) leaves no row picked.
  modelPicker_->setCurrentIndex(modelPicker_->findData(QString::fromStdString(id)));
  updateTierTexts();
  // Only a catalogue tier is stored; choosing downloads and loads nothing.
  if (const ModelTier* tier = ModelCatalog::tier(id)) {
    ModelStore store = appState_->store();
    store.setSelectedTier(*tier);
    appState_->noteModelsChanged();
  }
}

void SettingsView::updateStyleTexts() {
  depthDescription_->setText(qs(caption(depth_)));
  const std::optional<std::string_view> genreCaption = caption(genre_);
  genreDescription_->setText(genreCaption ? qs(*genreCaption) : QString());
  genreDescription_->setVisible(isTextbook(genre_));
}

void SettingsView::updateTierTexts() {
  const ModelTier* tier = ModelCatalog::tier(selectedTierID_);
  tierSummary_->setVisible(tier != nullptr);
  tierFacts_->setVisible(tier != nullptr);
  if (tier == nullptr) return;
  tierSummary_->setText(QString::fromStdString(tier->summary));
  char facts[160];
  std::snprintf(facts, sizeof facts, "%.1f GB download \u00B7 best with %lld GB+ memory",
                tier->approxDownloadGB, static_cast<long long>(tier->recommendedMemoryGB));
  tierFacts_->setText(QString::fromUtf8(facts));
}

void SettingsView::rebuildDownloadedModels() {
  // Old rows go later: the Delete button that asked for this may still be
  // inside its click.
  while (QLayoutItem* item = downloadedRows_->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
    }
    delete item;
  }
  for (const ModelTier& tier : ModelCatalog::allTiers()) downloadedRows_->addWidget(makeModelRow(tier));
}

QWidget* SettingsView::makeModelRow(const ModelTier& tier) {
  auto* row = new QWidget(downloadedModels_);
  row->setObjectName(QString::fromStdString("modelRow:" + tier.id));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(new QLabel(QString::fromStdString(tier.displayName), row));
  line->addStretch(1);
  const ModelStore store = appState_->store();
  if (store.isDownloaded(tier)) {
    // The built-in model counts as downloaded and takes no space.
    std::int64_t bytes = 0;
    if (!tier.isSystemProvided) {
      if (auto folder = store.localDirectory(tier)) bytes = ModelStore::directorySize(*folder);
    }
    QLabel* size = cs::makeLabel(QString::fromStdString(formatByteCount(bytes)), cs::TextStyle::body,
                                 cs::secondary(this), row, false);
    size->setObjectName("modelSize");
    line->addWidget(size);
    auto* remove = new QPushButton(tr("Delete"), row);
    remove->setObjectName("deleteModel");
    line->addWidget(remove);
    connect(remove, &QPushButton::clicked, this, [this, tier] { deleteModel(tier); });
  } else {
    QLabel* missing = cs::makeLabel(tr("Not downloaded"), cs::TextStyle::body, cs::tertiary(this), row, false);
    missing->setObjectName("notDownloaded");
    line->addWidget(missing);
  }
  return row;
}

void SettingsView::deleteModel(const ModelTier& tier) {
  try {
    appState_->store().deleteModel(tier);
  } catch (const std::exception&) {
    // The row shows what the disk holds after the refresh below.
  }
  // Whatever the runner holds, and whether or not the folder went away.
  std::shared_ptr<MLXSummarizer> runner = appState_->localSummarizer();
  runInBackground(
      this, [runner] { if (runner) runner->unload(); }, [this] { emit localRunnerUnloaded(); });
  ++refreshToken_;
  rebuildDownloadedModels();
  appState_->noteModelsChanged();
}

SettingsView* showSettingsWindow(AppState* appState) {
  QPointer<SettingsView>& window = sharedWindow();
  if (window && window->appState_ != appState) window = nullptr;
  if (!window) {
    window = new SettingsView(appState);
    window->setAttribute(Qt::WA_DeleteOnClose);
  }
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void SettingsView::clearSummarizationCache() {
  std::shared_ptr<FileChunkResultCache> cache = appState_->chunkCache();
  runInBackground(
      this, [cache] { if (cache) cache->clear(); }, [this] { emit summarizationCacheCleared(); });
}

}  // namespace sorvan
