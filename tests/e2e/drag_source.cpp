// A small window that drags a file, for the end-to-end suite: started with a
// file path, it shows a square at the top-left corner of the screen; a press
// on it starts a drag that carries the file's URL (text/uri-list), as a file
// manager's drag does. It prints "ready" once on screen and "drop: " with the
// drag's outcome ("copied", "moved" or "ignored") when the drag ends, then
// stays, since the target reads the dropped data from it after the drop.
#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class DragSource : public QWidget {
 public:
  explicit DragSource(QString path) : path_(std::move(path)) {
    setObjectName("dragSource");
    setWindowTitle("drag source");
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::darkGreen);
    setPalette(p);
  }

 protected:
  // The first paint means the window is on screen and takes the mouse.
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (!painted_) {
      painted_ = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QFileInfo(path_).absoluteFilePath())});
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const Qt::DropAction result = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    std::printf("drop: %s\n", result == Qt::CopyAction ? "copied" : result == Qt::MoveAction ? "moved" : "ignored");
    std::fflush(stdout);
  }

 private:
  QString path_;
  bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_drag_source <file>\n");
    return 2;
  }
  DragSource source(QString::fromLocal8Bit(argv[1]));
  source.setGeometry(0, 0, 60, 60);
  source.show();
  return app.exec();
}
