#include "views/library/dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace sorvan::libraryui {

QString documentsFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QDir::homePath();
}

}  // namespace sorvan::libraryui
