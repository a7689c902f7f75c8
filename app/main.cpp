// Application entry: one running instance per data folder, one application
// state, the library store and the main window with the library as its root,
// plus the settings window.
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_state.h"
#include "app/application_quit.h"
#include "app/single_instance.h"
#include "app/ui_probe.h"
#include "chat/main_thread.h"
#include "core/paths.h"
#include "library/library_store.h"
#include "views/chat/chat_view.h"
#include "views/chat/model_picker_bar.h"
#include "views/chat/model_setup_view.h"
#include "views/chat/settings_view.h"
#include "views/library/library_style.h"
#include "views/library/library_view.h"
#include "views/library/window_state.h"

namespace {

using namespace sorvan;

// The pieces of the chat module that the library window places.
LibraryView::Hooks libraryHooks(AppState* appState, LibraryStore* store) {
  LibraryView::Hooks hooks;
  hooks.askContent = [appState, store](const std::shared_ptr<LibraryDocument>& document, QWidget* parent) {
    return new ChatView(appState, store, document, nullptr, parent);
  };
  hooks.modelPicker = [appState](QWidget* parent) { return new ModelPickerBar(appState, parent); };
  hooks.presentModelSetup = [appState](QWidget* parent) {
    // Opened once the window is on screen, as a sheet over it.
    QTimer::singleShot(0, parent, [appState, parent] {
      auto* sheet = new ModelSetupView(appState, 0, parent->window());
      sheet->setAttribute(Qt::WA_DeleteOnClose);
      sheet->open();
    });
  };
  return hooks;
}

void buildMenus(QMainWindow& window, LibraryView* library, SettingsView* settings, ApplicationQuit* quitter) {
  QMenu* file = window.menuBar()->addMenu(QObject::tr("&File"));
  file->addAction(library->importAction());
  QAction* openSettings = file->addAction(QObject::tr("Settings\u2026"));
  // Ctrl+, as on other desktops; the platform's own key for preferences too.
  QList<QKeySequence> keys{QKeySequence(Qt::CTRL | Qt::Key_Comma)};
  for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Preferences)) {
    if (!keys.contains(key)) keys.append(key);
  }
  openSettings->setShortcuts(keys);
  QObject::connect(openSettings, &QAction::triggered, settings, [settings] {
    settings->show();
    settings->raise();
    settings->activateWindow();
  });
  file->addSeparator();
  QAction* quit = file->addAction(QObject::tr("Quit"));
  // Shown in the menu; the key itself is taken by the quitter in every window.
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, quitter, &ApplicationQuit::quit);

  QMenu* edit = window.menuBar()->addMenu(QObject::tr("&Edit"));
  edit->addAction(library->deleteAction());
}

// Brings the window forward for a later launch: out of the minimised state,
// raised and active; a dialog open over it (a file chooser, the model setup)
// comes forward with it, since that is where the user was. On Wayland only
// the later launch's activation token lets a window come forward; Qt reads
// it from the environment when it activates a window, and uses it once.
void bringForward(QMainWindow& window, const QString& activationToken) {
  if (!activationToken.isEmpty() && QGuiApplication::platformName() == "wayland") {
    qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
  }
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
  if (QWidget* dialog = QApplication::activeModalWidget()) {
    dialog->raise();
    dialog->activateWindow();
  }
}

// The application's windows and state, from the single-instance check to the
// end of the event loop; its exit status.
int runApplication(const QString& activationToken) {
  // The library is never opened twice: a second launch on the same data
  // folder hands over to the running one and ends.
  const auto databasePath = sorvan::paths::libraryDatabasePath();
  SingleInstance instance(databasePath.parent_path());
  if (const auto outcome = instance.start(std::chrono::seconds(10), activationToken);
      outcome != SingleInstance::Outcome::first) {
    if (outcome == SingleInstance::Outcome::handedOver) return 0;
    QMessageBox::critical(nullptr, "Sorvan", QString::fromStdString(instance.failureMessage(outcome)));
    return 1;
  }

  AppState appState;
  std::unique_ptr<LibraryStore> store;
  try {
    store = std::make_unique<LibraryStore>(databasePath);
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, "Sorvan", QString::fromUtf8(error.what()));
    return 1;
  }

  SettingsView settings(&appState);
  QMainWindow window;
  window.setObjectName("mainWindow");
  window.setWindowTitle("Sorvan");
  // The application ends only through the quitter, which first stops the
  // work under way; closing the main window is one way to it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  ApplicationQuit quitter(&appState, store.get(), &window);
  auto* library = new LibraryView(&appState, store.get(), libraryHooks(&appState, store.get()));
  window.setCentralWidget(library);
  buildMenus(window, library, &settings, &quitter);
  window.setMinimumSize(940, 600);
  window.resize(1100, 760);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    window.setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(), screen->availableGeometry()));
  }
  // Where the last run left it, when it is kept.
  keepWindowState(&window, library->splitter());
  window.show();
  QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window](const QString& token) { bringForward(window, token); });
  installUiProbe(&window);
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  // This launch's permission to bring a window forward, read before Qt
  // starts and may use it for a window of its own.
  const QString activationToken = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  QApplication app(argc, argv);
  QApplication::setApplicationName("Sorvan");
  // Menus framed and divided in the palette's line colours, light or dark.
  QApplication::setStyle(sorvan::libraryui::makeApplicationStyle());
  // A clear ring on whatever control has the keyboard focus.
  sorvan::libraryui::installFocusRings();
  const int status = runApplication(activationToken);
  // All work was stopped before the event loop ended. A worker that is still
  // inside a step with no cancellation point (a model being loaded) ends with
  // the process: the application object and the program's static objects it
  // may be using are left in place. The library was saved and closed above.
  if (!sorvan::threads::waitForWorkers(std::chrono::seconds(1))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
