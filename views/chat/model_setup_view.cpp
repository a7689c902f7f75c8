#include "views/chat/model_setup_view.h"

#include <algorithm>
#include <cstdio>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QTimer>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QPushButton>
#include <QRect>
#include <QVBoxLayout>

#include "app/app_state.h"
#include "core/errors.h"
#include "generation/builtin_model_backend.h"
#include "views/chat/chat_style.h"
#include "views/library/library_style.h"
#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {

namespace cs = chatstyle;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A capsule badge: bold 9-point text in `colour` on the colour at `opacity`.
// On a disabled card (while a download runs) it greys with the card's other
// texts: the disabled text colour on that colour's tint.
QLabel* makeBadge(const char* text, const QColor& colour, double opacity, QWidget* parent) {
  auto* badge = new QLabel(QString::fromUtf8(text), parent);
  QFont f = badge->font();
  f.setPointSizeF(9);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  badge->setFont(f);
  // The tint drawn over the window, and the text as dark (or light) as that
  // tint needs for it to be read.
  const QPalette& palette = parent->palette();
  const QColor window = palette.color(QPalette::Window);
  const QColor fill = readableOn(cs::withOpacity(colour, opacity), window, 1.0);
  const QColor ink = readableOn(colour, fill);
  const QColor greyInk = palette.color(QPalette::Disabled, QPalette::WindowText);
  const QColor greyFill = readableOn(cs::withOpacity(greyInk, opacity), window, 1.0);
  badge->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 7px; padding: 3px 6px; }"
                               "QLabel:disabled { color: %3; background: %4; }")
                           .arg(ink.name(QColor::HexRgb), fill.name(QColor::HexRgb), greyInk.name(QColor::HexRgb),
                                greyFill.name(QColor::HexRgb)));
  return badge;
}

// Makes the button as wide as its text with one em on either side inside the
// style's own frame and margins, so the text never meets the edges, whatever
// the font or the display scale.
void padButton(QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  if (button->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
  const QFontMetrics metrics = button->fontMetrics();
  const int em = metrics.horizontalAdvance(QLatin1Char('M'));
  const QSize text = metrics.size(Qt::TextShowMnemonic, button->text());
  const QSize contents(text.width() + 2 * em, text.height());
  button->setMinimumWidth(button->style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, button).width());
}

// The sentence of whatever a preparation threw; none for a cancel (the
// application is quitting and the download resumes at the next start).
std::optional<std::string> describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace

std::string tooBigWarning(const ModelTier& tier, std::uint64_t physicalMemory) {
  return "Wants " + std::to_string(tier.recommendedMemoryGB) + " GB but this computer has " +
         std::to_string(ModelCatalog::memoryGB(physicalMemory)) + " GB. It will run very " +
         "slowly and may stall the machine.";
}

// --- Card ---------------------------------------------------------------------------

