#include "host/backend/call_workers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/thread_cache.h"
#include "runtime/thread_name.h"

namespace host::backend::internal {

namespace {

constexpr const char* kBusyName = "ov-call";
constexpr const char* kIdleName = "ov-call-idle";

}  // namespace

// Shared by the pool and its workers, which are detached: a worker busy with a call that hangs
// past the end of serving outlives the pool object.
struct CallWorkers::State {
  using Task = std::function<void(const Release&)>;

  struct Worker {
    Task task;  // set while a task is handed over and not yet taken
    std::condition_variable wake;
    bool listed = false;  // in `idle`
  };

  State(std::chrono::milliseconds limit, std::chrono::milliseconds release)
      : idleLimit(limit), releaseCacheAfter(std::min(release, limit)) {}

  // Puts `w` back on the idle list unless serving ends. Holds `mu`.
  void ListIdle(Worker* w) {
    if (stopping || w->listed) return;
    w->listed = true;
    idle.push_back(w);
  }
  void Unlist(Worker* w) {
    if (!w->listed) return;
    w->listed = false;
    idle.erase(std::find(idle.begin(), idle.end(), w));
  }

  void Loop(const std::shared_ptr<Worker>& w);

  const std::chrono::milliseconds idleLimit;
  const std::chrono::milliseconds releaseCacheAfter;  // at most idleLimit
  mutable std::mutex mu;
  std::vector<Worker*> idle;  // the most recently idle last: it is handed the next task
  int alive = 0;
  bool stopping = false;
};

void CallWorkers::State::Loop(const std::shared_ptr<Worker>& w) {
  std::unique_lock<std::mutex> lock(mu);
  while (w->task) {
    Task task = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    ovrt::NameThisThread(kBusyName);
    bool released = false;
    const Release release = [&] {
      if (released) return;
      released = true;
      ovrt::NameThisThread(kIdleName);
      std::lock_guard<std::mutex> relock(mu);
      ListIdle(w.get());
    };
    task(release);
    task = nullptr;  // what the task holds goes before the worker waits
    release();
    lock.lock();
    // A task may have been handed over since the release; otherwise wait for one. A worker still
    // idle after a while gives its thread's allocator cache back before it waits on, so that what
    // a burst of calls freed goes back to the system as the rest of it does.
    const auto handed = [&] { return w->task || stopping; };
    if (!w->wake.wait_for(lock, releaseCacheAfter, handed) && releaseCacheAfter < idleLimit) {
      lock.unlock();
      ovrt::ReleaseThreadCache();
      lock.lock();
      w->wake.wait_for(lock, idleLimit - releaseCacheAfter, handed);
    }
  }
  Unlist(w.get());
  --alive;
}

CallWorkers::CallWorkers(std::chrono::milliseconds idleLimit, std::chrono::milliseconds releaseCacheAfter)
    : state_(std::make_shared<State>(idleLimit, releaseCacheAfter)) {}

CallWorkers::~CallWorkers() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopping = true;
  for (State::Worker* w : state_->idle) {
    w->listed = false;
    w->wake.notify_one();
  }
  state_->idle.clear();
}

bool CallWorkers::Run(std::function<void(const Release&)> task) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->idle.empty()) {
    State::Worker* w = state_->idle.back();
    state_->Unlist(w);
    w->task = std::move(task);
    w->wake.notify_one();
    return true;
  }
  auto w = std::make_shared<State::Worker>();
  w->task = std::move(task);
  ++state_->alive;
  lock.unlock();
  try {
    std::thread([state = state_, w] { state->Loop(w); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --state_->alive;
    return false;
  }
  return true;
}

int CallWorkers::Alive() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->alive;
}

int CallWorkers::Idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->idle.size());
}

}  // namespace host::backend::internal
