// Moving work between the main (GUI) thread and the worker threads of the
// application state.
#pragma once

#include <functional>

namespace sorvan::app {

// Runs `fn` on the main thread on a later turn of its event loop, after every
// call posted earlier from the same thread. Callable from any thread. Dropped
// (destroyed unrun) when no application object exists.
void postToMainThread(std::function<void()> fn);

// Runs `work` on a thread of the application's worker pool, which grows as
// needed, so a long step never waits behind another. Callable from any thread.
// `work` must not throw. The pool is never joined: at exit, work still running
// simply ends with the process.
void runOnWorker(std::function<void()> work);

}  // namespace sorvan::app
