// Reading a script's result stream ahead of the thread that hands it on.
//
// ReadAhead owns everything that a ScriptResults has received and not yet handed on: one queue,
// in stream order, of every outcome of the stream's Recv (a response, the stream's end or failure,
// an exception Recv threw), the encrypted batches of those responses and their decryption by the
// process's decryption workers (ovapi/utils/decrypt_workers.h), and the memory all of it holds. One
// lock guards all of it, and one condition says that it changed. How much is read and decoded
// ahead, and with what room, is the policy's (ovapi/read_ahead_policy.h), asked under the lock on
// each event; the reader keeps the queue, the threads and the seams.
//
// The rules, each kept where named (in read_ahead.cc unless said):
//   1. The thread that calls Stream takes the queue's front in its turn through a Run: a response
//      once its batch (if any) is decoded, the end, or what Recv threw. [State::Next]
//   2. At most one Recv runs at a time, none once the end or an exception is queued; it runs on the
//      calling thread when nothing read waits to be handed on, else on a kept thread
//      (ovapi/utils/kept_threads.h), so that no row waits for a later response, and on the calling
//      thread still when no kept thread takes it. Its outcome enters the queue under the lock.
//      [State::Step, the policy's ReadsOn]
//   3. One scheduling step, under the lock, decides from the state alone whether a Recv starts and
//      where, and which batches go to workers with what room, on four events: a Recv done, a
//      worker done, the front handed on, each turn of Next's loop (which also decides for a Recv
//      done on the calling thread). [State::Step, State::Submit]
//   4. Memory is counted in the allocator's bytes, as the decoder counts it where it allocates
//      (runtime/room.h). On top of what reading in turn holds (the front's response, and its batch:
//      being decoded by the calling thread, at most its need, or decoded and handed on, what it
//      holds), a run holds read ahead at most the budget (4 MiB per worker) or one batch alone,
//      and the response read last. A batch may pass the budget only alone (no other batch with a
//      worker, nothing else held ahead but the front's response and the response read last) and
//      while no batch before it waits to be decoded: so it lies beside at most a batch being handed
//      on, never beside the calling thread's decoding, and a run holds at most the budget and the
//      front's need, or one batch alone's need and a decoded batch, and two responses. A batch
//      alone is counted at its room, up to an eighth more than it needs past the cap. [the
//      policy's AloneAs and More]
//   5. Batches go to the workers in stream order, at most one per worker of the run at once, each
//      with the room the policy gives; a worker past its room asks before it takes the memory,
//      and refused, gives the batch back with what it made (no second RSA operation). [State::
//      Submit, State::Admit, State::Returned]
//   6. The front's batch is the calling thread's while it waits for it and no worker has it; a small
//      first batch is decoded there before reading on. [State::Next, the policy's SmallFirst]
//   7. A response the run holds alone when it is received (the response, its result and its data)
//      gives its encrypted batch over to the run, which lets it go once the batch is opened, on a
//      worker or the calling thread; one in a record another may hold is only read, never changed.
//      What a stream may do with a response it gave is in ovapi/results.h. [State::Queue,
//      State::Opened]
//   8. Once the call is done (cancelled, or past its deadline), Next gives Stopped and nothing more
//      is decrypted for it: the calling thread looks at the call before each stage of a batch it
//      decodes; batches queued for a worker and not yet taken are given back; a worker takes none,
//      begins no stage (opening, inflating, decoding) and is given no more room, asking the
//      context and then, under the lock, the cancellation and the deadline against the clock. One
//      being decoded within its room is finished. The cancellation wakes the waiting thread at
//      once, the deadline when it passes. [State::Wanted, State::DecodeHere, State::Cancelled]
//   9. What a Run leaves in the queue (after an error of the run's own, or an exception) stays for
//      the next Run, a Recv in flight included; a Run's end gives back what is queued for a worker
//      and waits for what is being decoded. [State::EndRun]
//  10. Nothing of the queue outlives the ReadAhead: its destructor waits for a Recv in flight, which
//      the call's cancellation ends, and drops the queue and the key, so that a thread still
//      holding the state a moment longer holds it empty. [State::Clear]
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/encryption.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace ovapi {

class ReadAhead {
 public:
  using Stream_t = tamrikpb::TamrikService_ExecuteScriptClient;

  // What the calling thread hands on next.
  struct Item {
    enum class Kind { Stopped, Response, End };
    Kind kind = Kind::Stopped;
    // Response: the response; when it carried an encrypted batch to decrypt, the outcome.
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    std::shared_ptr<tamrikpb::RowBatchData> batch;
    ovrt::Error batchErr;
    int64_t batchSize = 0;
    // End: null at the stream's end, else the failure that ended it, as Recv gave it.
    ovrt::Error err;
  };

  // Where a test steers the threads. `startRecv` starts a Recv's task on another thread (by
  // default a kept thread; false when none takes it); `finish` takes a worker's hand-back of a
  // batch as a task to run when the test chooses (false: it runs at once, on the worker); `at`
  // runs on the calling thread, holding no lock, before each step of Next, before Next waits,
  // while a run's end waits for its workers, and before the calling thread looks at the call to
  // decode a batch; `worker` runs on a worker, holding no lock, before it looks at the call to
  // begin a stage of its batch (Open, Inflate, Decode) or to be given more room (More);
  // `decoded` runs when a batch has been decoded (on a worker or the calling thread),
  // `returned` when one comes back from a worker or the calling thread not decoded (with what
  // its decoding came to), and `given` when one is given to a worker (with the room it begins
  // with), all holding the lock. Set before the first Run.
  enum class Point { Step, Wait, Decode };
  enum class WorkerPoint { Open, Inflate, Decode, More };
  struct Seams {
    std::function<bool(std::function<void()>)> startRecv;
    std::function<bool(std::function<void()>)> finish;
    std::function<void(Point)> at;
    std::function<void(WorkerPoint)> worker;
    std::function<void(bool onWorker)> decoded;
    std::function<void(utils::DecryptJob::Outcome::Kind)> returned;
    std::function<void(size_t room)> given;
  };

  // `c` outlives this; `call` the context the call was made with; `decOpts` null when the results
  // are not encrypted.
  ReadAhead(Stream_t& c, const ovrt::Context& call, std::shared_ptr<const utils::DecryptionOptions> decOpts);
  // Waits for a Recv in flight (cancel the call first), and drops what the queue holds.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // One turn of handing on: made by the calling thread, which alone calls Next. `workers` how many
  // decryption workers it may keep busy at once (0: reading and decrypting in turn). Its
  // destructor, on every way out, gives back the batches queued for a worker and waits for those
  // being decoded, so that nothing of the run is with a worker afterwards.
  class Run {
   public:
    Run(ReadAhead& reader, size_t workers);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The next item in stream order, waiting for it. What Recv threw is thrown here in its turn;
    // an exception of decoding on this thread (std::bad_alloc) leaves the batch for the next try.
    Item Next();

   private:
    ReadAhead& reader_;
  };

  // The stream has ended for its reader: its end was handed on, or the stream's context is done
  // with nothing queued or being received.
  bool Ended() const;
  // Waits until no Recv runs.
  void WaitNoRecv() const;

  // The most bytes held at once so far, in the allocator's bytes: responses queued, the room
  // given to batches being decoded by workers, and batches decoded and not yet handed on. A
  // response and its batch count until they are handed on, so with 0 workers it is the largest
  // response with its decoded batch.
  size_t Peak() const;
  // Batches decoded by a worker and then handed on.
  size_t DecodedAhead() const;
  // What a node of the queue takes of the allocator, counted with each outcome of Recv.
  static size_t NodeBytes();

  void SetSeams(Seams seams);

 private:
  struct Entry;
  struct State;
  std::shared_ptr<State> s_;
  ovrt::Context call_;
  uint64_t onCancel_ = 0;
};

}  // namespace ovapi
