// The process's decryption workers: threads that decrypt and decode encrypted row batches ahead
// of the thread that reads a result stream.
//
// Public API (namespace ovapi::utils):
//
//   class DecryptJob
//       One encrypted row batch of a run and its outcome. The job keeps the response that carries
//       its bytes. Its state is Idle (neither decoded nor with a worker), Queued or Running (with
//       the workers) or Done (Batch / Err / BatchSize hold the outcome, as DecodeRowBatch gives
//       it). Counted() is what the run counts for its decoded batch: the room it was given while
//       with a worker, its decoded size once Done, nothing while Idle. Overflowed() tells that a
//       worker gave it back Idle because it decodes to more than that room; it is then decoded
//       by the reading thread in its turn. DecodedAhead() tells that a worker made it Done.
//
//   DecryptWorkers& DecryptWorkers::Shared()
//       The process's workers: started as batches arrive, at most one per usable core and 16, then
//       kept, waiting at rest (no CPU) for the next batch of any run. A worker that has a batch is
//       named "ov-decrypt", one at rest "ov-decrypt-idle"; a worker carries the busy name only
//       while it holds a batch that a run waits for.
//
//   class DecryptWorkers::Run
//       What one run of a result stream hands the workers, owned by the run: its queue of jobs,
//       the bytes it holds read ahead and its wake-up. Made on the reading thread at the start of
//       a run and destroyed on every way out of it, an exception included: the destructor takes
//       back every job no worker has started (Idle again, its room released) and waits for those
//       being decoded, so nothing of the run is with a worker afterwards. Once the call's context
//       is cancelled nothing more of the run is decrypted: jobs not started are given back Idle,
//       Submit refuses, and Wait returns.
//
//       Run(workers, decOpts, call, maxBusy, held)
//           maxBusy: how many jobs the run may have with the workers at once. held: the bytes it
//           holds read ahead at its start (what earlier runs left).
//       size_t Held() const; void Hold(size_t); void Release(size_t)
//           The bytes held read ahead: responses, decoded batches, and the room given to jobs with
//           the workers. Only the reading thread adds; workers only take back what a job did not
//           use, so a job never makes the count grow past what was counted when it was given.
//       bool Submit(job, grant)
//           Gives an Idle job to the workers with room for `grant` decoded bytes, counted from now
//           on: the worker decodes it with `grant` as the largest size it may decode to, so the
//           job never holds more. False, and the job stays Idle, when the run already has maxBusy
//           jobs with the workers, when its call is cancelled, or when no worker can be started.
//       bool DecodeHere(DecryptJob&)
//           Decrypts and decodes an Idle job on the calling thread, with no room of its own (only
//           the decoder's limit), and counts its decoded bytes. False, and the job stays Idle,
//           when the call is cancelled: nothing is decrypted for a cancelled call. An exception of
//           the decoder (std::bad_alloc) leaves the job Idle and reaches the caller.
//       void Wait(const DecryptJob& job, bool topUp)
//           Waits until `job` has left the workers (Done, or given back Idle), until the call is
//           cancelled, until Waker() was called since the last Wait returned, or, when `topUp`,
//           until the run has fewer than maxBusy jobs with the workers.
//       std::function<void()> Waker() const
//           Ends the run's current or next Wait, from any thread; does nothing once the run is
//           destroyed, so it may outlive the handle.
//
//   A worker never ends the process for a job's failure: an exception of the decoder on a worker
//   (std::bad_alloc when the batch's memory cannot be had) finishes that job Done with an error,
//   ErrWorkerOutOfMemory() or one caused by ErrWorkerFailed(), which fails only the run that reads
//   it; the worker goes on with the next job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/utils/encryption.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace ovapi::utils {

const ovrt::Error& ErrWorkerOutOfMemory();  // "out of memory decrypting a row batch"
const ovrt::Error& ErrWorkerFailed();       // "decrypting a row batch failed"

class DecryptJob {
 public:
  enum class State : int { Idle, Queued, Running, Done };

  // `data` lies in `owner`, which the job keeps.
  DecryptJob(std::shared_ptr<const void> owner, std::span<const uint8_t> data)
      : owner_(std::move(owner)), data_(data) {}
  DecryptJob(const DecryptJob&) = delete;
  DecryptJob& operator=(const DecryptJob&) = delete;

  State GetState() const { return state_.load(std::memory_order_acquire); }
  size_t EncryptedSize() const { return data_.size(); }
  size_t Counted() const { return counted_; }
  bool Overflowed() const { return overflowed_; }
  // Done by a worker (not by the reading thread).
  bool DecodedAhead() const { return decodedAhead_; }

  // The outcome, once Done.
  const std::shared_ptr<tamrikpb::RowBatchData>& Batch() const { return batch_; }
  const ovrt::Error& Err() const { return err_; }
  int64_t BatchSize() const { return batchSize_; }

 private:
  friend class DecryptWorkers;

  // Decrypts and decodes into the outcome, decoding to at most `limit` bytes; false (and no
  // outcome) when the batch decodes to more and `limit` is below the decoder's own limit.
  bool Decode(const DecryptionOptions* decOpts, size_t limit);
  // Decode on a worker: an exception finishes the job with an error instead (true).
  bool DecodeOnWorker(const DecryptionOptions* decOpts, size_t limit) noexcept;

  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> data_;
  // Written before `state_` changes, read after the change is seen.
  std::shared_ptr<tamrikpb::RowBatchData> batch_;
  ovrt::Error err_;
  int64_t batchSize_ = 0;
  size_t counted_ = 0;
  bool overflowed_ = false;
  bool decodedAhead_ = false;
  std::atomic<State> state_{State::Idle};
};

class DecryptWorkers {
 public:
  static DecryptWorkers& Shared();
  DecryptWorkers(const DecryptWorkers&) = delete;
  DecryptWorkers& operator=(const DecryptWorkers&) = delete;

  class Run;

 private:
  struct RunState;  // what a run shares with the workers and with its call's cancellation
  explicit DecryptWorkers(size_t maxWorkers) : maxWorkers_(maxWorkers) {}

  // Starts a worker when the queued jobs outnumber the workers at rest; false when none runs.
  bool EnsureWorker();
  void Enqueue(std::shared_ptr<RunState> run);
  // Drops the run's entries from the queue.
  void Forget(const RunState* run);
  void Loop();
  // The next job of any run, taken from its run (Running); null when none is queued.
  std::shared_ptr<DecryptJob> TakeNext(std::shared_ptr<RunState>* from);
  static void Finish(RunState& run, DecryptJob& job, bool decoded);

  const size_t maxWorkers_;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<RunState>> queue_;  // one entry per job queued by a run
  size_t workers_ = 0;
  size_t idle_ = 0;
};

class DecryptWorkers::Run {
 public:
  Run(DecryptWorkers& workers, std::shared_ptr<const DecryptionOptions> decOpts, const ovrt::Context& call,
      size_t maxBusy, size_t held);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  size_t Held() const;
  void Hold(size_t n);
  void Release(size_t n);

  bool Submit(const std::shared_ptr<DecryptJob>& job, size_t grant);
  bool DecodeHere(DecryptJob& job);
  void Wait(const DecryptJob& job, bool topUp);
  std::function<void()> Waker() const;

 private:
  DecryptWorkers& workers_;
  std::shared_ptr<RunState> state_;
  ovrt::Context call_;
  uint64_t onCancel_ = 0;
};

}  // namespace ovapi::utils
