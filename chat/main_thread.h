// Moving work between the main (GUI) thread and worker threads: the one hop
// back onto the main thread's event loop that every module uses, a weak
// handle through which workers reach an object of the main thread, and the
// two worker pools (processing and the book chat).
#pragma once

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace sorvan::threads {

// Runs `call` on the main thread on a later turn of its event loop, after
// every call posted earlier from the same thread. Callable from any thread.
// Dropped (destroyed unrun) when no application object exists.
void postToMainThread(std::function<void()> call);

// A weak handle to an object that lives on the main thread. Copies may be
// made and destroyed on any thread; only the main thread looks through it,
// so a worker never reads a pointer the main thread may be clearing.
template <class T>
class MainThreadHandle {
 public:
  // A handle to nothing: every call posted through it is dropped.
  MainThreadHandle() : MainThreadHandle(nullptr) {}
  explicit MainThreadHandle(T* object) : pointer_(std::make_shared<const QPointer<T>>(object)) {}

  // Queues `call(object)` on the main thread (as postToMainThread); it runs
  // only when the object still exists at its turn. Callable from any thread.
  template <class Call>
  void post(Call call) const {
    postToMainThread([pointer = pointer_, call = std::move(call)]() mutable {
      if (T* object = pointer->data()) call(*object);
    });
  }

  // The object, or null once it is gone. Main thread only.
  T* get() const { return pointer_->data(); }

 private:
  std::shared_ptr<const QPointer<T>> pointer_;
};

// Runs `work` on a thread of the processing pool (reading books, preparing
// models, summarising), which grows as needed, so a long step never waits
// behind another. Callable from any thread. `work` must not throw. The pool
// is never joined: at exit the application stops all work and waits a short
// while for it (waitForWorkers); what still runs then ends with the process.
void runOnWorker(std::function<void()> work);

// The same on the book chat's own pool, so that long answers never starve
// the processing steps, nor they the chat.
void runChatWork(std::function<void()> work);

// Waits up to `timeout` for every worker to be idle: the two pools above and
// Qt's global pool (short file work of the views). True when they are. The
// application calls it at its end, after stopping all work, so that nothing
// still runs when the process takes its objects down. Any thread but a worker's.
bool waitForWorkers(std::chrono::milliseconds timeout);

}  // namespace sorvan::threads
