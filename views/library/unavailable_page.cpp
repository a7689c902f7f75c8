/*
 * Builds the whole page in the constructor as one column, with equal stretches above and below
 * that keep it in the middle of the height. The accessors read their text back from the labels, so
 * no separate copy is kept. Each child widget has the page as parent and is deleted with it.
 */
#include "views/library/unavailable_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/library/library_style.h"

namespace sorvan {

using libraryui::ColorRole;
using libraryui::TextStyle;

UnavailablePage::UnavailablePage(const QString& title, std::string_view symbol, const QString& description,
                                 const QString& buttonTitle, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), description_(new QLabel(description, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(10);
  layout->addStretch();

  auto* icon = new libraryui::SymbolView(symbol, 40, this);
  const QColor secondary = libraryui::color(ColorRole::secondary, palette());
  icon->setColors(secondary, secondary);
  layout->addWidget(icon, 0, Qt::AlignHCenter);

  title_->setObjectName("unavailableTitle");
  title_->setFont(libraryui::font(TextStyle::title2, QFont::Bold));
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  layout->addWidget(title_);

  description_->setObjectName("unavailableDescription");
  description_->setAlignment(Qt::AlignCenter);
  description_->setWordWrap(true);
  description_->setMaximumWidth(440);
  // Shows characters such as < and & as they are; a label's default format would guess whether the
  // text is markup.
  description_->setTextFormat(Qt::PlainText);
  libraryui::setForeground(description_, ColorRole::secondary);
  // Stretches beside it (rather than an alignment) keep the wrapped text's
  // height following its width.
  auto* descriptionRow = new QHBoxLayout;
  // With 654 pixels of room the label's share would be about 641, so its maximum of 440 holds and
  // each side takes 107.
  descriptionRow->addStretch(1);
  descriptionRow->addWidget(description_, 100);
  descriptionRow->addStretch(1);
  layout->addLayout(descriptionRow);

  if (!buttonTitle.isEmpty()) {
    button_ = new QPushButton(buttonTitle, this);
    button_->setObjectName("unavailableButton");
    libraryui::makeProminent(button_);
    // Comes on top of the layout's spacing: 10 + 6 = 16 pixels.
    layout->addSpacing(6);
    layout->addWidget(button_, 0, Qt::AlignHCenter);
    // Signal to signal; the checked argument of clicked is dropped.
    connect(button_, &QPushButton::clicked, this, &UnavailablePage::buttonClicked);
  }
  layout->addStretch();
}

QString UnavailablePage::title() const { return title_->text(); }
QString UnavailablePage::description() const { return description_->text(); }

}  // namespace sorvan
