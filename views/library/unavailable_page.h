// A page shown in place of content that cannot be shown: a symbol, a title,
// one line of description and at most one prominent button.
#pragma once

#include <QString>
#include <QWidget>

#include <string_view>

class QLabel;
class QPushButton;

namespace sorvan {

// Main thread only. The button is absent when `buttonTitle` is empty; its
// clicks come out as `buttonClicked`.
class UnavailablePage : public QWidget {
  Q_OBJECT

 public:
  UnavailablePage(const QString& title, std::string_view symbol, const QString& description,
                  const QString& buttonTitle = {}, QWidget* parent = nullptr);

  QString title() const;
  QString description() const;
  // Null when the page has no button.
  QPushButton* button() const { return button_; }

 signals:
  void buttonClicked();

 private:
  QLabel* title_;
  QLabel* description_;
  QPushButton* button_ = nullptr;
};

}  // namespace sorvan
