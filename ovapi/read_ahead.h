// Reading a script's result stream ahead of the thread that hands it on.
//
// ReadAhead owns everything that a ScriptResults has received and not yet handed on: one queue,
// in stream order, of every outcome of the stream's Recv (a response, the stream's end or failure,
// an exception Recv threw), the encrypted batches of those responses and their decryption by the
// process's decryption workers (ovapi/utils/decrypt_workers.h), and the memory all of it holds. One
// lock guards all of it, and one condition says that it changed: an outcome arrived, a batch was
// decoded or given back, or the call was cancelled.
//
// The thread that hands on (the one calling Stream) takes the queue's front in its turn through a
// Run: a response once its batch (if it has one) is decoded, the end, or what Recv threw. While it
// waits it reads on and decrypts:
//   - Recv runs on that thread when nothing read waits to be handed on, and on a kept thread
//     (ovapi/utils/kept_threads.h) otherwise, so that no row waits for a later response. Either
//     way its outcome enters the queue under the lock; at most one Recv runs at a time, and none
//     once the end or an exception is queued.
//   - One scheduling step, under the lock, decides from the state alone whether a Recv starts and
//     where, and which batches go to workers with what room. It runs on four events: a Recv done,
//     a worker done, the front handed on, and each turn of Next's loop. The front's batch is the
//     calling thread's while that thread is in Next (a field of the state says so).
//   - Memory is counted in the allocator's bytes, as the decoder counts it where it allocates
//     (runtime/room.h): a response as Recv's decoding took it, a batch being decoded by a worker
//     at the room it was given (grown only as it asks), a decoded batch at what its decoding left
//     held. A response whose records on the way to its encrypted batch (the response, its result
//     and its data) the run holds alone when it is received gives those bytes over to the run,
//     and they go once the batch is opened; one in a record another may hold is only read, never
//     changed. With workers, the run reads on while what it holds, plus what its batches not yet
//     decoded are expected to need, stays under the budget of 4 MiB per worker, and one response
//     behind the front whatever the budget (so that its batch can be decoded while the front is
//     handed on); with none, it reads the next response only once the last was handed on (reading
//     in turn). So what a run holds read ahead is at most the budget or one batch's need,
//     whichever is larger, and the response read last; the batch being handed on comes on top.
//   - Batches go to the workers in stream order, at most one per worker of the run at once, each
//     with room for what it is expected to need, counted against the budget: its encrypted size
//     times the lower median of need per encrypted byte among the last eight batches (so that
//     batches decoding far beyond their size do not set it for the others), or its need once
//     known (an eighth more than a refused batch's: what a refusal says is what it needed when it
//     stopped, at least). A worker whose batch needs more asks for it before it takes the memory,
//     and is given it where the budget has it; refused, it gives the batch back, with what it
//     needed so far and what it made (the opened content or the plaintext: no second RSA
//     operation), and a worker takes it again once the budget has that room. A refusal before the
//     plaintext teaches what opening and inflating need, not the whole batch's need. A batch whose
//     need the budget has room for, but not beside what is held, is given room for opening and
//     inflating alone (what that is expected to need, learned as needs are), where the budget has
//     that: the RSA operation and inflating, most of a batch's work, need little memory. With the
//     plaintext, before decoding it, the worker asks for the rest; refused, it gives the batch
//     back with the plaintext (deferred), and it is taken again as above. A batch that does not
//     fit the budget beside what is held goes to a worker alone: while no other batch is with one
//     and nothing is held ahead but it, the front's response and the response read last, with room
//     for its need up to the budget or the largest need learned, whichever is larger (grown within
//     that by a quarter at a time as it asks), and given exactly what it asks beyond that (not a
//     quarter more), so that the run holds no more than reading it in turn would.
//   - The front's batch is the calling thread's when it waits for it: if no worker decodes it
//     (none took it yet, or it was given back) the calling thread decodes it itself. While the
//     calling thread hands the front on, the next front goes to a worker. A small first batch
//     (up to 16 KiB encrypted, before any need was learned) is the calling thread's too: it decodes
//     it before reading on, so that a small panel's result of one batch needs no other thread; one
//     that needs more than 1 MiB stops before it takes it, and the next responses are received
//     while it is then decoded.
//
// Once the call is done (cancelled, or past its deadline), Next gives Stopped: nothing more is
// handed on, whatever was read ahead, and nothing more is decrypted for it: the calling thread
// looks at the call before each stage of a batch it decodes, batches queued for a worker and not
// yet taken are given back, and a worker takes none of the call's batches, begins no stage of one
// it took (opening, inflating, decoding, a batch taken again with what it kept included) and is
// given no more room: it asks the context, then looks at the cancellation and at the deadline
// against the clock under the lock. One being decoded within its room is finished. The call's
// cancellation wakes the waiting thread at once, and its deadline wakes it when it passes (no
// callback runs at a deadline).
//
// What a Run leaves in the queue (after an error of the run's own, or an exception) stays for the
// next Run, a Recv in flight included. Nothing of the queue outlives the ReadAhead: its destructor
// waits for a Recv in flight, which the call's cancellation ends, and drops what the queue holds
// and the key, so that a thread still holding the state a moment longer holds it empty.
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
    // Response: the response; `decoded` when its encrypted batch was decrypted, with the outcome.
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    bool decoded = false;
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
  // `decoded` runs when a batch has been decoded (on a worker or the calling thread), and
  // `returned` when one comes back from a worker or the calling thread not decoded (with what
  // its decoding came to), both holding the lock. Set before the first Run.
  enum class Point { Step, Wait, Decode };
  enum class WorkerPoint { Open, Inflate, Decode, More };
  struct Seams {
    std::function<bool(std::function<void()>)> startRecv;
    std::function<bool(std::function<void()>)> finish;
    std::function<void(Point)> at;
    std::function<void(WorkerPoint)> worker;
    std::function<void(bool onWorker)> decoded;
    std::function<void(utils::DecryptJob::Outcome::Kind)> returned;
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

  void SetSeams(Seams seams);

 private:
  struct Entry;
  struct State;
  std::shared_ptr<State> s_;
  ovrt::Context call_;
  uint64_t onCancel_ = 0;
};

}  // namespace ovapi