ModelTierCard::ModelTierCard(const ModelTier& tier, QWidget* parent) : QAbstractButton(parent), tier_(tier) {
  setObjectName(qs("card:" + tier.id));
  setCursor(Qt::PointingHandCursor);
  libraryui::setPaintsOwnFocusRing(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);

  auto* left = new QVBoxLayout;
  left->setSpacing(3);
  name_ = cs::makeLabel(qs(tier.displayName), cs::TextStyle::body, palette().color(QPalette::WindowText), this, false);
  name_->setFont(cs::font(cs::TextStyle::body, QFont::DemiBold));
  left->addWidget(name_);
  // The badges have a line of their own under the name: beside it, the
  // longest name and both badges do not fit the card.
  auto* badgeRow = new QHBoxLayout;
  badgeRow->setSpacing(6);
  recommendedBadge_ = makeBadge("RECOMMENDED", cs::accent(this), 0.15, this);
  tooBigBadge_ = makeBadge("TOO BIG FOR THIS COMPUTER", cs::orange(this), 0.18, this);
  badgeRow->addWidget(recommendedBadge_);
  badgeRow->addWidget(tooBigBadge_);
  badgeRow->addStretch(1);
  left->addLayout(badgeRow);
  warning_ = cs::makeLabel({}, cs::TextStyle::caption, cs::orange(this), this);
  cs::tagSymbol(warning_, "exclamationmark.triangle.fill");
  warningSymbol_ = libraryui::symbolLabel("exclamationmark.triangle.fill", cs::orange(this),
                                          warning_->fontMetrics().height(), this);
  auto* warningRow = new QHBoxLayout;
  warningRow->setSpacing(4);
  warningRow->addWidget(warningSymbol_, 0, Qt::AlignTop);
  warningRow->addWidget(warning_, 1);
  left->addLayout(warningRow);
  description_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), this);
  left->addWidget(description_);
  row->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  right->setSpacing(3);
  firstLine_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), this, false);
  firstLine_->setFont(cs::font(cs::TextStyle::caption, QFont::Medium));
  // The mark before the first line (downloaded, no download), from the icon set.
  firstSymbol_ = new QLabel(this);
  firstSymbol_->setFixedSize(firstLine_->fontMetrics().height(), firstLine_->fontMetrics().height());
  firstSymbol_->hide();
  secondLine_ = cs::makeLabel({}, cs::TextStyle::caption2, cs::tertiary(this), this, false);
  auto* firstRow = new QHBoxLayout;
  firstRow->setSpacing(4);
  firstRow->addStretch(1);
  firstRow->addWidget(firstSymbol_, 0, Qt::AlignVCenter);
  firstRow->addWidget(firstLine_);
  right->addLayout(firstRow);
  right->addWidget(secondLine_, 0, Qt::AlignRight);
  row->addLayout(right);

  // The whole card takes the clicks.
  for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ModelTierCard::present(bool selected, bool recommended, bool tooBig, bool downloaded,
                           std::uint64_t physicalMemory) {
  selected_ = selected;
  recommendedBadge_->setVisible(recommended);
  tooBigBadge_->setVisible(tooBig);
  warning_->setVisible(tooBig);
  warningSymbol_->setVisible(tooBig);
  warning_->setText(qs(tooBigWarning(tier_, physicalMemory)));
  const std::string memory = std::to_string(tier_.recommendedMemoryGB) + " GB+ memory";
  if (tier_.isSystemProvided) {
    // Only where the catalogue lists the built-in model, which Linux never does.
    const std::optional<std::string> reason = AppleIntelligence::unavailableReason();
    description_->setText(qs(reason.value_or(tier_.summary)));
    firstLine_->setText(reason ? QString("Unavailable") : QString("No download"));
    cs::setForeground(firstLine_, reason ? cs::tertiary(this) : cs::accent(this));
    showFirstSymbol(reason ? nullptr : "sparkles", cs::accent(this));
    secondLine_->setText("Built into macOS");
  } else {
    description_->setText(qs(tier_.summary));
    if (downloaded) {
      firstLine_->setText("Downloaded");
      cs::setForeground(firstLine_, cs::green(this));
      showFirstSymbol("checkmark", cs::green(this));
    } else {
      showFirstSymbol(nullptr, {});
      char size[32];
      std::snprintf(size, sizeof size, "%.1f GB", tier_.approxDownloadGB);
      firstLine_->setText(QString::fromUtf8(size));
      cs::setForeground(firstLine_, cs::secondary(this));
    }
    secondLine_->setText(qs(memory));
  }
  update();
}

QStringList ModelTierCard::texts() const {
  QStringList texts{name_->text()};
  if (!warning_->isHidden()) texts << warning_->text();
  texts << description_->text();
  texts << firstLine_->text() << secondLine_->text();
  return texts;
}

void ModelTierCard::showFirstSymbol(const char* name, const QColor& colour) {
  firstSymbol_->setVisible(name != nullptr);
  cs::tagSymbol(firstSymbol_, name ? QString::fromLatin1(name) : QString());
  if (name) firstSymbol_->setPixmap(symbolPixmap(name, colour, firstSymbol_->width(), devicePixelRatioF()));
}

