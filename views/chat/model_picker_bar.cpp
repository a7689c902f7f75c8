/*
 * Lets the user choose the model tier and follows its download, showing either a menu button or a
 * progress block. Choosing a tier stores it and, when its files are absent, asks the application
 * state to prepare it; change signals and the completion callback then lead back to refresh().
 * That function is the single place that decides which half is visible and brings its contents up
 * to date. The selected id is a local copy that gives way to the stored choice whenever one
 * exists.
 */
#include "views/chat/model_picker_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_state.h"
#include "generation/builtin_model_backend.h"
#include "views/chat/chat_style.h"
#include "views/chat/settings_view.h"
#include "views/library/symbols.h"

namespace sorvan {

namespace cs = chatstyle;

namespace {

// The format must hold exactly one floating-point conversion. Output beyond 63 characters is cut
// off, not written past the buffer.
std::string oneDecimal(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

bool isTooBig(const ModelTier& tier, std::uint64_t physicalMemory) { return tier.exceedsMemory(physicalMemory); }

// Progress bars count in thousandths.
constexpr int kProgressSteps = 1000;

}  // namespace

// The order of the tests decides the wording: a system-provided tier is never measured against
// memory here, and a tier too big for the computer says so even when it is already downloaded.
std::string modelRowTitle(const ModelTier& tier, bool downloaded, std::uint64_t physicalMemory) {
  if (tier.isSystemProvided) {
    return tier.displayName + (AppleIntelligence::isAvailable() ? " \u2014 no download" : " \u2014 unavailable");
  }
  if (isTooBig(tier, physicalMemory)) {
    return tier.displayName + " \u2014 needs " + std::to_string(tier.recommendedMemoryGB) +
           " GB, too big for this computer";
  }
  if (downloaded) return tier.displayName + " \u2014 ready";
  return tier.displayName + oneDecimal(" \u2014 %.1f GB download", tier.approxDownloadGB);
}

int downloadPercent(std::int64_t downloaded, std::int64_t expected) {
  // An unknown or zero total counts as no progress, which also avoids dividing by zero.
  if (expected < 1) return 0;
  const double fraction = std::min(static_cast<double>(downloaded) / static_cast<double>(expected), 1.0);
  // Rounding down keeps 100 for a finished download: 999 of 1000 bytes gives 99. A count above the
  // total is capped at 100, and a negative one gives 0.
  return static_cast<int>(std::floor(std::max(fraction, 0.0) * 100));
}

ModelPickerBar::ModelPickerBar(AppState* appState, QWidget* parent)
    : QWidget(parent), appState_(appState), physicalMemory_(ModelCatalog::physicalMemory()) {
  // A starting value for the first refresh; load() replaces it with the store's selection when the
  // bar is shown.
  selectedTierID_ = ModelCatalog::recommendedTier(physicalMemory_).id;
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  auto* content = new QWidget(this);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(12, 8, 12, 8);
  stack->addWidget(buildMenu());
  stack->addWidget(buildDownloadBlock());
  column->addWidget(content);
  // Both signals lead to the same full refresh, so it does not matter which arrives first. The
  // call after them sets the initial state, since the widgets are built with empty texts.
  connect(appState_, &AppState::modelDownloadChanged, this, &ModelPickerBar::refresh);
  connect(appState_, &AppState::modelsChanged, this, &ModelPickerBar::refresh);
  refresh();
}

QWidget* ModelPickerBar::buildMenu() {
  menuButton_ = new QPushButton(this);
  menuButton_->setObjectName("modelMenu");
  menuButton_->setFlat(true);
  menuButton_->setCursor(Qt::PointingHandCursor);
  menuButton_->setToolTip(
      tr("The model used to summarize and answer questions \u2014 runs entirely on this computer"));
  // The face: symbol, then the name above the status line.
  auto* face = new QHBoxLayout(menuButton_);
  // Room round the face for the keyboard focus ring.
  face->setContentsMargins(6, 2, 6, 2);
  face->setSpacing(7);
  faceSymbol_ = new QLabel(menuButton_);
  // The labels lie on top of the button, so they let mouse events through; otherwise a click on
  // the symbol or text would not reach it directly.
  faceSymbol_->setAttribute(Qt::WA_TransparentForMouseEvents);
  face->addWidget(faceSymbol_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  faceName_ = cs::makeLabel({}, cs::TextStyle::caption, palette().color(QPalette::WindowText), menuButton_, false);
  faceName_->setFont(cs::font(cs::TextStyle::caption, QFont::Medium));
  faceStatus_ = cs::makeLabel({}, cs::TextStyle::caption2, cs::secondary(this), menuButton_, false);
  for (QLabel* label : {faceName_, faceStatus_}) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(label);
  }
  face->addLayout(texts, 1);
  menuButton_->setMinimumHeight(36);
  menu_ = new QMenu(menuButton_);
  menuButton_->setMenu(menu_);
  // Rebuilding on opening picks up changes that came without a signal, such as a model's files
  // appearing or going.
  connect(menu_, &QMenu::aboutToShow, this, &ModelPickerBar::rebuildMenu);
  return menuButton_;
}

QWidget* ModelPickerBar::buildDownloadBlock() {
  downloadBlock_ = new QWidget(this);
  downloadBlock_->setObjectName("downloadBlock");
  auto* column = new QVBoxLayout(downloadBlock_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  auto* symbol = new QLabel(downloadBlock_);
  symbol->setPixmap(symbolPixmap("arrow.down.circle", cs::accent(this), 14, devicePixelRatioF()));
  cs::tagSymbol(symbol, "arrow.down.circle");
  row->addWidget(symbol);
  downloadTitle_ = cs::makeLabel({}, cs::TextStyle::caption, palette().color(QPalette::WindowText), downloadBlock_,
                                 false);
  downloadTitle_->setFont(cs::font(cs::TextStyle::caption, QFont::Medium));
  row->addWidget(downloadTitle_);
  row->addStretch(1);
  percent_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), downloadBlock_, false);
  // Equal digit widths keep the figure from shifting sideways as it counts up.
  percent_->setFont(cs::monospacedDigits(cs::font(cs::TextStyle::caption)));
  row->addWidget(percent_);
  column->addLayout(row);
  progress_ = new QProgressBar(downloadBlock_);
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(6);
  column->addWidget(progress_);
  status_ = cs::makeLabel({}, cs::TextStyle::caption2, cs::tertiary(this), downloadBlock_, false);
  status_->setFont(cs::monospacedDigits(cs::font(cs::TextStyle::caption2)));
  column->addWidget(status_);
  return downloadBlock_;
}

void ModelPickerBar::setPhysicalMemory(std::uint64_t bytes) {
  // Affects which tiers count as too big, and the recommended tier used as a fallback, so
  // everything on display is worked out again.
  physicalMemory_ = bytes;
  refresh();
}

void ModelPickerBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  load();
}

