// A window-state probe for driving the application from outside (the
// end-to-end tests): when SORVAN_UI_PROBE names a folder, the application
// keeps <folder>/widgets.json up to date with what its windows show and takes
// screenshots on request. Without the variable it does nothing.
#pragma once

class QObject;

namespace sorvan {

// widgets.json (rewritten every 200 ms, replaced atomically): one JSON object
// per visible widget of every visible top-level window, with "class", "name"
// (object name), "accessible", "text" (label, button, field or text view
// text), "enabled", "window" (the top-level's object name or class) and the
// global rectangle "x", "y", "w", "h" (a window also its native id "wid"; a
// word-wrapped label also "fit", the height its text needs at its width);
// each row on screen of an item view whose model names roles of its own, once
// per such role: "class" <view class>.row, "name" the role's name, "text" its
// value, "accessible", "selected" and the row's rectangle; "focus": the
// object name of the focused widget; and "active": the active window's object
// name (its class when it has none; empty when no window of the application is active). A file <folder>/request holding "shot <name>" makes it save
// the screen as <folder>/<name>.png, then delete the request.
void installUiProbe(QObject* owner);

}  // namespace sorvan
