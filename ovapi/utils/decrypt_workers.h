// The process's decryption workers: threads that decrypt and decode encrypted row batches for the
// readers of result streams, ahead of the thread that hands the rows on.
//
// Public API (namespace ovapi::utils):
//
//   struct DecryptJob
//       One encrypted row batch and its decryption: what its owner gives it (`given`: `data`, which
//       lies in a response its owner keeps, `room`, `whole` and `inflateHint`), what it made
//       (`made`: `batch`, `err`, `batchSize` its encoded size as DecodeRowBatch gives them, and
//       `held`, what the decoded batch holds in memory) and what it learned of its need (`need`,
//       `needExact`). Decode decrypts and decodes it
//       under a room (runtime/room.h) of `room` bytes, which every step asks before it allocates:
//       opening (what reading the JWE's texts keeps, the ciphertext, which becomes the content,
//       the encrypted key and a reserve for OpenSSL's own blocks, all before the RSA operation),
//       inflating (zlib's state and window, and each buffer of the plaintext, old and new both
//       while it grows; the first sized from `inflateHint`), and decoding (every record, string
//       and list growth). So what the job holds at any moment, in the allocator's bytes, is at
//       most `room` (OpenSSL's blocks within their reserve); beyond it the job asks
//       `admit(total)` once, which answers the room it gives (at least `total`: how much more is
//       the admitting side's choice) or 0 to refuse, and keeps that as its room's limit, asking
//       nothing more until it passes it. Before each
//       stage it begins (opening, inflating, decoding), a batch taken again with what it kept
//       included, it asks `look(stage)`: false stops it there.
//       Decode gives one Outcome:
//         Decoded    the outcome is set. Decoded whole, the job's `need` is the most it held at
//                    once (`needExact`), `held` what the batch holds, both as the decoder counted
//                    them; the Outcome says what a batch like it needs, for the estimates: `need`
//                    as the job's, and `openNeed` the most it held until it had the plaintext
//                    when it opened the batch in this Decode (0: it did not), both with the
//                    inflater's buffer counted at what a batch like it is given (its plaintext's
//                    size and a thirty-second, or the inflater's floor, where that is more: a
//                    first buffer sized from a hint too large reserves more than the batch
//                    needs), and `inflated` the plaintext's size (0: not compressed), whichever
//                    Decode inflated it. Malformed (`err`, no
//                    batch), it says nothing of a need: the Outcome's figures are 0, and the
//                    job's `need` and `needExact` stay as they were.
//         NeedsMore  refused room, it stopped before it took the memory: the outcome's `need` (also
//                    the job's, `needExact` false) is what it needed when it stopped, at least;
//                    `opening` when it stopped before it had the plaintext (so `need` is what
//                    opening and inflating need, not the whole).
//         Deferred   given room for opening alone (`whole` more than `room`), it had the plaintext
//                    and was refused `admit(whole)`; `need` unchanged.
//         NotBegun   `look` said no before a stage.
//       Whatever stops it, what it made so far stays with the job (`Kept` bytes: the opened
//       content, or the plaintext once inflated), so that the next Decode makes no second RSA
//       operation and inflates nothing again. `inflateHint` (0: none) is the size the plaintext
//       is expected to inflate to. At `look(Decode)` the room (ovrt::Room::Current()) has counted
//       the most it held until then: opening and inflating, the buffer as reserved.
//       `opened`, when given, is called once the batch is opened (after the RSA operation): from
//       then on the job reads `data` no more, whatever follows, so its owner may let it go.
//       Without `admit`, it is refused any room past `room`; without `look`, it begins every stage.
//       DecodeOnWorker does the same but never throws: an exception of the decoder
//       (std::bad_alloc when the batch's memory cannot be had) becomes the outcome's error,
//       ErrWorkerOutOfMemory() or one caused by ErrWorkerFailed().
//
//   class DecryptWorkers::Source
//       What the workers decode for: a reader that queues jobs and posts one call of Take for
//       each. Take gives the next job it queued (the worker holds it until Finish) or null when
//       it has none left; Admit is the job's `admit` and Begin its `look` while a worker decodes
//       it; Finish hands back what the worker made of it, with the Outcome; Opened is the job's
//       `opened` (by default nothing). None may throw.
//       The source keeps the job alive from Take to Finish; the worker keeps the source alive.
//
//   constexpr size_t kMaxDecryptWorkers = 16
//       The most workers the process runs, and the most a reader may keep busy.
//   DecryptWorkers& DecryptWorkers::Shared()
//       The process's workers: started as jobs are posted, at most one per usable core and
//       kMaxDecryptWorkers,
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

