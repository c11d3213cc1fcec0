/*
 * Runs queued tasks on detached threads: Start queues a task under mu_ and then wakes a resting
 * thread or starts a new one, and Loop runs the tasks in order without holding the lock.
 */
#include "ovapi/utils/kept_threads.h"

#include <exception>
#include <thread>

#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

constexpr size_t kMaxResting = 16;

}  // namespace

KeptThreads& KeptThreads::Shared() {
  // Never destroyed: threads at rest wait until the process ends.
  static ovrt::NoDestructor<KeptThreads> threads;
  return *threads;
}

bool KeptThreads::Start(std::function<void()> task) noexcept {
  std::unique_lock lock(mu_);
  try {
    tasks_.push_back(std::move(task));
  } catch (const std::exception&) {
    return false;
  }
  // Each resting thread will take one queued task, so a new thread is needed only when the queued
  // tasks outnumber the resting threads.
  if (resting_ >= tasks_.size()) {
    work_.notify_one();
    return true;
  }
  try {
    std::thread([this] { Loop(); }).detach();
  } catch (const std::exception&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

size_t KeptThreads::Resting() const {
  std::lock_guard lock(mu_);
  return resting_;
}

void KeptThreads::Loop() {
  ovrt::NameThisThread("ov-recv");
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      // A thread that finds no work ends instead of resting once 16 threads already rest.
      if (resting_ >= kMaxResting) return;
      ++resting_;
      work_.wait(lock, [&] { return !tasks_.empty(); });
      --resting_;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // The task is destroyed before relocking, so what it captured is released outside mu_.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace ovapi::utils
