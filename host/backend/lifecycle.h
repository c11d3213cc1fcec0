// Internal to host/backend: the state that ends serving and the tracking of the host's calls in
// progress, shared by the services, the signal watcher and Serve.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "host/backend/call_workers.h"
#include "runtime/grpc/context.h"

namespace host::backend::internal {

// Set once serving should end; wakes everything that waits on it.
class StopEvent {
 public:
  // True when this call set it, false when it was set already.
  bool Trigger(const char* reason) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return false;
      stopped_ = true;
      reason_ = reason;
    }
    flag_.store(true);
    cv_.notify_all();
    return true;
  }
  bool Stopped() const { return flag_.load(); }
  // Waits until stopped; returns the reason.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return reason_;
  }
  // Waits until stopped or the timeout passed; true when stopped.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::string reason_;
  std::atomic<bool> flag_{false};
};

// Counts the host's calls in progress. Shared with the workers that run them, which take their
// count back as the last step of a call.
class InFlight {
 public:
  void Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Waits until no call is in progress or the timeout passed; true when none is.
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// What the services share: the calls in progress, the workers that run them, and the context every
// call's context derives from, cancelled when the plugin stops with calls still running.
struct CallScope {
  CallScope() {
    auto [ctx, cancel] = ovrt::WithCancel(ovrt::Context());
    root = ctx;
    cancelAll = cancel;
  }
  std::shared_ptr<InFlight> inflight = std::make_shared<InFlight>();
  ovrt::Context root;
  ovrt::CancelFunc cancelAll;
  CallWorkers workers;
};

}  // namespace host::backend::internal
