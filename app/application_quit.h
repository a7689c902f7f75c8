// Quitting the application from any state: the Quit command's key (Ctrl+Q)
// in every window of the application, dialogs and open menus included, and
// the close of the main window, even while a modal dialog (the first-run
// sheet) blocks it. Work under way stops so that nothing done is lost.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>

namespace sorvan {

class AppState;
class LibraryStore;

// Main thread only. Installs itself as an event filter of the application
// (and, on X11, as a native event filter) when made; `state`, `store` and
// `mainWindow` must outlive the event loop.
class ApplicationQuit : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // How long the windowless application waits for stopped work to end (an
  // answer's text so far to be stored) before its event loop ends anyway.
  static constexpr std::chrono::milliseconds kGrace{3000};

  ApplicationQuit(AppState* state, LibraryStore* store, QWidget* mainWindow, QObject* parent = nullptr);
  ~ApplicationQuit() override;

  // Stops all work (AppState::stopAllWork, which saves the library), hides
  // every window, then ends the event loop (every nested one too, such as a
  // file dialog's) once the workers are idle or the grace has passed.
  // Idempotent.
  void quit();

  bool eventFilter(QObject* watched, QEvent* event) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void finishWhenIdle();

  AppState* state_;
  LibraryStore* store_;
  QPointer<QWidget> mainWindow_;
  bool quitting_ = false;
  QElapsedTimer sinceQuit_;
  // The X11 atoms of a window manager's close request; 0 off X11.
  std::uint32_t protocolsAtom_ = 0;
  std::uint32_t deleteWindowAtom_ = 0;
};

}  // namespace sorvan
