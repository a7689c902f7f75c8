/*
 * Runs from one repeating timer: each tick first answers a pending screenshot request, then writes
 * a fresh JSON snapshot of the visible widgets. The snapshot goes top-level window by top-level
 * window, turns each visible widget into one entry, and adds further entries for the rows of item
 * views. Nothing is kept between ticks except the folder path, so every snapshot is built from
 * scratch. Widgets are read directly, so the owner must live on the GUI thread.
 */
#include "app/ui_probe.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <utility>
#include <vector>

namespace sorvan {

namespace {

// The first matching class wins, and subclasses match too, so a check box answers as a button.
// Widgets of no listed class give an empty string unless they are windows. The widget must not be
// null.
QString shownText(const QWidget* widget) {
  if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
  if (const auto* field = qobject_cast<const QLineEdit*>(widget)) return field->text();
  if (const auto* edit = qobject_cast<const QTextEdit*>(widget)) return edit->toPlainText();
  if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return plain->toPlainText();
  if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText();
  if (const auto* box = qobject_cast<const QGroupBox*>(widget)) return box->title();
  if (widget->isWindow()) return widget->windowTitle();
  return {};
}

// The caller passes the window's label in, so a window and its descendants carry the same one. The
// position is mapped to global coordinates, which lets entries of different windows be compared
// directly.
QJsonObject describe(const QWidget* widget, const QString& window) {
  const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
  QJsonObject entry{{"class", QString::fromLatin1(widget->metaObject()->className())},
                     {"name", widget->objectName()},
                     {"accessible", widget->accessibleName()},
                     {"text", shownText(widget)},
                     {"enabled", widget->isEnabled()},
                     {"window", window},
                     {"x", origin.x()},
                     {"y", origin.y()},
                     {"w", widget->width()},
                     {"h", widget->height()}};
  // A window's native id, for tools that give it the keyboard focus.
  if (widget->isWindow()) entry.insert("wid", QString::number(widget->winId()));
  // A wrapped label's height for its whole text at its width: a label shorter
  // than that is cut, a much taller one stretched.
  if (const auto* label = qobject_cast<const QLabel*>(widget); label != nullptr && label->wordWrap()) {
    entry.insert("fit", label->heightForWidth(label->width()));
  }
  return entry;
}

// The rows of an item view on screen, for models that name roles of their
// own (from Qt::UserRole on): one entry per row and such role, with the role's
// name as "name", its text as "text" and the row's rectangle.
void describeRows(const QAbstractItemView* view, const QString& window, QJsonArray& widgets) {
  const QAbstractItemModel* model = view->model();
  if (!model) return;
  std::vector<std::pair<int, QString>> roles;
  const auto names = model->roleNames();
  // The role names come in a hash, so the order of a row's entries is not fixed; readers should
  // look them up by name.
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (it.key() >= Qt::UserRole) roles.emplace_back(it.key(), QString::fromUtf8(it.value()));
  }
  if (roles.empty()) return;
  const QString rowClass = QString::fromLatin1(view->metaObject()->className()) + ".row";
  const QRect area = view->viewport()->rect();
  // Starts at the item under the viewport's top left corner and steps through siblings, keeping
  // its parent and column. An empty view gives an invalid index at once, and stepping past the
  // last row ends the loop the same way.
  for (QModelIndex index = view->indexAt(area.topLeft()); index.isValid(); index = index.siblingAtRow(index.row() + 1)) {
    const QRect rect = view->visualRect(index);
    // Ends at the first row wholly outside the viewport, so a long list costs only its rows on
    // screen. A row cut by the edge still counts.
    if (!rect.intersects(area)) break;
    // visualRect() is relative to the viewport, not the view, so headers and frames would shift
    // the result if the view did the mapping.
    const QPoint origin = view->viewport()->mapToGlobal(rect.topLeft());
    const bool selected = view->selectionModel() && view->selectionModel()->isSelected(index);
    // A row with three such roles gives three entries with the same rectangle.
    for (const auto& [role, name] : roles) {
      widgets.append(QJsonObject{{"class", rowClass},
                                 {"name", name},
                                 {"accessible", index.data(Qt::AccessibleTextRole).toString()},
                                 {"text", index.data(role).toString()},
                                 {"enabled", index.flags().testFlag(Qt::ItemIsEnabled)},
                                 {"selected", selected},
                                 {"window", window},
                                 {"x", origin.x()},
                                 {"y", origin.y()},
                                 {"w", rect.width()},
                                 {"h", rect.height()}});
    }
  }
}

void writeState(const QString& folder) {
  QJsonArray widgets;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    const QString window =
        top->objectName().isEmpty() ? QString::fromLatin1(top->metaObject()->className()) : top->objectName();
    widgets.append(describe(top, window));
    // The search is recursive. A widget scrolled out of sight or covered by another still counts
    // as visible here.
    for (const QWidget* child : top->findChildren<QWidget*>()) {
      // A dialog is listed under its own window, not its parent's.
      if (!child->isVisible() || child->window() != top) continue;
      widgets.append(describe(child, window));
      if (const auto* view = qobject_cast<const QAbstractItemView*>(child)) describeRows(view, window, widgets);
    }
  }
  const QWidget* focus = QApplication::focusWidget();
  const QWidget* active = QApplication::activeWindow();
  // An empty "focus" means either that nothing has the focus or that the focused widget has no
  // object name.
  const QJsonObject state{
      {"widgets", widgets},
      {"focus", focus ? focus->objectName() : QString()},
      {"active", !active                           ? QString()
                 : active->objectName().isEmpty() ? QString::fromLatin1(active->metaObject()->className())
                                                  : active->objectName()}};
  // The data goes to a temporary file that commit() renames over the old one. If opening or
  // writing fails, the previous snapshot stays and the next tick tries again.
  QSaveFile file(QDir(folder).filePath("widgets.json"));
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
  file.commit();
}

void answerRequest(const QString& folder) {
  QFile request(QDir(folder).filePath("request"));
  if (!request.exists() || !request.open(QIODevice::ReadOnly)) return;
  const QString line = QString::fromUtf8(request.readAll()).trimmed();
  request.close();
  // Only a plain name: the request never chooses where outside the folder to write.
  static const QRegularExpression shot("^shot ([A-Za-z0-9_-]{1,80})$");
  // "shot main_1" saves main_1.png; "shot ../x" does not match, as dots and slashes are outside
  // the class.
  if (const auto match = shot.match(line); match.hasMatch()) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      screen->grabWindow(0).save(QDir(folder).filePath(match.captured(1) + ".png"), "PNG");
    }
  }
  // Removed whatever it held, so an unknown command or a failed save is not repeated each tick.
  // Saving has ended by now, but the removal does not prove that an image was written.
  request.remove();
}

}  // namespace

// The variable and the folder are checked once, here; a folder created later starts nothing. The
// timer is a child of the owner and stops with it.
void installUiProbe(QObject* owner) {
  const QString folder = qEnvironmentVariable("SORVAN_UI_PROBE");
  if (folder.isEmpty() || !QDir(folder).exists()) return;
  auto* timer = new QTimer(owner);
  timer->setInterval(200);
  // The folder is captured by value because the callback outlives this function.
  QObject::connect(timer, &QTimer::timeout, owner, [folder] {
    answerRequest(folder);
    writeState(folder);
  });
  timer->start();
}

}  // namespace sorvan
