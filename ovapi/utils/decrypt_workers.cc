#include "ovapi/utils/decrypt_workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/rowbatch.h"
#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

// A busy worker's name, and one's at rest: a worker at rest does no reader's work, and a reader
// that has seen its last job finished finds no worker under the busy name.
constexpr const char* kBusyName = "ov-decrypt";
constexpr const char* kIdleName = "ov-decrypt-idle";
constexpr size_t kMaxWorkers = 16;

}  // namespace

const ovrt::Error& ErrWorkerOutOfMemory() {
  static const ovrt::Error e = ovrt::New("out of memory decrypting a row batch");
  return e;
}

const ovrt::Error& ErrWorkerFailed() {
  static const ovrt::Error e = ovrt::New("decrypting a row batch failed");
  return e;
}

bool DecryptJob::Decode(const DecryptionOptions* decOpts) {
  auto [decoded, e] = DecodeRowBatch(decOpts, data, limit);
  const int64_t size = decoded ? decoded->Size() : 0;
  if (limit < kMaxInflatedSize && (ovrt::Is(e, ErrInflatedTooLarge()) || static_cast<size_t>(size) > limit)) {
    return false;
  }
  batch = std::move(decoded);
  err = std::move(e);
  batchSize = size;
  return true;
}

bool DecryptJob::DecodeOnWorker(const DecryptionOptions* decOpts) noexcept {
  try {
    return Decode(decOpts);
  } catch (const std::bad_alloc&) {
    err = ErrWorkerOutOfMemory();
  } catch (const std::exception& e) {
    try {
      err = ovrt::Wrapf(ErrWorkerFailed(), "%s: %s", ErrWorkerFailed()->Message().c_str(), e.what());
    } catch (...) {
      err = ErrWorkerFailed();
    }
  } catch (...) {
    err = ErrWorkerFailed();
  }
  batch = nullptr;
  batchSize = 0;
  return true;
}

DecryptWorkers& DecryptWorkers::Shared() {
  // Never destroyed: the workers wait at rest until the process ends.
  static DecryptWorkers* const workers = [] {
    // A worker's failure needs no allocation to be reported.
    static_cast<void>(ErrWorkerOutOfMemory());
    static_cast<void>(ErrWorkerFailed());
    return new DecryptWorkers(std::min(UsableCores(), kMaxWorkers));
  }();
  return *workers;
}

bool DecryptWorkers::Post(std::shared_ptr<Source> source, bool mayStartWorker) {
  std::lock_guard lock(mu_);
  if (mayStartWorker && posts_.size() >= idle_ && workers_ < maxWorkers_) {
    try {
      std::thread([this] { Loop(); }).detach();
      ++workers_;
    } catch (const std::exception&) {
      // No thread now (std::system_error, or std::bad_alloc for its state): the job waits for a
      // worker that runs, or its reader decodes it.
    }
  }
  if (workers_ == 0) return false;
  posts_.push_back(std::move(source));
  work_.notify_one();
  return true;
}

void DecryptWorkers::Forget(const Source* source) {
  std::lock_guard lock(mu_);
  std::erase_if(posts_, [source](const std::shared_ptr<Source>& s) { return s.get() == source; });
}

DecryptJob* DecryptWorkers::TakeNext(std::shared_ptr<Source>* from) {
  for (;;) {
    std::shared_ptr<Source> source;
    {
      std::lock_guard lock(mu_);
      if (posts_.empty()) return nullptr;
      source = std::move(posts_.front());
      posts_.pop_front();
    }
    // Taken outside the workers' lock: a source never takes that lock under its own.
    if (DecryptJob* job = source->Take()) {
      *from = std::move(source);
      return job;
    }
  }
}

void DecryptWorkers::Loop() {
  ovrt::NameThisThread(kIdleName);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      ++idle_;
      work_.wait(lock, [&] { return !posts_.empty(); });
      --idle_;
    }
    std::shared_ptr<Source> source;
    DecryptJob* job = TakeNext(&source);
    if (job == nullptr) continue;
    ovrt::NameThisThread(kBusyName);
    while (job != nullptr) {
      const bool decoded = job->DecodeOnWorker(source->Options());
      // The next job is taken before this one is handed back, so that a worker goes to rest
      // before the reader it worked for can see its last job finished.
      std::shared_ptr<Source> nextSource;
      DecryptJob* next = TakeNext(&nextSource);
      if (next == nullptr) ovrt::NameThisThread(kIdleName);
      source->Finish(*job, decoded);
      job = next;
      source = std::move(nextSource);
    }
  }
}

}  // namespace ovapi::utils