namespace ovrt {
class Room;
}  // namespace ovrt

namespace ovapi::utils {

inline constexpr size_t kMaxDecryptWorkers = 16;

const ovrt::Error& ErrWorkerOutOfMemory();  // "out of memory decrypting a row batch"
const ovrt::Error& ErrWorkerFailed();       // "decrypting a row batch failed"

struct DecryptJob {
  // The room given for `total` bytes in all: at least `total`, or 0 when refused.
  using Admit = std::function<size_t(size_t total)>;
  using Opened = std::function<void()>;
  enum class Stage : uint8_t { Open, Inflate, Decode };
  using Look = std::function<bool(Stage)>;

  // What a Decode came to.
  struct Outcome {
    enum class Kind : uint8_t { Decoded, NeedsMore, Deferred, NotBegun };
    Kind kind = Kind::NotBegun;
    // Decoded: the most it held at once, the inflater's buffer counted as what its plaintext
    // filled (what a batch like it needs, whatever buffer a hint had it reserve); NeedsMore: what it
    // needed when it stopped, at least.
    size_t need = 0;
    bool opening = false;   // NeedsMore: stopped before it had the plaintext
    size_t openNeed = 0;    // Decoded: as `need`, until it had the plaintext, when it opened the
                            // batch in this Decode (0: it did not)
    size_t inflated = 0;    // Decoded: the plaintext's size, whichever Decode inflated it (0: not
                            // compressed)
    explicit operator bool() const { return kind == Kind::Decoded; }
  };

  // What its owner gives it before a Decode.
  struct Given {
    std::span<const uint8_t> data;  // the encrypted batch, read until it is opened
    size_t room = 0;                // what it may hold before it asks
    size_t whole = 0;               // more than `room`: the room it is expected to need in all, asked
                                    // once it has the plaintext (`room` is then for opening and inflating)
    size_t inflateHint = 0;         // what the plaintext is expected to inflate to (0: not known)
  };
  // What a Decode made of it, once Decoded.
  struct Made {
    std::shared_ptr<tamrikpb::RowBatchData> batch;
    ovrt::Error err;        // the batch is malformed, or could not be decoded
    int64_t batchSize = 0;  // its encoded size
    size_t held = 0;        // what the decoded batch holds
  };

  Given given;
  Made made;
  // What its Decodes learned of its need.
  size_t need = 0;          // 0: not known
  bool needExact = false;   // false: `need` is what it would hold at least

  Outcome Decode(const DecryptionOptions* decOpts, const Admit& admit = nullptr, const Opened& opened = nullptr,
                 const Look& look = nullptr);
  Outcome DecodeOnWorker(const DecryptionOptions* decOpts, const Admit& admit, const Opened& opened,
                         const Look& look) noexcept;
  // The bytes of what a stopped Decode kept (the opened content, or its plaintext).
  size_t Kept() const;

 private:
  Outcome Fail(ovrt::Error e);
  Outcome Stopped(const ovrt::Room& space, bool opening);
  bool Inflate(ovrt::Room& space, ovrt::Error* e, size_t* unfilled, size_t* like);

  std::optional<OpenedJWE> opened_;
  size_t inflated_ = 0;  // the plaintext's size, once inflated
};

class DecryptWorkers {
 public:
  class Source {
   public:
    virtual DecryptJob* Take() noexcept = 0;
    virtual size_t Admit(DecryptJob& job, size_t total) noexcept = 0;
    // The job's `look` while a worker decodes it (by default yes).
    virtual bool Begin(DecryptJob& /*job*/, DecryptJob::Stage /*stage*/) noexcept { return true; }
    virtual void Finish(DecryptJob& job, DecryptJob::Outcome outcome) noexcept = 0;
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
  friend class ovrt::NoDestructor<DecryptWorkers>;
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
