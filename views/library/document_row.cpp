/*
 * Paints a library row as a format tile with a title and a status line beside it, and words and
 * colours that status line. paint() gets what it shows through look(), which reads the model's
 * roles; the model in turn calls the text and colour functions here with the record itself. One
 * timer and one angle serve the indicators of all rows. Painting a processing row starts the
 * timer, each tick advances the angle and requests repaints, and a tick that finds no such row on
 * screen stops it.
 */
#include "views/library/document_row.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>

#include "core/text.h"
#include "views/library/document_list_model.h"
#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {

using libraryui::ColorRole;

namespace {

// Row geometry: margins around the row, the tile, the gap between tile and
// texts, between the two lines, and the indicator before the progress text.
constexpr int kMarginX = 4;
constexpr int kMarginY = 3;
constexpr int kTile = 32;
constexpr int kTileSymbol = 15;
constexpr int kTileGap = 10;
constexpr int kLineGap = 2;
constexpr int kIndicator = 10;
constexpr int kIndicatorGap = 5;

std::string formatUpper(const LibraryDocument& document) {
  return text::uppercased(documentFormatRawValue(document.format()));
}

// The rounded tile with the format's colour and symbol.
void paintTile(QPainter& painter, const QRect& box, DocumentFormat format, qreal devicePixelRatio) {
  const QColor base = DocumentRow::tileColor(format);
  // QRect::bottom() is the last row inside the box, one less than top plus height, so the gradient
  // needs the 1 to span the full tile.
  QLinearGradient gradient(0, box.top(), 0, box.bottom() + 1);
  gradient.setColorAt(0, base.lighter(115));
  gradient.setColorAt(1, base.darker(108));
  QPainterPath path;
  path.addRoundedRect(QRectF(box), 7, 7);
  painter.fillPath(path, gradient);
  const QPixmap symbol = symbolPixmap(DocumentRow::tileSymbol(format), Qt::white, kTileSymbol, devicePixelRatio);
  // Divided as floating point: 32 less 15 leaves 17, so the symbol sits 8.5 in from the tile's
  // edges.
  painter.drawPixmap(QPointF(box.left() + (box.width() - kTileSymbol) / 2.0, box.top() + (box.height() - kTileSymbol) / 2.0),
                     symbol);
}

// Leaves its font and pen set on the painter; paint() restores them at the end. Text too long for
// the box ends in an ellipsis.
void paintLine(QPainter& painter, const QRect& box, const QFont& font, const QColor& color, const QString& text) {
  painter.setFont(font);
  painter.setPen(color);
  const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width());
  painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

}  // namespace

DocumentRow::DocumentRow(QAbstractItemView* view)
    : QStyledItemDelegate(view),
      view_(view),
      spinner_(new QTimer(this)),
      titleFont_(libraryui::font(libraryui::TextStyle::body, QFont::Medium)),
      statusFont_(libraryui::font(libraryui::TextStyle::caption)) {
  // At 30 degrees a step, a full turn takes 12 ticks, or 960 ms. The timer is not started here but
  // by the first paint of a processing row.
  spinner_->setInterval(80);
  connect(spinner_, &QTimer::timeout, this, [this] { turnIndicators(); });
}

DocumentRow::Look DocumentRow::look(const QModelIndex& index, const QPalette& palette, bool selected) {
  Look shown;
  shown.title = index.data(DocumentListModel::TitleRole).toString();
  shown.statusLine = index.data(DocumentListModel::StatusTextRole).toString();
  shown.activityIndicator = index.data(DocumentListModel::ProcessingRole).toBool();
  shown.format = static_cast<DocumentFormat>(index.data(DocumentListModel::FormatRole).toInt());
  shown.selected = selected;
  if (selected) {
    // Taken from the Active group whatever the window's state, so the text colour does not change
    // when the window loses focus.
    const QColor onSelection = palette.color(QPalette::Active, QPalette::HighlightedText);
    shown.titleColor = shown.statusColor = shown.indicatorColor = onSelection;
  } else {
    shown.titleColor = palette.color(QPalette::WindowText);
    // The model hands the colour role over as an int; the cast turns it back.
    shown.statusColor =
        libraryui::color(static_cast<ColorRole>(index.data(DocumentListModel::StatusColorRole).toInt()), palette);
    shown.indicatorColor = libraryui::color(ColorRole::secondary, palette);
  }
  return shown;
}

