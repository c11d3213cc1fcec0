#include "ovapi/utils/decrypt_workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/rowbatch.h"
#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

// A busy worker's name, and one's at rest: a worker at rest does no run's work, and a run that has
// ended leaves no worker under the busy name.
constexpr const char* kBusyName = "ov-decrypt";
constexpr const char* kIdleName = "ov-decrypt-idle";
constexpr size_t kMaxWorkers = 16;

using State = DecryptJob::State;

}  // namespace

const ovrt::Error& ErrWorkerOutOfMemory() {
  static const ovrt::Error e = ovrt::New("out of memory decrypting a row batch");
  return e;
}

const ovrt::Error& ErrWorkerFailed() {
  static const ovrt::Error e = ovrt::New("decrypting a row batch failed");
  return e;
}

// The workers lock it alone, never under the workers' own lock, and never lock that under it.
struct DecryptWorkers::RunState {
  std::shared_ptr<const DecryptionOptions> decOpts;
  size_t maxBusy = 0;
  std::atomic<size_t> held{0};
  std::mutex mu;
  std::condition_variable changed;
  // Under mu:
  std::deque<std::shared_ptr<DecryptJob>> jobs;  // queued, not yet taken by a worker
  size_t busy = 0;                               // jobs queued and being decoded
  bool cancelled = false;
  bool woken = false;                            // Waker ran since the last Wait returned

  // Gives every queued job back Idle and releases its room (under mu).
  void GiveBackQueued() {
    for (const std::shared_ptr<DecryptJob>& job : jobs) {
      held.fetch_sub(job->counted_);
      job->counted_ = 0;
      job->state_.store(State::Idle, std::memory_order_release);
      --busy;
    }
    jobs.clear();
  }
};

bool DecryptJob::Decode(const DecryptionOptions* decOpts, size_t limit) {
  auto [batch, err] = DecodeRowBatch(decOpts, data_, limit);
  const int64_t size = batch ? batch->Size() : 0;
  if (limit < kMaxInflatedSize && (ovrt::Is(err, ErrInflatedTooLarge()) || static_cast<size_t>(size) > limit)) {
    return false;
  }
  batch_ = std::move(batch);
  err_ = std::move(err);
  batchSize_ = size;
  return true;
}

bool DecryptJob::DecodeOnWorker(const DecryptionOptions* decOpts, size_t limit) noexcept {
  try {
    return Decode(decOpts, limit);
  } catch (const std::bad_alloc&) {
    err_ = ErrWorkerOutOfMemory();
  } catch (const std::exception& e) {
    try {
      err_ = ovrt::Wrapf(ErrWorkerFailed(), "%s: %s", ErrWorkerFailed()->Message().c_str(), e.what());
    } catch (...) {
      err_ = ErrWorkerFailed();
    }
  } catch (...) {
    err_ = ErrWorkerFailed();
  }
  batch_ = nullptr;
  batchSize_ = 0;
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

bool DecryptWorkers::EnsureWorker() {
  std::lock_guard lock(mu_);
  if (queue_.size() >= idle_ && workers_ < maxWorkers_) {
    try {
      std::thread([this] { Loop(); }).detach();
      ++workers_;
    } catch (const std::exception&) {
      // No thread now (std::system_error, or std::bad_alloc for its state): the job waits for a
      // worker that runs, or its run decodes it.
    }
  }
  return workers_ > 0;
}

void DecryptWorkers::Enqueue(std::shared_ptr<RunState> run) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(run));
  work_.notify_one();
}

void DecryptWorkers::Forget(const RunState* run) {
  std::lock_guard lock(mu_);
  std::erase_if(queue_, [run](const std::shared_ptr<RunState>& r) { return r.get() == run; });
}

std::shared_ptr<DecryptJob> DecryptWorkers::TakeNext(std::shared_ptr<RunState>* from) {
  for (;;) {
    std::shared_ptr<RunState> run;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return nullptr;
      run = std::move(queue_.front());
      queue_.pop_front();
    }
    std::shared_ptr<DecryptJob> job;
    {
      std::lock_guard lock(run->mu);
      if (run->jobs.empty()) continue;  // given back
      job = std::move(run->jobs.front());
      run->jobs.pop_front();
      job->state_.store(State::Running, std::memory_order_release);
    }
    *from = std::move(run);
    return job;
  }
}

