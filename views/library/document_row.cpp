#include "views/library/document_row.h"

#include <QApplication>

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "app/app_state.h"
#include "core/text.h"
#include "views/library/symbols.h"

namespace sorvan {

using libraryui::ColorRole;
using libraryui::TextStyle;

namespace {

// The rounded tile with the format's colour and symbol.
class FormatTile : public QWidget {
 public:
  explicit FormatTile(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }

  void setFormat(DocumentFormat format) {
    format_ = format;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor base = DocumentRow::tileColor(format_);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, base.lighter(115));
    gradient.setColorAt(1, base.darker(108));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(path, gradient);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::Medium);
    painter.setFont(f);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter,
                     symbolGlyph(DocumentRow::tileSymbol(format_)));
  }

 private:
  DocumentFormat format_ = DocumentFormat::pdf;
};

std::string formatUpper(const LibraryDocument& document) {
  return text::uppercased(documentFormatRawValue(document.format()));
}

}  // namespace

DocumentRow::DocumentRow(AppState* appState, std::shared_ptr<LibraryDocument> document, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      document_(std::move(document)),
      tile_(new FormatTile(this)),
      title_(new libraryui::ElidedLabel(this)),
      indicator_(new libraryui::ActivityIndicator(10, this)),
      status_(new libraryui::ElidedLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 3, 4, 3);
  row->setSpacing(10);
  row->addWidget(tile_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_->setObjectName("rowTitle");
  title_->setFont(libraryui::font(TextStyle::body, QFont::Medium));
  texts->addWidget(title_);

  auto* statusLine = new QHBoxLayout;
  statusLine->setSpacing(5);
  statusLine->addWidget(indicator_, 0, Qt::AlignVCenter);
  status_->setObjectName("rowStatus");
  status_->setFont(libraryui::font(TextStyle::caption));
  statusLine->addWidget(status_, 1);
  texts->addLayout(statusLine);
  row->addLayout(texts, 1);

  connect(document_.get(), &LibraryDocument::changed, this, [this](LibraryDocument::Property property) {
    if (property == LibraryDocument::Property::summaryJSON) outdatedSummary_.reset();
    refresh();
  });
  connect(appState_, &AppState::progressByDocumentChanged, this, [this](const UUID& id) {
    if (id == document_->id()) refresh();
  });
  refresh();
}

const SummarizationProgress* DocumentRow::progressEntry() const {
  const auto& table = appState_->progressByDocument();
  const auto it = table.find(document_->id());
  return it == table.end() ? nullptr : &it->second;
}

std::string DocumentRow::progressText(const LibraryDocument& document, const SummarizationProgress* progress) {
  switch (document.status()) {
    case LibraryDocument::Status::reading:
      return "Reading\u2026";
    case LibraryDocument::Status::summarizing:
      if (progress && progress->phase.kind == SummarizationProgress::Phase::Kind::mapping) {
        const auto total = progress->phase.total;
        const auto current = std::min(progress->phase.completed + 1, total);
        return "Summarizing " + std::to_string(current) + "/" + std::to_string(total) + "\u2026";
      }
      return "Summarizing\u2026";
    default:
      return {};
  }
}

std::string DocumentRow::subtitle(const LibraryDocument& document) {
  return subtitle(document, document.status() == LibraryDocument::Status::complete && document.hasOutdatedSummary());
}

ColorRole DocumentRow::subtitleColor(const LibraryDocument& document) {
  return subtitleColor(document,
                       document.status() == LibraryDocument::Status::complete && document.hasOutdatedSummary());
}

std::string DocumentRow::subtitle(const LibraryDocument& document, bool outdatedSummary) {
  switch (document.status()) {
    case LibraryDocument::Status::complete: {
      std::string line = formatUpper(document);
      if (document.author()) line += " \u00B7 " + *document.author();
      if (outdatedSummary) line += " \u00B7 update available";
      return line;
    }
    case LibraryDocument::Status::failed:
      return document.wasInterrupted() ? "Interrupted \u2014 click to resume" : "Failed \u2014 click for details";
    default:
      return formatUpper(document);
  }
}

ColorRole DocumentRow::subtitleColor(const LibraryDocument& document, bool outdatedSummary) {
  switch (document.status()) {
    case LibraryDocument::Status::complete:
      return outdatedSummary ? ColorRole::accent : ColorRole::secondary;
    case LibraryDocument::Status::failed:
      return ColorRole::red;
    default:
      return ColorRole::secondary;
  }
}

QColor DocumentRow::tileColor(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::epub: return QColor::fromRgbF(0.35F, 0.55F, 0.90F);
    case DocumentFormat::mobi: return QColor::fromRgbF(0.90F, 0.60F, 0.20F);
    case DocumentFormat::pdf: break;
  }
  return QColor::fromRgbF(0.85F, 0.35F, 0.30F);
}

std::string_view DocumentRow::tileSymbol(DocumentFormat format) {
  return format == DocumentFormat::pdf ? "doc.text.fill" : "book.closed.fill";
}

QString DocumentRow::progressText() const {
  return QString::fromStdString(progressText(*document_, progressEntry()));
}
bool DocumentRow::outdatedSummary() const {
  if (document_->status() != LibraryDocument::Status::complete) return false;  // not shown
  if (!outdatedSummary_) outdatedSummary_ = document_->hasOutdatedSummary();
  return *outdatedSummary_;
}

QString DocumentRow::subtitle() const { return QString::fromStdString(subtitle(*document_, outdatedSummary())); }
ColorRole DocumentRow::subtitleColor() const { return subtitleColor(*document_, outdatedSummary()); }
QString DocumentRow::titleText() const { return title_->text(); }
QString DocumentRow::statusLineText() const { return status_->text(); }
bool DocumentRow::showsActivityIndicator() const { return !indicator_->isHidden(); }

void DocumentRow::refresh() {
  static_cast<FormatTile*>(tile_)->setFormat(document_->format());
  title_->setText(QString::fromStdString(document_->title()));
  const bool processing = document_->isProcessing();
  indicator_->setVisible(processing);
  status_->setText(processing ? progressText() : subtitle());
  if (selected_) {
    const QColor onSelection = QApplication::palette(this).color(QPalette::Active, QPalette::HighlightedText);
    for (QWidget* widget : {static_cast<QWidget*>(title_), static_cast<QWidget*>(status_),
                            static_cast<QWidget*>(indicator_)}) {
      QPalette p = widget->palette();
      p.setColor(QPalette::WindowText, onSelection);
      p.setColor(QPalette::Text, onSelection);
      widget->setPalette(p);
    }
    return;
  }
  title_->setPalette(QApplication::palette(title_));
  libraryui::setForeground(status_, subtitleColor());
  libraryui::setForeground(indicator_, ColorRole::secondary);
}

void DocumentRow::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  refresh();
}

QColor DocumentRow::statusLineColor() const { return status_->palette().color(QPalette::WindowText); }

}  // namespace sorvan