// Ignores the option and the index, so all rows are equally high. With a title height of 17 and a
// status height of 14, the texts need 17 + 2 + 14 = 33, more than the tile's 32, and the row gets
// 39 with its margins.
QSize DocumentRow::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  const int texts = QFontMetrics(titleFont_).height() + kLineGap +
                    std::max(QFontMetrics(statusFont_).height(), kIndicator);
  // Narrow: the row takes the list's width and cuts its texts to it.
  return {kTile + kTileGap + 2 * kMarginX + 60, 2 * kMarginY + std::max(kTile, texts)};
}

void DocumentRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The style's item background: selection, hover and focus.
  QStyleOptionViewItem background(option);
  // With text and icon emptied the style draws just the background; the contents are painted
  // below.
  background.text.clear();
  background.icon = {};
  // A selection as deep as the white title on it needs.
  background.palette.setColor(QPalette::Highlight, selectionFill(option.palette));
  // An option without a widget falls back on the application's style.
  const QWidget* widget = option.widget;
  (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

  const Look shown = look(index, option.palette, option.state.testFlag(QStyle::State_Selected));
  const QRect content = option.rect.adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setClipRect(option.rect);
  const QRect tile(content.left(), content.top() + (content.height() - kTile) / 2, kTile, kTile);
  paintTile(*painter, tile, shown.format, painter->device() ? painter->device()->devicePixelRatioF() : 1.0);

  // The two lines share the height as a column of two growing lines would:
  // equal when both fit, else the taller keeps its own.
  const int titleNeeds = QFontMetrics(titleFont_).height();
  // Counts the indicator's height even when none is shown, as sizeHint() does, so the lines do not
  // shift when processing starts or ends.
  const int statusNeeds = std::max(QFontMetrics(statusFont_).height(), kIndicator);
  const int lines = content.height() - kLineGap;
  int titleHeight = titleNeeds;
  if (lines >= 2 * std::max(titleNeeds, statusNeeds)) {
    // An odd pixel goes to the title: 35 splits into 18 and 17.
    titleHeight = lines - lines / 2;
  } else if (lines >= titleNeeds + statusNeeds) {
    // With needs of 17 and 14 and 31 to share, the title keeps 17 and the status line gets 14.
    // Were the status line the taller, it would keep its height and the title take the rest.
    titleHeight = titleNeeds >= statusNeeds ? titleNeeds : lines - statusNeeds;
  }
  // When even the two needs do not fit, both lines keep theirs and the clip set above cuts what
  // runs past the row.
  const int statusHeight = std::max(lines - titleHeight, statusNeeds);
  const int left = tile.right() + 1 + kTileGap;
  // QRect::right() is the last column inside, hence the 1 here and in left.
  const int width = content.right() + 1 - left;
  const int top = content.top();
  paintLine(*painter, QRect(left, top, width, titleHeight), titleFont_, shown.titleColor, shown.title);

  const int statusTop = top + titleHeight + kLineGap;
  int statusLeft = left;
  if (shown.activityIndicator) {
    libraryui::paintActivityIndicator(
        *painter, QRectF(left, statusTop + (statusHeight - kIndicator) / 2, kIndicator, kIndicator),
        shown.indicatorColor, angle_);
    statusLeft += kIndicator + kIndicatorGap;
    // Started only when idle, since start() on a running timer begins its interval again and
    // frequent repaints would hold back the tick.
    if (!spinner_->isActive()) spinner_->start();
  }
  paintLine(*painter, QRect(statusLeft, statusTop, left + width - statusLeft, statusHeight), statusFont_,
            shown.statusColor, shown.statusLine);
  painter->restore();
}

