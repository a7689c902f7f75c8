#include "app/application_quit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "app/app_state.h"
#include "chat/main_thread.h"
#include "library/library_store.h"

namespace sorvan {

namespace {

bool isQuitKey(QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  return static_cast<QKeyEvent*>(event)->matches(QKeySequence::Quit);
}

// The X11 connection of the application; null on other platforms.
xcb_connection_t* x11Connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

ApplicationQuit::ApplicationQuit(AppState* state, LibraryStore* store, QWidget* mainWindow, QObject* parent)
    : QObject(parent), state_(state), store_(store), mainWindow_(mainWindow) {
  qApp->installEventFilter(this);
  if (xcb_connection_t* connection = x11Connection()) {
    protocolsAtom_ = internAtom(connection, "WM_PROTOCOLS");
    deleteWindowAtom_ = internAtom(connection, "WM_DELETE_WINDOW");
    qApp->installNativeEventFilter(this);
  }
}

ApplicationQuit::~ApplicationQuit() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    app->removeNativeEventFilter(this);
    app->removeEventFilter(this);
  }
}

bool ApplicationQuit::eventFilter(QObject* watched, QEvent* event) {
  // The Quit key, wherever the focus is: claimed before any shortcut or
  // widget sees it (ShortcutOverride), then acted on (KeyPress). A modal
  // dialog, an open menu or a file chooser would otherwise keep it from the
  // menu's Quit, whose shortcut belongs to the main window.
  if (isQuitKey(event)) {
    event->accept();
    if (event->type() == QEvent::KeyPress) quit();
    return true;
  }
  if (event->type() == QEvent::Close && watched == mainWindow_ && mainWindow_ != nullptr) {
    // The main window stays on screen until the work has stopped; then the
    // whole application ends, whatever other window is open.
    event->ignore();
    quit();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

bool ApplicationQuit::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  // Qt drops a window manager's close request for a window that a modal
  // dialog blocks; the main window's must still end the application.
  if (eventType != "xcb_generic_event_t" || deleteWindowAtom_ == XCB_ATOM_NONE || mainWindow_ == nullptr) return false;
  const auto* generic = static_cast<const xcb_generic_event_t*>(message);
  if ((generic->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = static_cast<const xcb_client_message_event_t*>(message);
  if (client->format != 32 || client->type != protocolsAtom_ || client->data.data32[0] != deleteWindowAtom_) {
    return false;
  }
  if (!mainWindow_->testAttribute(Qt::WA_WState_Created) ||
      client->window != static_cast<xcb_window_t>(mainWindow_->winId())) {
    return false;
  }
  // Handled on a later turn, outside the native event's dispatch.
  QTimer::singleShot(0, this, &ApplicationQuit::quit);
  return true;
}

void ApplicationQuit::quit() {
  if (quitting_) return;
  quitting_ = true;
  sinceQuit_.start();
  state_->stopAllWork(store_);
  // The application is gone for the user at once; a dialog's own event loop
  // ends as its window hides.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) window->hide();
  }
  finishWhenIdle();
}

void ApplicationQuit::finishWhenIdle() {
  if (threads::waitForWorkers(std::chrono::milliseconds(0)) || sinceQuit_.elapsed() >= kGrace.count()) {
    // What the last workers posted (an answer's end) is handled before the loop ends.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::exit(0);
    return;
  }
  QTimer::singleShot(50, this, &ApplicationQuit::finishWhenIdle);
}

}  // namespace sorvan
