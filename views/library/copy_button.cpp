// The copy control: clipboard write, label swap and the timed reset.
#include "views/library/copy_button.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTimer>

#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {

CopyButton::CopyButton(std::string text, QWidget* parent) : QToolButton(parent), text_(std::move(text)) {
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setFont(textStyleFont(TextStyle::caption));
  setAccessibleName(tr("Copy this answer"));
  setCursor(Qt::PointingHandCursor);
  connect(this, &QToolButton::clicked, this, &CopyButton::copy);
  updateLabel();
}

void CopyButton::copy() {
  // setText replaces every format the clipboard held with one plain string.
  QApplication::clipboard()->clear();
  QApplication::clipboard()->setText(QString::fromStdString(text_));
  setCopied(true);
  // Not kept: a later click never cancels this reset.
  QTimer::singleShot(resetDelay_, this, [this] { setCopied(false); });
}

void CopyButton::setCopied(bool copied) {
  if (copied_ == copied) return;
  copied_ = copied;
  updateLabel();
  emit copiedChanged(copied_);
}

void CopyButton::updateLabel() {
  const QColor color = copied_ ? accentColor(palette()) : secondaryColor(palette());
  setText(copied_ ? tr("Copied") : tr("Copy"));
  setIcon(symbolIcon(copied_ ? "checkmark" : "doc.on.doc", color, fontMetrics().height()));
  // Room round the label for the focus ring, which is drawn over the edge.
  setStyleSheet("QToolButton { border: none; padding: 3px 4px; color: " + cssColor(color) + "; }");
}

}  // namespace sorvan
