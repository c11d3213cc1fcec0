#include "ovapi/utils/decrypt_workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "ovapi/utils/held_memory.h"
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

bool DecryptJob::Fits(size_t total, const Admit& admit) {
  if (total <= room) return true;
  if (admit && admit(total)) {
    room = total;
    return true;
  }
  need = std::max(need, total);
  return false;
}

void DecryptJob::Fail(ovrt::Error e) {
  batch = nullptr;
  err = std::move(e);
  batchSize = 0;
  held = 0;
  opened_.reset();
}

size_t DecryptJob::Kept() const { return opened_ ? Allocated(opened_->content.capacity()) : 0; }

bool DecryptJob::Decode(const DecryptionOptions* decOpts, const Admit& admit) {
  if (!opened_) {
    auto [opened, e] = OpenJWE(decOpts, data);
    if (e) {
      Fail(std::move(e));
      return true;
    }
    opened_ = std::move(opened);
  }
  const size_t kept = Kept();
  ovrt::Bytes inflated;
  std::span<const uint8_t> plain = opened_->content;
  if (opened_->compressed) {
    bool refused = false;
    auto [out, e] = InflateJWE(plain, kMaxInflatedSize, [&](size_t n) {
      refused = !Fits(kept + Allocated(n), admit);
      return !refused;
    });
    if (refused) return false;
    if (e) {
      Fail(std::move(e));
      return true;
    }
    inflated = std::move(out);
    plain = inflated;
  }
  const size_t total = kept + Allocated(inflated.capacity()) + DecodedBytesBound(plain);
  need = total;
  needExact = true;
  if (!Fits(total, admit)) return false;
  auto [decoded, e] = UnmarshalRowBatch(plain);
  if (e) {
    Fail(std::move(e));
    return true;
  }
  batchSize = decoded->Size();
  held = HeldBytes(decoded.get());
  batch = std::move(decoded);
  err = nullptr;
  opened_.reset();
  return true;
}

bool DecryptJob::DecodeOnWorker(const DecryptionOptions* decOpts, const Admit& admit) noexcept {
  try {
    return Decode(decOpts, admit);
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
  held = 0;
  opened_.reset();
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
      Source* from = source.get();
      DecryptJob* held = job;
      const bool decoded =
          job->DecodeOnWorker(from->Options(), [from, held](size_t total) { return from->Admit(*held, total); });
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
