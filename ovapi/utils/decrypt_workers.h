// The process's decryption workers: threads that decrypt and decode encrypted row batches for the
// readers of result streams, ahead of the thread that hands the rows on.
//
// Public API (namespace ovapi::utils):
//
//   struct DecryptJob
//       One encrypted row batch (`data`, which lies in a response its owner keeps) and the outcome
//       of its decryption (`batch`, `err`, `batchSize` its encoded size as DecodeRowBatch gives
//       them, and `held`, what the decoded batch holds in memory). Decode decrypts and decodes it
//       under a room (runtime/room.h) of `room` bytes, which every step asks before it allocates:
//       opening (its parsed document, the ciphertext and the content, before the RSA operation),
//       inflating (each growth of the plaintext, old and new buffer both), and decoding (every
//       record, string and list growth). So what the job holds at any moment, in the allocator's
//       bytes, is at most `room`; beyond it the job asks `admit(total)` (a quarter more first,
//       then exactly what it needs), and takes `room` = what it was given. Before it opens the
//       batch (the RSA operation) it asks `admit(room)`: false then stops it with nothing done
//       and `need` unchanged. Refused, it stops
//       before it takes the memory and gives false, with no outcome: `need` says what it needed
//       when it stopped (`needExact` false: at least that), and what it made so far stays with
//       the job (`Kept` bytes: the opened content, or the plaintext once inflated), so that the
//       next Decode makes no second RSA operation and inflates nothing again. Decoded, `need` is
//       the most it held at once (`needExact`), and `held` what the batch holds, both as the
//       decoder counted them.
//       A job given room for opening alone (`whole` more than `room`) asks `admit(whole)` once it
//       has the plaintext, before it decodes it: refused, it gives false with the plaintext kept,
//       `need` unchanged and `deferred` set. `openNeed` is the most it held until then.
//       `opened`, when given, is called once the batch is opened (after the RSA operation): from
//       then on the job reads `data` no more, whatever follows, so its owner may let it go.
//       DecodeOnWorker does the same but never throws: an exception of the decoder
//       (std::bad_alloc when the batch's memory cannot be had) becomes the outcome's error,
//       ErrWorkerOutOfMemory() or one caused by ErrWorkerFailed().
//
//   class DecryptWorkers::Source
//       What the workers decode for: a reader that queues jobs and posts one call of Take for
//       each. Take gives the next job it queued (the worker holds it until Finish) or null when
//       it has none left; Admit is the job's `admit` while a worker decodes it; Finish hands back
//       what the worker made of it (decoded, or false when it was refused room); Opened is the
//       job's `opened` (by default nothing). None may throw.
//       The source keeps the job alive from Take to Finish; the worker keeps the source alive.
//
//   DecryptWorkers& DecryptWorkers::Shared()
//       The process's workers: started as jobs are posted, at most one per usable core and 16,
//       then kept, waiting at rest (no CPU) for the next job of any source; a post wakes the worker
//       that came to rest last, so that jobs posted one after another keep to one worker (its
//       memory, as the allocator keeps it for the thread, and its caches). A worker that holds a
//       job is named "ov-decrypt", one at rest "ov-decrypt-idle": a worker takes its next job
//       before it hands back the last, and goes to rest first when there is none, so no source
//       that has seen its last job finished finds a worker under the busy name.
//   bool Post(std::shared_ptr<Source> source, bool mayStartWorker)
//       Asks for one call of source->Take on a worker, starting one when `mayStartWorker`, the
//       posts outnumber the workers at rest and fewer than the most run (a new thread carries
//       its maker's name until it names itself, so a worker's own posts start none: they wait
//       for a worker that comes free, the poster itself among them). False, and nothing is
//       posted, when no worker runs and none is started. May throw std::bad_alloc (nothing is
//       posted then).
//   void Forget(const Source* source)
//       Drops the source's posts not yet taken by a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/utils/encryption.h"
#include "runtime/error.h"

namespace ovapi::utils {

const ovrt::Error& ErrWorkerOutOfMemory();  // "out of memory decrypting a row batch"
const ovrt::Error& ErrWorkerFailed();       // "decrypting a row batch failed"

struct DecryptJob {
  using Admit = std::function<bool(size_t total)>;
  using Opened = std::function<void()>;

  std::span<const uint8_t> data;
  size_t room = 0;
  size_t whole = 0;         // more than `room`: the room it is expected to need in all, asked once
                            // it has the plaintext (`room` is then for opening and inflating)
  size_t need = 0;          // 0: not known
  bool needExact = false;   // false: `need` is what it would hold at least
  size_t openNeed = 0;      // the most it held until it had the plaintext (0: not known)
  bool deferred = false;    // the last Decode stopped with the plaintext, refused `whole`
  // The outcome.
  std::shared_ptr<tamrikpb::RowBatchData> batch;
  ovrt::Error err;
  int64_t batchSize = 0;
  size_t held = 0;

  bool Decode(const DecryptionOptions* decOpts, const Admit& admit, const Opened& opened = nullptr);
  bool DecodeOnWorker(const DecryptionOptions* decOpts, const Admit& admit, const Opened& opened = nullptr) noexcept;
  // The bytes of what a refused Decode kept (the opened content, or its plaintext).
  size_t Kept() const;

 private:
  void Fail(ovrt::Error e);

  std::optional<OpenedJWE> opened_;
};

class DecryptWorkers {
 public:
  class Source {
   public:
    virtual DecryptJob* Take() noexcept = 0;
    virtual bool Admit(DecryptJob& job, size_t total) noexcept = 0;
    virtual void Finish(DecryptJob& job, bool decoded) noexcept = 0;
    // The job's `opened` while a worker decodes it.
    virtual void Opened(DecryptJob& /*job*/) noexcept {}
    virtual const DecryptionOptions* Options() const noexcept = 0;
    virtual ~Source() = default;
  };

  static DecryptWorkers& Shared();
  DecryptWorkers(const DecryptWorkers&) = delete;
  DecryptWorkers& operator=(const DecryptWorkers&) = delete;

  bool Post(std::shared_ptr<Source> source, bool mayStartWorker);
  void Forget(const Source* source);

 private:
  explicit DecryptWorkers(size_t maxWorkers) : maxWorkers_(maxWorkers) { resting_.reserve(maxWorkers); }

  // A worker at rest, until a post wakes it.
  struct Resting {
    std::condition_variable wake;
    bool woken = false;
  };

  void Loop();
  // The next job of any source, taken from it; null when none is posted.
  DecryptJob* TakeNext(std::shared_ptr<Source>* from);

  const size_t maxWorkers_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Source>> posts_;  // one entry per job posted
  // The workers at rest, the last to come to rest at the back: a post wakes that one, so that a
  // source whose jobs come one after another keeps to one worker, its memory and its caches.
  std::vector<Resting*> resting_;
  size_t workers_ = 0;
};

}  // namespace ovapi::utils