bool DocumentRow::turnsIndicators() const { return spinner_->isActive(); }

// Turns the indicators one step and redraws the visible rows that show one;
// stops when none is on screen (painting such a row starts it again).
void DocumentRow::turnIndicators() {
  angle_ = (angle_ + 30) % 360;
  bool shown = false;
  if (view_->isVisible()) {
    const QRect area = view_->viewport()->rect();
    // Walks down from the row at the top left corner. An empty list gives an invalid index at
    // once, and so does the step past the last row, which ends the loop.
    for (QModelIndex index = view_->indexAt(area.topLeft()); index.isValid();
         index = index.siblingAtRow(index.row() + 1)) {
      // Rows run from top to bottom, so the first one outside the viewport ends the walk.
      if (!view_->visualRect(index).intersects(area)) break;
      if (index.data(DocumentListModel::ProcessingRole).toBool()) {
        // Schedules a repaint, in which paint() picks up the new angle.
        view_->update(index);
        shown = true;
      }
    }
  }
  // A hidden view gets here with shown still false, so its timer stops too.
  if (!shown) spinner_->stop();
}

std::string DocumentRow::progressText(const LibraryDocument& document, const SummarizationProgress* progress) {
  switch (document.status()) {
    case LibraryDocument::Status::reading:
      return "Reading\u2026";
    case LibraryDocument::Status::summarizing:
      if (progress && progress->phase.kind == SummarizationProgress::Phase::Kind::mapping) {
        const auto total = progress->phase.total;
        // Names the section under way, not the number done: 3 completed of 8 reads 4/8. The cap
        // keeps 8 completed of 8 from reading 9/8.
        const auto current = std::min(progress->phase.completed + 1, total);
        return "Summarizing " + std::to_string(current) + "/" + std::to_string(total) + "\u2026";
      }
      return "Summarizing\u2026";
    default:
      return {};
  }
}

std::string DocumentRow::subtitle(const LibraryDocument& document) {
  // The status is tested first, so the summary is examined for complete records only. The model
  // calls the other overload with its remembered answer instead.
  return subtitle(document, document.status() == LibraryDocument::Status::complete && document.hasOutdatedSummary());
}

ColorRole DocumentRow::subtitleColor(const LibraryDocument& document) {
  return subtitleColor(document,
                       document.status() == LibraryDocument::Status::complete && document.hasOutdatedSummary());
}

std::string DocumentRow::subtitle(const LibraryDocument& document, bool outdatedSummary) {
  switch (document.status()) {
    case LibraryDocument::Status::complete: {
      // Parts are joined by middle dots: the format, the author if there is one, then the update
      // notice.
      std::string line = formatUpper(document);
      if (document.author()) line += " \u00B7 " + *document.author();
      if (outdatedSummary) line += " \u00B7 update available";
      return line;
    }
    case LibraryDocument::Status::failed:
      return document.wasInterrupted() ? "Interrupted \u2014 click to resume" : "Failed \u2014 click for details";
    default:
      // Just the format; while a record is processing, the model shows progressText() in place of
      // this.
      return formatUpper(document);
  }
}

ColorRole DocumentRow::subtitleColor(const LibraryDocument& document, bool outdatedSummary) {
  switch (document.status()) {
    case LibraryDocument::Status::complete:
      // The accent colour goes with the update notice that subtitle() adds under the same
      // condition.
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
    // Leaves the switch for the final return, which also covers a value outside the enum, as
    // look() casts the format from a plain int.
    case DocumentFormat::pdf: break;
  }
  return QColor::fromRgbF(0.85F, 0.35F, 0.30F);
}

std::string_view DocumentRow::tileSymbol(DocumentFormat format) {
  return format == DocumentFormat::pdf ? "doc.text.fill" : "book.closed.fill";
}

}  // namespace sorvan
