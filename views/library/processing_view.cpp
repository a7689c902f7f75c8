/*
 * Builds the progress page and keeps its title, status line and bar in step with one document. The
 * constructor lays out the card and footnote, then connects the document's change signal and the
 * application state's two progress signals to refresh(). Each refresh looks the document up in
 * both progress tables afresh and hands the entries to the static statusLine() and bar(), which
 * decide from their arguments alone. In both, a text recognition entry wins over summarisation
 * progress. Cancel only calls the application state; the page itself changes when a signal comes
 * back.
 */
#include "views/library/processing_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/app_state.h"
#include "views/library/library_style.h"
#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {

using libraryui::ColorRole;
using Kind = SummarizationProgress::Phase::Kind;

namespace {

// The card behind the title, status, bar and button.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {}

 protected:
  // The shade is read from the palette at each paint, so it follows a palette change. The corners
  // outside the rounding stay unpainted and show the page behind.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 20, 20);
    // The cards' shade of the window (text_style.h): the text roles are
    // readable on it in light and dark palettes, which a palette's alternate
    // base, left light by many dark desktops, is not.
    painter.fillPath(path, cardBackground(palette()));
  }
};

// The progress bar's resolution for determinate values.
constexpr int kBarSteps = 10000;

// Names the item being worked on, not the number finished: 0 completed of 12 gives "1 of 12". The
// minimum keeps 12 completed at "12 of 12" instead of 13.
std::string counted(const char* prefix, std::int64_t completed, std::int64_t total) {
  const std::int64_t current = std::min(completed + 1, total);
  return prefix + std::to_string(current) + " of " + std::to_string(total);
}

}  // namespace