QStringList ModelTierCard::badges() const {
  QStringList shown;
  for (QLabel* badge : {recommendedBadge_, tooBigBadge_}) {
    if (!badge->isHidden()) shown << badge->text();
  }
  return shown;
}

QSize ModelTierCard::sizeHint() const { return layout()->sizeHint(); }

void ModelTierCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double edge = selected_ ? 1.5 : 1.0;
  const QRectF box = QRectF(rect()).adjusted(edge / 2, edge / 2, -edge / 2, -edge / 2);
  painter.setBrush(selected_ ? cs::withOpacity(cs::accent(this), 0.08) : QColor(Qt::transparent));
  painter.setPen(QPen(selected_ ? cs::accent(this) : cs::withOpacity(cs::secondary(this), 0.25), edge));
  painter.drawRoundedRect(box, 10, 10);
  // The keyboard focus: a ring inside the card's edge, apart from the edge
  // that marks the selected card.
  if (libraryui::showsKeyboardFocus(this)) libraryui::paintFocusRing(painter, QRectF(rect()).adjusted(3, 3, -3, -3), 7, palette());
}

// --- Sheet -------------------------------------------------------------------------

namespace {

// A hidden widget keeps its place in the layout, so showing it moves nothing.
void keepSpaceWhenHidden(QWidget* widget) {
  QSizePolicy policy = widget->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  widget->setSizePolicy(policy);
}

}  // namespace

ModelSetupView::ModelSetupView(AppState* appState, std::uint64_t physicalMemory, QWidget* parent)
    : QDialog(parent), appState_(appState),
      physicalMemory_(physicalMemory != 0 ? physicalMemory : ModelCatalog::physicalMemory()),
      selected_(ModelCatalog::recommendedTier(physicalMemory_)) {
  // A sheet of its window: modal to that window only, and without the window
  // manager's frame, so with no close, minimise or maximise control (some
  // window managers, openbox among them, draw those on every framed dialog
  // whatever it asks for). The button is the way out.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  if (parent != nullptr) parent->window()->installEventFilter(this);
  // Exactly 600 points wide: every row is as wide as the space inside the
  // margins, and the height follows the content.
  constexpr int kMargin = 28, kContentWidth = 600 - 2 * kMargin;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  column->setSpacing(18);
  column->setSizeConstraint(QLayout::SetFixedSize);
  column->addWidget(buildHeader());

  auto* cardStack = new QVBoxLayout;
  cardStack->setSpacing(8);
  for (const ModelTier& tier : ModelCatalog::allTiers()) {
    auto* card = new ModelTierCard(tier, this);
    card->setFixedWidth(kContentWidth);
    connect(card, &QAbstractButton::clicked, this, [this, tier] { select(tier); });
    cardStack->addWidget(card);
    cards_.push_back(card);
  }
  column->addLayout(cardStack);

  errorLabel_ = cs::makeLabel({}, cs::TextStyle::callout, cs::red(this), this);
  cs::tagSymbol(errorLabel_, "exclamationmark.triangle");
  // The sheet keeps one size: the message has room for three lines whether
  // or not it is shown.
  errorLabel_->setFixedHeight(errorLabel_->fontMetrics().lineSpacing() * 3);
  errorLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  keepSpaceWhenHidden(errorLabel_);
  errorSymbol_ = libraryui::symbolLabel("exclamationmark.triangle", cs::red(this), errorLabel_->fontMetrics().height(),
                                        this);
  keepSpaceWhenHidden(errorSymbol_);
  auto* errorRow = new QWidget(this);
  auto* errorLine = new QHBoxLayout(errorRow);
  errorLine->setContentsMargins(0, 0, 0, 0);
  errorLine->setSpacing(6);
  errorLine->addWidget(errorSymbol_, 0, Qt::AlignTop);
  errorLine->addWidget(errorLabel_, 1);
  column->addWidget(errorRow);
  column->addWidget(buildFooter());
  for (int i = 0; i < column->count(); ++i) {
    if (QWidget* row = column->itemAt(i)->widget()) row->setFixedWidth(kContentWidth);
  }
  connect(appState_, &AppState::modelDownloadChanged, this, &ModelSetupView::updateProgress);
  // A model downloaded or deleted elsewhere changes its card and the button.
  connect(appState_, &AppState::downloadedModelsChanged, this, &ModelSetupView::refresh);
  refresh();
}

