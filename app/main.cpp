// Application entry: creates the main window.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Sorvan");
  QMainWindow window;
  window.setWindowTitle("Sorvan");
  window.setCentralWidget(new QLabel(QObject::tr("Drop a PDF, EPUB or MOBI file here")));
  window.resize(1000, 700);
  window.show();
  return app.exec();
}