// The document is kept alive by the shared pointer, but appState and context are plain pointers
// that the view does not own and that must outlive it.
ProcessingView::ProcessingView(AppState* appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
                               QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      context_(context),
      document_(std::move(document)),
      symbol_(new libraryui::SymbolView("book.pages", 44)),
      title_(new QLabel),
      status_(new QLabel),
      progress_(new QProgressBar),
      cancel_(new QPushButton(tr("Cancel"))) {
  setObjectName("processingView");
  auto* card = new Card(this);
  card->setMaximumWidth(440);
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(36, 36, 36, 36);
  cardLayout->setSpacing(20);

  const QColor accent = libraryui::color(ColorRole::accent, palette());
  QColor faded = accent;
  faded.setAlphaF(0.5F);
  symbol_->setParent(card);
  symbol_->setColors(accent, faded);
  symbol_->setPulsing(true);
  cardLayout->addWidget(symbol_, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  title_->setObjectName("processingTitle");
  title_->setFont(libraryui::font(libraryui::TextStyle::title3, QFont::DemiBold));
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  title_->setTextFormat(Qt::PlainText);
  // Measured from the title's font, so that has to be set first: a line spacing of 24 pixels
  // allows 48.
  title_->setMaximumHeight(QFontMetrics(title_->font()).lineSpacing() * 2);  // at most two lines
  status_->setObjectName("processingStatus");
  status_->setAlignment(Qt::AlignCenter);
  status_->setTextFormat(Qt::PlainText);
  libraryui::setForeground(status_, ColorRole::secondary);
  texts->addWidget(title_);
  texts->addWidget(status_);
  cardLayout->addLayout(texts);

  progress_->setMaximumWidth(300);
  progress_->setTextVisible(false);
  cardLayout->addWidget(progress_, 0, Qt::AlignHCenter);
  progress_->setMinimumWidth(260);

  cancel_->setObjectName("cancelButton");
  cardLayout->addWidget(cancel_, 0, Qt::AlignHCenter);
  connect(cancel_, &QPushButton::clicked, this, [this] { appState_->cancelProcessing(document_, context_); });

  auto* footnote = new QLabel(tr("Runs entirely on this computer \u2014 a full book can take a few minutes."));
  footnote->setObjectName("processingFootnote");
  footnote->setFont(libraryui::font(libraryui::TextStyle::caption));
  libraryui::setForeground(footnote, ColorRole::tertiary);
  auto* footnoteRow = new QHBoxLayout;
  footnoteRow->setSpacing(5);
  footnoteRow->addStretch(1);
  footnoteRow->addWidget(libraryui::symbolLabel("lock.shield", libraryui::color(ColorRole::tertiary, palette()),
                                                footnote->fontMetrics().height(), this),
                         0, Qt::AlignVCenter);
  footnoteRow->addWidget(footnote);
  footnoteRow->addStretch(1);

  auto* page = new QVBoxLayout(this);
  page->setSpacing(0);
  page->setContentsMargins(0, 0, 0, 18);
  page->addStretch(1);
  page->addWidget(card, 0, Qt::AlignHCenter);
  page->addStretch(1);
  page->addLayout(footnoteRow);

  connect(document_.get(), &LibraryDocument::changed, this, [this] { refresh(); });
  // Both progress signals carry the id of the document that changed; progress of another document
  // is ignored here.
  const auto refreshFor = [this](const UUID& id) {
    if (id == document_->id()) refresh();
  };
  connect(appState_, &AppState::progressByDocumentChanged, this, refreshFor);
  connect(appState_, &AppState::ocrProgressByDocumentChanged, this, refreshFor);
  // The signals report only later changes, so the first values are filled in here.
  refresh();
}

std::optional<ProcessingView::OcrProgress> ProcessingView::ocrEntry() const {
  const auto& table = appState_->ocrProgressByDocument();
  const auto it = table.find(document_->id());
  if (it == table.end()) return std::nullopt;
  return OcrProgress{it->second.completed, it->second.total};
}

std::optional<SummarizationProgress> ProcessingView::progressEntry() const {
  const auto& table = appState_->progressByDocument();
  const auto it = table.find(document_->id());
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The order of the tests matters: recognition first, then reading, and only then the summary's
// phase. Recognised pages are printed as counted, without the step up that counted() makes: 3 of
// 20 reads "page 3 of 20", but 3 completed sections read "section 4 of 20".
std::string ProcessingView::statusLine(const LibraryDocument& document, const std::optional<OcrProgress>& ocr,
                                       const std::optional<SummarizationProgress>& progress) {
  if (ocr) {
    return "Recognizing text \u2014 page " + std::to_string(ocr->first) + " of " + std::to_string(ocr->second);
  }
  if (document.status() == LibraryDocument::Status::reading) return "Reading the document\u2026";
  if (!progress) return "Preparing\u2026";
  const auto& phase = progress->phase;
  switch (phase.kind) {
    case Kind::mapping: {
      std::string line = counted("Summarizing section ", phase.completed, phase.total);
      if (progress->tokensPerSecond) {
        char speed[64];
        std::snprintf(speed, sizeof speed, " \u00B7 %.0f tok/s", *progress->tokensPerSecond);
        line += speed;
      }
      return line;
    }
    case Kind::reducingChapters:
      return counted("Combining chapter ", phase.completed, phase.total);
    case Kind::finalizing:
      return "Writing the final summary\u2026";
    case Kind::preparing:
      break;
  }
  return "Preparing\u2026";
}

// Only recognition and the two counted phases give a determinate bar. A total of 0 is raised to 1,
// so that refresh() never divides by zero. The value is the completed count itself: with 1 of 4
// sections done the bar stands at a quarter while the status says "section 2 of 4".
ProcessingView::Bar ProcessingView::bar(const std::optional<OcrProgress>& ocr,
                                        const std::optional<SummarizationProgress>& progress) {
  if (ocr) {
    return {true, static_cast<double>(ocr->first), static_cast<double>(std::max<std::int64_t>(ocr->second, 1))};
  }
  if (progress && (progress->phase.kind == Kind::mapping || progress->phase.kind == Kind::reducingChapters)) {
    return {true, static_cast<double>(progress->phase.completed),
            static_cast<double>(std::max<std::int64_t>(progress->phase.total, 1))};
  }
  return {};
}

QString ProcessingView::statusLine() const {
  // fromStdString reads UTF-8, so the dash, dot and ellipsis in the narrow literals must be
  // compiled as UTF-8.
  return QString::fromStdString(statusLine(*document_, ocrEntry(), progressEntry()));
}

ProcessingView::Bar ProcessingView::bar() const { return bar(ocrEntry(), progressEntry()); }

QString ProcessingView::titleText() const { return title_->text(); }

void ProcessingView::refresh() {
  title_->setText(QString::fromStdString(document_->title()));
  status_->setText(statusLine());
  const Bar b = bar();
  if (!b.determinate) {
    // A range of 0 to 0 is how QProgressBar shows a busy bar; there is no value to set.
    progress_->setRange(0, 0);
    return;
  }
  // An earlier refresh may have left the busy range, so the range is set again before the value.
  progress_->setRange(0, kBarSteps);
  // The clamp keeps a count beyond the total at a full bar; 3 of 8 gives 0.375, which is step
  // 3750.
  const double fraction = std::clamp(b.value / b.total, 0.0, 1.0);
  progress_->setValue(static_cast<int>(std::lround(fraction * kBarSteps)));
}

}  // namespace sorvan