QWidget* ModelSetupView::buildHeader() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* symbol = new QLabel(header);
  symbol->setPixmap(symbolPixmap("cpu", cs::accent(this), 28, devicePixelRatioF()));
  cs::tagSymbol(symbol, "cpu");
  row->addWidget(symbol, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QLabel* title = cs::makeLabel(tr("Choose Your Summarization Model"), cs::TextStyle::title2,
                                palette().color(QPalette::WindowText), header, false);
  title->setObjectName("title");
  title->setFont(cs::font(cs::TextStyle::title2, QFont::Bold));
  QLabel* subtitle = cs::makeLabel(tr("Runs entirely on this computer \u2014 your documents never leave it."),
                                   cs::TextStyle::body, cs::secondary(this), header);
  subtitle->setObjectName("subtitle");
  texts->addWidget(title);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  return header;
}

QWidget* ModelSetupView::buildFooter() {
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  QLabel* note = cs::makeLabel(
      tr("Bigger models write better summaries but need more memory and a larger one-time download."),
      cs::TextStyle::caption, cs::tertiary(this), footer);
  note->setObjectName("note");
  note->setMinimumWidth(300);
  note->setMaximumWidth(300);
  row->addWidget(note, 0, Qt::AlignVCenter | Qt::AlignLeft);
  row->addStretch(1);

  button_ = new QPushButton(footer);
  button_->setObjectName("confirm");
  button_->setDefault(true);
  button_->setAutoDefault(true);
  button_->setMinimumHeight(32);
  connect(button_, &QPushButton::clicked, this, &ModelSetupView::confirmSelection);
  // The button and the progress take turns in one place as large as either.
  auto* turns = new QGridLayout;
  turns->setContentsMargins(0, 0, 0, 0);
  turns->addWidget(button_, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
  keepSpaceWhenHidden(button_);

  progressBlock_ = new QWidget(footer);
  auto* stack = new QVBoxLayout(progressBlock_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(3);
  progressBar_ = new QProgressBar(progressBlock_);
  progressBar_->setFixedWidth(200);
  progressBar_->setTextVisible(false);
  stack->addWidget(progressBar_, 0, Qt::AlignRight);
  status_ = cs::makeLabel({}, cs::TextStyle::caption, cs::secondary(this), progressBlock_, false);
  status_->setFont(cs::monospacedDigits(cs::font(cs::TextStyle::caption)));
  status_->setFixedWidth(200);
  status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  stack->addWidget(status_, 0, Qt::AlignRight);
  keepSpaceWhenHidden(progressBlock_);
  turns->addWidget(progressBlock_, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
  row->addLayout(turns);
  return footer;
}

bool ModelSetupView::isDownloaded(const ModelTier& tier) const { return appState_->store().isDownloaded(tier); }

ModelTierCard* ModelSetupView::card(const std::string& tierID) const {
  for (ModelTierCard* card : cards_) {
    if (card->tier().id == tierID) return card;
  }
  return nullptr;
}

void ModelSetupView::select(const ModelTier& tier) {
  if (downloading_) return;
  selected_ = tier;
  refresh();
}

void ModelSetupView::refresh() {
  const ModelTier& recommended = ModelCatalog::recommendedTier(physicalMemory_);
  for (ModelTierCard* card : cards_) {
    const ModelTier& tier = card->tier();
    card->present(tier == selected_, tier == recommended, tier.exceedsMemory(physicalMemory_), isDownloaded(tier),
                 physicalMemory_);
    card->setEnabled(!downloading_);
  }
  errorLabel_->setVisible(errorMessage_.has_value());
  errorSymbol_->setVisible(errorMessage_.has_value());
  errorLabel_->setText(qs(errorMessage_.value_or("")));
  button_->setVisible(!downloading_);
  // "&&" shows one ampersand on a button (a single one marks a shortcut key).
  button_->setText(isDownloaded(selected_) ? tr("Continue") : tr("Download && Continue"));
  padButton(button_);
  progressBlock_->setVisible(downloading_);
  updateProgress();
}

void ModelSetupView::updateProgress() {
  const std::optional<ModelDownloadProgress>& download = appState_->modelDownload();
  if (download && download->phase == ModelDownloadProgress::Phase::downloading) {
    const double fraction =
        download->bytesExpected < 1
            ? 0.0
            : std::clamp(static_cast<double>(download->bytesDownloaded) / static_cast<double>(download->bytesExpected),
                         0.0, 1.0);
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(static_cast<int>(fraction * 1000));
  } else {
    progressBar_->setRange(0, 0);
  }
  status_->setText(download ? qs(download->statusText()) : QString::fromUtf8("Preparing\u2026"));
}

void ModelSetupView::confirmSelection() {
  if (downloading_) return;
  // Stored first: the choice stays even when the download fails.
  ModelStore store = appState_->store();
  store.setSelectedTier(selected_);
  appState_->noteModelsChanged();
  // The built-in model always counts as downloaded, available or not.
  if (isDownloaded(selected_)) {
    accept();
    return;
  }
  downloading_ = true;
  errorMessage_.reset();
  refresh();
  QPointer<ModelSetupView> self(this);
  appState_->prepareModel(selected_, [self](std::exception_ptr error) {
    if (!self) return;
    self->downloading_ = false;
    if (error) {
      if (const std::optional<std::string> sentence = describe(error)) {
        self->errorMessage_ = "Download failed: " + *sentence;
      }
      self->refresh();
      return;
    }
    self->refresh();
    self->accept();
  });
}

void ModelSetupView::reject() {
  // Without a model the application has nothing to offer: only a choice ends the sheet.
}

void ModelSetupView::setVisible(bool visible) {
  if (visible && !isVisible()) {
    // Laid out now, so that its size is known where it is placed; a window
    // moved before it is mapped carries its place to the window manager.
    ensurePolished();
    if (!testAttribute(Qt::WA_Resized)) adjustSize();
    centreOnWindow();
  }
  QDialog::setVisible(visible);
}

void ModelSetupView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  correctedMoves_ = 0;
  centreOnWindow();
}

void ModelSetupView::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  correctedMoves_ = 0;
  if (isVisible()) centreOnWindow();
}

void ModelSetupView::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  if (!isVisible() || correctedMoves_ >= 4) return;
  ++correctedMoves_;
  // After the move is done with: a move from inside its own event would
  // race the window manager's answer to it.
  QTimer::singleShot(0, this, [this] { centreOnWindow(); });
}

bool ModelSetupView::eventFilter(QObject* watched, QEvent* event) {
  if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible()) {
    correctedMoves_ = 0;
    centreOnWindow();
  }
  return QDialog::eventFilter(watched, event);
}

void ModelSetupView::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // The edge the window manager's frame would have drawn, apart from the
  // window behind.
  QPainter painter(this);
  painter.setPen(QPen(lineColor(palette(), palette().color(QPalette::Window)), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void ModelSetupView::centreOnWindow() {
  const QWidget* owner = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
  if (owner == nullptr || !owner->isVisible()) return;
  const QRect frame = frameGeometry();
  const QPoint topLeft = owner->geometry().center() - QPoint(frame.width() / 2, frame.height() / 2);
  if (frame.topLeft() != topLeft) move(topLeft);
}

}  // namespace sorvan
