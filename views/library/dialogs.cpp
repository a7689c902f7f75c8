#include "views/library/dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStandardPaths>

namespace sorvan::libraryui {

QString documentsFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}

void widenMessageBox(QMessageBox& box) {
  // The box sizes itself to its layout's minimum width when shown, so a
  // spacer of the wanted width in the question's column, of no height, is
  // all it takes. It shares the question's cell: a row of its own would add
  // the layout's spacing under the buttons.
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* question = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  const int index = grid && question ? grid->indexOf(question) : -1;
  if (index < 0) return;
  int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
  grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
  const int width = kMessageBoxTextColumns * box.fontMetrics().averageCharWidth();
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), row, column, 1, columnSpan);
}

}  // namespace sorvan::libraryui
