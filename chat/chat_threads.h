// The two thread hops of the book chat: heavy work onto a worker thread, and
// results back onto the main thread's event loop.
#pragma once

#include <functional>

namespace sorvan::chat_threads {

// Runs `work` on a worker thread of the chat's own pool (separate from the
// global pool, so long answers never starve other work). Any thread.
void runInBackground(std::function<void()> work);

// Queues `call` to run on the main thread, after every call queued before it
// from the same thread. Dropped when no application object exists. Any thread.
void postToMain(std::function<void()> call);

}  // namespace sorvan::chat_threads