void ModelPickerBar::load() {
  selectedTierID_ = appState_->store().selectedTier().id;
  refresh();
}

ModelTier ModelPickerBar::currentTier() const {
  // A stored id may no longer match a catalog entry; the recommended tier then stands in, without
  // changing the selected id. The result is a copy, so callers hold no pointer into the catalog.
  if (const ModelTier* tier = ModelCatalog::tier(selectedTierID_)) return *tier;
  return ModelCatalog::recommendedTier(physicalMemory_);
}

bool ModelPickerBar::currentTierIsTooBig() const { return isTooBig(currentTier(), physicalMemory_); }

std::string ModelPickerBar::statusLine() const {
  // The first match wins: a recorded error hides every other status until the next choice clears
  // it, and the memory warning outranks both the ready and the not-downloaded text.
  if (downloadError_) return *downloadError_;
  const ModelTier tier = currentTier();
  // Reached only for a stored built-in choice: the Linux menu never offers it.
  if (tier.isSystemProvided) return AppleIntelligence::unavailableReason().value_or("Ready \u00B7 built into macOS");
  if (isTooBig(tier, physicalMemory_)) {
    return "Needs " + std::to_string(tier.recommendedMemoryGB) + " GB \u00B7 this computer has " +
           std::to_string(ModelCatalog::memoryGB(physicalMemory_)) + " GB \u00B7 will be very slow";
  }
  if (appState_->store().isDownloaded(tier)) return "Ready \u00B7 on-device";
  return oneDecimal("Not downloaded \u00B7 %.1f GB", tier.approxDownloadGB);
}

void ModelPickerBar::choose(const ModelTier& tier) {
  // Every new choice starts without the previous error, including a retry of the same tier.
  downloadError_.reset();
  if (tier.isSystemProvided) {
    // An unavailable built-in model is refused before anything is stored, so the earlier selection
    // stays and only the status line changes to the reason.
    if (auto reason = AppleIntelligence::unavailableReason()) {
      downloadError_ = *reason;
      bumpRefreshToken();
      return;
    }
  }
  selectedTierID_ = tier.id;
  // Stored before any download, so a failed download leaves the choice in place.
  ModelStore store = appState_->store();
  store.setSelectedTier(tier);
  if (!store.isDownloaded(tier)) {
    // Preparation can outlast this widget. The guarded pointer turns null when the bar is
    // destroyed, and the callback then does nothing.
    QPointer<ModelPickerBar> self(this);
    appState_->prepareModel(tier, [self](std::exception_ptr error) {
      if (!self) return;
      // Choosing the same tier again retries, because it is still not downloaded and so takes this
      // path once more.
      if (error) self->downloadError_ = "Download failed \u2014 tap to retry";
      self->bumpRefreshToken();
    });
    // Shows the new choice at once instead of waiting for the callback. The token is left alone
    // here and moves on when preparation ends.
    refresh();
    return;
  }
  bumpRefreshToken();
}