// Hands the outcome to the job's run: Done with its decoded size counted in place of its room,
// or Idle again with its room released when it decodes to more. Nothing of the run is touched
// after this.
void DecryptWorkers::Finish(RunState& run, DecryptJob& job, bool decoded) {
  std::lock_guard lock(run.mu);
  const size_t grant = job.counted_;
  job.counted_ = decoded ? static_cast<size_t>(job.batchSize_) : 0;
  job.overflowed_ = !decoded;
  job.decodedAhead_ = decoded;
  run.held.fetch_sub(grant - job.counted_);
  job.state_.store(decoded ? State::Done : State::Idle, std::memory_order_release);
  --run.busy;
  run.changed.notify_all();
}

void DecryptWorkers::Loop() {
  ovrt::NameThisThread(kIdleName);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
    }
    std::shared_ptr<RunState> run;
    std::shared_ptr<DecryptJob> job = TakeNext(&run);
    if (!job) continue;
    ovrt::NameThisThread(kBusyName);
    while (job) {
      const bool decoded = job->DecodeOnWorker(run->decOpts.get(), job->counted_);
      // The next job is taken before this one is handed back, so that a worker goes to rest
      // before the run it worked for can see its last job done.
      std::shared_ptr<RunState> nextRun;
      std::shared_ptr<DecryptJob> next = TakeNext(&nextRun);
      if (!next) ovrt::NameThisThread(kIdleName);
      Finish(*run, *job, decoded);
      job = std::move(next);
      run = std::move(nextRun);
    }
  }
}

DecryptWorkers::Run::Run(DecryptWorkers& workers, std::shared_ptr<const DecryptionOptions> decOpts,
                         const ovrt::Context& call, size_t maxBusy, size_t held)
    : workers_(workers), state_(std::make_shared<RunState>()), call_(call) {
  state_->decOpts = std::move(decOpts);
  state_->maxBusy = maxBusy;
  state_->held.store(held);
  // The call's cancellation gives the queued jobs back at once and wakes the reading thread. The
  // callback may outlive this handle by a moment; it then finds nothing queued.
  onCancel_ = call_.OnCancel([weak = std::weak_ptr<RunState>(state_)] {
    if (std::shared_ptr<RunState> s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cancelled = true;
      s->GiveBackQueued();
      s->changed.notify_all();
    }
  });
}

DecryptWorkers::Run::~Run() {
  call_.RemoveOnCancel(onCancel_);
  {
    std::unique_lock lock(state_->mu);
    state_->GiveBackQueued();
    state_->changed.wait(lock, [&] { return state_->busy == 0; });
  }
  workers_.Forget(state_.get());
}

size_t DecryptWorkers::Run::Held() const { return state_->held.load(); }
void DecryptWorkers::Run::Hold(size_t n) { state_->held.fetch_add(n); }
void DecryptWorkers::Run::Release(size_t n) { state_->held.fetch_sub(n); }

bool DecryptWorkers::Run::Submit(const std::shared_ptr<DecryptJob>& job, size_t grant) {
  {
    std::lock_guard lock(state_->mu);
    // Only this thread adds jobs: a free place seen here stays free.
    if (state_->cancelled || state_->busy >= state_->maxBusy) return false;
  }
  if (!workers_.EnsureWorker()) return false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return false;
    job->counted_ = grant;
    state_->held.fetch_add(grant);
    job->state_.store(State::Queued, std::memory_order_release);
    state_->jobs.push_back(job);
    ++state_->busy;
  }
  workers_.Enqueue(state_);
  return true;
}

bool DecryptWorkers::Run::DecodeHere(DecryptJob& job) {
  if (call_.Done()) return false;
  static_cast<void>(job.Decode(state_->decOpts.get(), kMaxInflatedSize));  // decodes at the decoder's limit
  job.counted_ = static_cast<size_t>(job.batchSize_);
  state_->held.fetch_add(job.counted_);
  job.state_.store(State::Done, std::memory_order_release);
  return true;
}

void DecryptWorkers::Run::Wait(const DecryptJob& job, bool topUp) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] {
    const State s = job.GetState();
    return (s != State::Queued && s != State::Running) || state_->cancelled || state_->woken ||
           (topUp && state_->busy < state_->maxBusy);
  });
  state_->woken = false;
}

std::function<void()> DecryptWorkers::Run::Waker() const {
  return [weak = std::weak_ptr<RunState>(state_)] {
    if (std::shared_ptr<RunState> s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->woken = true;
      s->changed.notify_all();
    }
  };
}

}  // namespace ovapi::utils