void ModelPickerBar::bumpRefreshToken() {
  // Counts settled choices: one refused, one already downloaded, or a preparation that ended with
  // or without an error.
  ++refreshToken_;
  refresh();
}

void ModelPickerBar::refresh() {
  // Another window (the first-run sheet, Settings) may have chosen a tier.
  if (appState_->store().hasSelectedTier()) selectedTierID_ = appState_->store().selectedTier().id;
  // The presence of a progress value is the only switch between the two halves, so a download
  // started elsewhere hides the menu here too.
  const bool downloading = appState_->modelDownload().has_value();
  menuButton_->setVisible(!downloading);
  downloadBlock_->setVisible(downloading);
  if (downloading) {
    updateDownloadBlock();
  } else {
    updateFace();
  }
}

// The warning symbol and the orange tint depend on memory alone; a failed download changes the
// words but not the colour.
void ModelPickerBar::updateFace() {
  const bool tooBig = currentTierIsTooBig();
  const char* symbol = tooBig ? "exclamationmark.triangle.fill" : "cpu";
  const QColor tint = tooBig ? cs::orange(this) : cs::accent(this);
  faceSymbol_->setPixmap(symbolPixmap(symbol, tint, 16, devicePixelRatioF()));
  cs::tagSymbol(faceSymbol_, symbol);
  faceName_->setText(QString::fromStdString(currentTier().displayName));
  faceStatus_->setText(QString::fromStdString(statusLine()));
  cs::setForeground(faceStatus_, tooBig ? cs::orange(this) : cs::secondary(this));
  // The check mark and the row titles depend on the same state as the face, so they are renewed
  // together.
  rebuildMenu();
}

void ModelPickerBar::rebuildMenu() {
  // The old items go later: the one that asked for this may still be firing.
  for (QAction* old : menu_->actions()) {
    menu_->removeAction(old);
    old->deleteLater();
  }
  const ModelStore store = appState_->store();
  for (const ModelTier& tier : ModelCatalog::allTiers()) {
    // Shown as it stands: an ampersand is not a shortcut marker here.
    QString title = QString::fromStdString(modelRowTitle(tier, store.isDownloaded(tier), physicalMemory_));
    QAction* action = menu_->addAction(title.replace("&", "&&"));
    action->setData(QString::fromStdString(tier.id));
    if (tier.id == selectedTierID_) {
      action->setIcon(symbolIcon("checkmark", palette().color(QPalette::WindowText)));
      action->setProperty("symbol", "checkmark");
    }
    // The tier is captured by value, so the action does not depend on the loop's reference when it
    // fires later.
    connect(action, &QAction::triggered, this, [this, tier] { choose(tier); });
  }
  menu_->addSeparator();
  QAction* manage = menu_->addAction(tr("Manage Models\u2026"));
  manage->setObjectName("manageModels");
  connect(manage, &QAction::triggered, this, [this] {
    showSettingsWindow(appState_);
    emit manageModelsRequested();
  });
}

void ModelPickerBar::updateDownloadBlock() {
  // Requires a download in progress, since the optional is dereferenced unchecked; refresh() calls
  // this only after testing for one.
  const ModelDownloadProgress& download = *appState_->modelDownload();
  // The tier being prepared, which a window other than this one may have started.
  const ModelTier* preparing = ModelCatalog::tier(appState_->preparingTierID());
  // The selected tier's name stands in when the id being prepared matches no catalog entry.
  downloadTitle_->setText(
      QString::fromStdString("Downloading " + (preparing ? preparing->displayName : currentTier().displayName)));
  const bool bytesKnown = download.phase == ModelDownloadProgress::Phase::downloading;
  percent_->setVisible(bytesKnown);
  if (bytesKnown) {
    const int percent = downloadPercent(download.bytesDownloaded, download.bytesExpected);
    percent_->setText(QString::number(percent) + "%");
    // Set on every update because the other phases leave the range at 0 to 0, which would keep the
    // bar in its busy state.
    progress_->setRange(0, kProgressSteps);
    const double fraction =
        download.bytesExpected < 1
            ? 0.0
            : std::clamp(static_cast<double>(download.bytesDownloaded) / static_cast<double>(download.bytesExpected),
                         0.0, 1.0);
    // The bar rounds to the nearest step while the label rounds down: 999,600 of 1,000,000 bytes
    // fills all 1000 steps but still reads 99%.
    progress_->setValue(static_cast<int>(std::lround(fraction * kProgressSteps)));
  } else {
    // Preparing and loading have no byte counts: an indeterminate bar.
    progress_->setRange(0, 0);
  }
  status_->setText(QString::fromStdString(download.statusText()));
}

}  // namespace sorvan
