#include "ovapi/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ovapi/read_ahead_policy.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/kept_threads.h"
#include "runtime/room.h"

namespace ovapi {

namespace {

// The encrypted batch that a response carries for decryption: none when its status is an error,
// which is handed on first.
const ovrt::Bytes* EncryptedBatch(const tamrikpb::ExecuteScriptResponse& r) {
  const auto& status = tamrikpb::GetStatus(&r);
  if (status && status->Code != 0) return nullptr;
  const std::optional<ovrt::Bytes>& enc = tamrikpb::GetEncryptedBatch(tamrikpb::GetData(&r).get());
  return enc ? &*enc : nullptr;
}

}  // namespace

// One outcome of Recv; for an encrypted batch, also its decryption (the job a worker is given).
struct ReadAhead::Entry {
  enum class Kind : uint8_t { Response, End, Thrown };
  // Where its batch is: nothing to decrypt, with no one, queued for a worker, being decoded by a
  // worker, being decoded by the calling thread, decoded.
  enum class Batch : uint8_t { None, Idle, Queued, WithWorker, Here, Done };

  Kind kind = Kind::Response;
  Batch state = Batch::None;
  bool byWorker = false;  // decoded by a worker
  std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
  ovrt::Error end;            // End: null at the stream's end, else its failure
  std::exception_ptr thrown;  // Thrown
  ovrt::Bytes own;  // the encrypted batch, taken from a response the run held alone (else empty:
                    // it lies in the response)
  utils::DecryptJob job;            // its batch's decryption
  ReadAheadPolicy::Counted counts;  // what it counts against the budget
  size_t encrypted = 0;  // the size of its encrypted batch (which goes once opened)
  size_t inflated = 0;   // the size its plaintext inflated to, once decoded (0: not compressed)

  // What the policy knows of its batch.
  ReadAheadPolicy::Batch Facts() const { return {encrypted, job.need, job.needExact, job.Kept()}; }
};

struct ReadAhead::State final : utils::DecryptWorkers::Source, std::enable_shared_from_this<State> {
  using Lock = std::unique_lock<std::mutex>;
  using Outcome = utils::DecryptJob::Outcome;

  // Where the next Recv runs, as the scheduling step decides: none now; on the calling thread,
  // which takes it in Next; started on another thread; on the thread that asked, which received
  // ahead and goes on.
  enum class Read : uint8_t { None, Here, Started, GoesOn };

  State(Stream_t& stream, const ovrt::Context& callCtx, std::shared_ptr<const utils::DecryptionOptions> options)
      : c(stream), call(callCtx), deadline(callCtx.Deadline()), decOpts(std::move(options)) {}

  Item Next();
  void EndRun();
  void Clear() noexcept;

  // What a worker asks of the reader.
  bool Wanted(Lock& lock, std::optional<WorkerPoint> point) noexcept;
  utils::DecryptJob* Take() noexcept override;
  size_t Admit(utils::DecryptJob& job, size_t total) noexcept override;
  bool Begin(utils::DecryptJob& job, utils::DecryptJob::Stage stage) noexcept override;
  void Finish(utils::DecryptJob& job, Outcome outcome) noexcept override;
  void Opened(utils::DecryptJob& job) noexcept override;
  const utils::DecryptionOptions* Options() const noexcept override { return decOpts.get(); }

  // The call's cancellation, from any thread.
  void Cancelled() noexcept;

  // The scheduling step, with the lock held, on each event: a Recv done, a worker done, the front
  // handed on, and each turn of Next's loop. `receivedAhead`: asked by the thread that received
  // ahead, which goes on itself rather than start another.
  Read Step(bool callDone, bool mayStartWorker, bool receivedAhead = false) noexcept;
  bool GiveOut(bool callDone, bool mayStartWorker) noexcept;
  bool ReadsOn() const;
  void Submit(bool mayStartWorker);
  bool Post(Entry& e, bool mayStartWorker);
  ReadAheadPolicy::Alone Alone(const Entry& e) const;
  void GiveBack(Entry& e) noexcept;
  void GiveBackQueued() noexcept;

  // Steps of the reading loop, on the calling thread with the lock held.
  Item TakeEnd(Lock& lock);
  Item HandOn();
  void TakeBack(Entry& e);
  void DecodeHere(Lock& lock, Entry& e, size_t room = SIZE_MAX);
  void WaitForChange(Lock& lock);
  bool DoneBetweenSteps(Lock& lock);
  void At(Lock& lock, Point p);

  // Reading: each Recv's outcome goes into a node made ready for it, and then into the queue.
  void ReceiveHere(Lock& lock);
  Read ReceiveElsewhere(bool goOn) noexcept;
  void ReceiveAhead() noexcept;
  bool Receive(Lock& lock) noexcept;
  void Queue(std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp, size_t held, ovrt::Error err,
             std::exception_ptr thrown) noexcept;

  void FinishNow(utils::DecryptJob& job, Outcome outcome) noexcept;
  // The entry whose job a worker has: in the queue until its batch is handed back.
  Entry& Holding(utils::DecryptJob& job) noexcept;
  void Decoded(Entry& e, const Outcome& outcome, bool onWorker, ovrt::Bytes& drop) noexcept;
  void LetEncryptedGo(Entry& e, ovrt::Bytes& drop) noexcept;
  void Returned(Entry& e, Outcome outcome) noexcept;
  void Replan() noexcept;
  void Pop() noexcept;
  void Changed() noexcept {
    ++changes;
    changed.notify_all();
  }

  // Whether the call is done, asked of its context without the lock: a context that is asked
  // after its deadline cancels itself, which runs the cancellation's callback, which takes the
  // lock. Once done it stays done, so what is seen holds under the lock taken after.
  bool CallDone() const { return call.Done(); }
  // The same under the lock, without asking the context: its cancellation (which the callback
  // notes under the lock) or its deadline against the clock. A worker looks here before it takes
  // a batch, before each stage of it and before more room, so that nothing of a call is begun
  // once it is done.
  bool CallDoneLocked() const {
    return cancelled || (deadline && ovrt::Context::Clock::now() >= *deadline);
  }
  static bool Ready(const Entry& e) {
    return e.kind == Entry::Kind::Response && (e.state == Entry::Batch::None || e.state == Entry::Batch::Done);
  }
  // A small batch alone in the queue before any need was learned, not yet tried: the calling
  // thread decodes it.
  bool SmallFirstBatch() const {
    return !queue.empty() && queue.front().state == Entry::Batch::Idle &&
           policy.SmallFirst(queue.size(), queue.front().Facts());
  }

  Stream_t& c;
  const ovrt::Context call;
  const std::optional<ovrt::Context::Clock::time_point> deadline;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Under mu:
  std::shared_ptr<const utils::DecryptionOptions> decOpts;  // the key; dropped with the queue
  Seams seams;                  // where a test steers the threads
  uint64_t changes = 0;         // counts what other threads changed (and what they wait for)
  std::list<Entry> queue;       // every outcome of Recv not yet handed on, in stream order
  std::list<Entry> spare;       // the node the next outcome goes into
  std::list<Entry>::iterator look = queue.end();  // the entries before it have no batch with no one
  // The batches given to the run's workers, queued for one or being decoded by one (each entry's
  // state says which), in the order given: at most the run's workers, so that looking through
  // them walks no queue.
  std::vector<Entry*> withWorkers;
  bool frontHere = false;       // the calling thread is in Next: the front's batch is its own
                                // unless a worker has it already
  bool receiving = false;       // a Recv runs
  bool cancelled = false;       // the call's cancellation was seen
  bool endQueued = false;       // the stream's end (or failure) is in the queue
  bool endGiven = false;        // the stream's end was handed on
  size_t thrownQueued = 0;      // exceptions of Recv in the queue
  ReadAheadPolicy policy;       // what the run counts and expects, the run's workers (0: in turn)
  size_t decodedAhead = 0;      // batches decoded by a worker and handed on
};

ReadAhead::Item ReadAhead::State::Next() {
  Lock lock(mu);
  frontHere = true;
  for (;;) {
    if (DoneBetweenSteps(lock)) {
      frontHere = false;
      return Item{};
    }
    if (!queue.empty() && queue.front().kind != Entry::Kind::Response) return TakeEnd(lock);
    // The workers get what was read behind the front before anything is handed on: they decode
    // while it is.
    const Read read = Step(false, true);
    if (read == Read::Here) {
      ReceiveHere(lock);
      continue;
    }
    if (read == Read::Started) continue;
    if (queue.empty()) {
      WaitForChange(lock);
      continue;
    }
    Entry& front = queue.front();
    if (Ready(front)) return HandOn();
    // The front's batch is decoded here, unless a worker decodes it already: one that waits for a
    // worker is taken back (submitted while this thread handed on, or all workers are busy). A
    // small first batch is decoded here before reading on, so that a small panel's result of one
    // batch needs no other thread; one that needs more than a small batch would (repeated text can
    // decode to hundreds of times its size) stops before it takes the memory, the next responses
    // are then received, and it is decoded whole in its turn.
    if (front.state == Entry::Batch::Queued) TakeBack(front);
    if (front.state == Entry::Batch::Idle) {
      DecodeHere(lock, front, policy.RoomHere(SmallFirstBatch()));
      continue;
    }
    WaitForChange(lock);
  }
}

// The scheduling step: the workers' free places go to the batches with no one, and whether the
// next Recv starts, and where, is decided from the state alone (a Recv on another thread is
// started here); nothing once the call is done. Only Next acts on Here, and only the thread that
// received ahead on GoesOn; any other asker leaves Here to the calling thread, which the change
// that asker then signals wakes.
ReadAhead::State::Read ReadAhead::State::Step(bool callDone, bool mayStartWorker, bool receivedAhead) noexcept {
  if (!GiveOut(callDone, mayStartWorker)) return Read::None;
  if (receiving || !ReadsOn()) return Read::None;
  // No row waits for a later response: Recv runs on the calling thread when nothing read waits
  // to be handed on, on another otherwise, and on the calling thread still when no other takes it.
  if (!queue.empty()) {
    const Read elsewhere = ReceiveElsewhere(receivedAhead);
    if (elsewhere != Read::None) return elsewhere;
  }
  return frontHere ? Read::Here : Read::None;
}

// The step's first half: the workers' free places go to the batches with no one. A failure to
// queue a batch leaves it with no one: the calling thread submits or decodes it in its turn.
// False once the call is done.
bool ReadAhead::State::GiveOut(bool callDone, bool mayStartWorker) noexcept {
  if (callDone || CallDoneLocked()) return false;
  if (policy.Workers() > 0) {
    try {
      Submit(mayStartWorker);
    } catch (...) {
    }
  }
  return true;
}

// Whether the run reads the next response: the policy's answer on the queue as it is.
bool ReadAhead::State::ReadsOn() const {
  ReadAheadPolicy::Queue q;
  q.entries = queue.size();
  q.ended = endQueued || thrownQueued > 0;
  q.smallFirst = SmallFirstBatch();
  q.callerWaits = frontHere;
  q.frontGoesFirst = queue.size() == 1 && Ready(queue.front()) && !queue.front().byWorker;
  return policy.ReadsOn(q);
}

// Gives the workers the batches with no one, in stream order, while the run has fewer than its
// workers busy and each has the room the policy gives; the front stays with the calling thread
// while it is in Next.
void ReadAhead::State::Submit(bool mayStartWorker) {
  if (SmallFirstBatch()) return;
  while (look != queue.end() && look->state != Entry::Batch::Idle) ++look;
  for (auto it = look; it != queue.end() && withWorkers.size() < policy.Workers(); ++it) {
    if (it->state != Entry::Batch::Idle || (frontHere && it == queue.begin())) continue;
    const ReadAheadPolicy::Batch facts = it->Facts();
    const ReadAheadPolicy::Room room = policy.RoomFor(it->counts, facts, Alone(*it));
    if (room.room == 0 || !Post(*it, mayStartWorker)) return;
    it->job.given.room = room.room;
    it->job.given.whole = room.whole;
    it->job.given.inflateHint = policy.InflateHint(facts);
    policy.Count(it->counts, room.room);
    if (seams.given) seams.given(room.room);
  }
}

// What lies beside a batch in the queue, for the policy's answer how far it may go on its own.
// Past two responses besides it and the front's the answer is no, whatever else lies there.
ReadAheadPolicy::Alone ReadAhead::State::Alone(const Entry& e) const {
  ReadAheadPolicy::Beside beside;
  beside.withWorkers = withWorkers.size() - (e.state == Entry::Batch::WithWorker ? 1 : 0);
  bool before = true;
  for (const Entry& other : queue) {
    if (&other == &e) {
      before = false;
      continue;
    }
    if (other.kind != Entry::Kind::Response) continue;
    if (before && other.state != Entry::Batch::None && other.state != Entry::Batch::Done) beside.toDecode = true;
    if (other.counts.batch != 0) beside.holding = true;
    if (&other != &queue.front() && ++beside.read > 1) break;
  }
  return policy.AloneAs(beside);
}

// Queues the batch for a worker; false when no worker runs.
bool ReadAhead::State::Post(Entry& e, bool mayStartWorker) {
  withWorkers.push_back(&e);
  bool posted = false;
  try {
    posted = utils::DecryptWorkers::Shared().Post(shared_from_this(), mayStartWorker);
  } catch (...) {
    withWorkers.pop_back();
    throw;
  }
  if (!posted) {
    withWorkers.pop_back();
    return false;
  }
  e.state = Entry::Batch::Queued;
  return true;
}

void ReadAhead::State::GiveBackQueued() noexcept {
  bool any = false;
  std::erase_if(withWorkers, [&](Entry* e) {
    if (e->state != Entry::Batch::Queued) return false;
    GiveBack(*e);
    any = true;
    return true;
  });
  if (any) Changed();
}

// The stream's end, or what Recv threw, at the front.
ReadAhead::Item ReadAhead::State::TakeEnd(Lock& lock) {
  Entry& e = queue.front();
  frontHere = false;
  if (e.kind == Entry::Kind::Thrown) {
    std::exception_ptr thrown = std::move(e.thrown);
    --thrownQueued;
    Pop();
    lock.unlock();
    std::rethrow_exception(thrown);
  }
  Item item;
  item.kind = Item::Kind::End;
  item.err = std::move(e.end);
  endGiven = true;
  Pop();
  return item;
}

ReadAhead::Item ReadAhead::State::HandOn() {
  Entry& e = queue.front();
  Item item;
  item.kind = Item::Kind::Response;
  item.resp = std::move(e.resp);
  if (e.state == Entry::Batch::Done) {
    item.batch = std::move(e.job.made.batch);
    item.batchErr = std::move(e.job.made.err);
    item.batchSize = e.job.made.batchSize;
    if (e.byWorker) ++decodedAhead;
    policy.HandedOn(e.Facts(), e.inflated);
  }
  Pop();
  // This thread hands the rows on now: the next front goes to a worker meanwhile (it is taken
  // back should it still wait for one when this thread comes back for it).
  frontHere = false;
  Step(false, true);
  return item;
}

// A batch queued for a worker and not yet taken goes back to no one.
void ReadAhead::State::TakeBack(Entry& e) {
  std::erase(withWorkers, &e);
  GiveBack(e);
}

// With no one again: it counts what it kept, and is planned anew; `look` goes back to the front,
// so that the entries before it still have no batch with no one.
void ReadAhead::State::GiveBack(Entry& e) noexcept {
  policy.GiveBack(e.counts, e.job.Kept(), policy.Plan(e.Facts()));
  e.state = Entry::Batch::Idle;
  look = queue.begin();
}

// Decodes the batch on this thread within `room` (none: what it needs), looking at the call before
// each stage; a call done leaves the batch with what it made. Refused room, the batch is left with
// no one, its need known.
void ReadAhead::State::DecodeHere(Lock& lock, Entry& e, size_t room) {
  e.state = Entry::Batch::Here;
  e.job.given.room = room;
  e.job.given.whole = 0;
  e.job.given.inflateHint = policy.InflateHint(e.Facts());
  std::function<void(Point)> at;
  if (seams.at) at = seams.at;
  lock.unlock();
  if (at) at(Point::Decode);
  Outcome outcome;
  try {
    outcome = e.job.Decode(
        decOpts.get(), nullptr, [this, &e] { Opened(e.job); },
        [this](utils::DecryptJob::Stage) { return !CallDone(); });
  } catch (...) {
    lock.lock();
    GiveBack(e);
    frontHere = false;
    throw;
  }
  lock.lock();
  if (outcome) {
    ovrt::Bytes drop;
    Decoded(e, outcome, false, drop);
    if (!drop.empty()) {
      lock.unlock();
      drop = ovrt::Bytes();
      lock.lock();
    }
  } else {
    Returned(e, outcome);
  }
}

void ReadAhead::State::WaitForChange(Lock& lock) {
  const uint64_t seen = changes;
  At(lock, Point::Wait);
  const auto changedSince = [&] { return changes != seen || cancelled; };
  if (deadline) {
    changed.wait_until(lock, *deadline, changedSince);
  } else {
    changed.wait(lock, changedSince);
  }
}

// Between two steps of the reading loop: the lock is let go, a test's seam runs, and the call's
// state is asked. True when the call is done.
bool ReadAhead::State::DoneBetweenSteps(Lock& lock) {
  std::function<void(Point)> at;
  if (seams.at) at = seams.at;
  lock.unlock();
  if (at) at(Point::Step);
  const bool done = CallDone();
  lock.lock();
  return done;
}

void ReadAhead::State::At(Lock& lock, Point p) {
  if (!seams.at) return;
  const std::function<void(Point)> at = seams.at;
  lock.unlock();
  at(p);
  lock.lock();
}

void ReadAhead::State::ReceiveHere(Lock& lock) {
  if (spare.empty()) spare.emplace_back();
  receiving = true;
  lock.unlock();
  const bool done = Receive(lock);
  // The workers get what it brought; where the next Recv runs is the next turn's step.
  GiveOut(done, true);
  Changed();
}

// Makes the node ready for the next outcome and has the next Recv run on another thread: on the
// one asking (`goOn`, the thread that received ahead, unless a test's seam takes each Recv as a
// task of its own), else on one started for it. None when no thread takes it.
ReadAhead::State::Read ReadAhead::State::ReceiveElsewhere(bool goOn) noexcept {
  try {
    if (spare.empty()) spare.emplace_back();
  } catch (...) {
    return Read::None;
  }
  receiving = true;
  if (goOn && !seams.startRecv) return Read::GoesOn;
  bool started = false;
  try {
    std::function<void()> task = [s = shared_from_this()] { s->ReceiveAhead(); };
    started = seams.startRecv ? seams.startRecv(std::move(task)) : utils::KeptThreads::Shared().Start(std::move(task));
  } catch (...) {
  }
  if (!started) receiving = false;
  return started ? Read::Started : Read::None;
}

// Receives on another thread while the scheduling step, on each Recv done, has it go on. A test's
// seam takes each next Recv as a task of its own, so that it can place each one's completion.
void ReadAhead::State::ReceiveAhead() noexcept {
  Lock lock(mu, std::defer_lock);
  for (;;) {
    const bool done = Receive(lock);
    const Read next = Step(done, true, true);
    Changed();
    if (next != Read::GoesOn) return;
    lock.unlock();
  }
}

// One Recv, on whichever thread, into the node made ready for it; its outcome, whatever it is,
// enters the queue, counted at what it holds, under `lock` (taken here, and kept), and the Recv
// runs no more. True when the call was done once Recv returned.
bool ReadAhead::State::Receive(Lock& lock) noexcept {
  std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
  ovrt::Error err;
  std::exception_ptr thrown;
  // What the response holds, as its decoder counts it while Recv decodes it on this thread.
  ovrt::Room decoded;
  try {
    ovrt::Room::Scope scope(decoded);
    auto received = c.Recv();
    resp = std::move(received.first);
    err = std::move(received.second);
  } catch (...) {
    thrown = std::current_exception();
  }
  const size_t held = resp ? decoded.Held() + ovrt::RecordBlock<tamrikpb::ExecuteScriptResponse>() : 0;
  const bool done = CallDone();
  lock.lock();
  Queue(std::move(resp), held, std::move(err), std::move(thrown));
  receiving = false;
  return done;
}

// Fills the node made ready for the outcome and appends it: nothing here allocates. An encrypted
// batch in a response the run holds alone, every record on the way to it included, is taken over
// by the entry, so that it can go once opened; one in a record another may hold is only read.
void ReadAhead::State::Queue(std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp, size_t held, ovrt::Error err,
                             std::exception_ptr thrown) noexcept {
  Entry& e = spare.front();
  if (thrown) {
    e.kind = Entry::Kind::Thrown;
    e.thrown = std::move(thrown);
    ++thrownQueued;
    policy.Received(e.counts, ReadAhead::NodeBytes(), 0);
  } else if (err || !resp) {
    // Only the end-of-stream value itself is the normal end.
    e.kind = Entry::Kind::End;
    e.end = err && err.get() != ovrt::EndOfStream().get() ? std::move(err) : nullptr;
    endQueued = true;
    policy.Received(e.counts, ReadAhead::NodeBytes(), 0);
  } else {
    e.resp = std::move(resp);
    const ovrt::Bytes* enc = decOpts ? EncryptedBatch(*e.resp) : nullptr;
    size_t plan = 0;
    if (enc != nullptr) {
      const std::shared_ptr<tamrikpb::QueryData>& d = tamrikpb::GetData(e.resp.get());
      if (e.resp.use_count() == 1 && e.resp->Result.use_count() == 1 && d.use_count() == 1) {
        // Its own: the response keeps its encrypted batch, empty, which still says how it is
        // handed on.
        e.own.swap(*d->EncryptedBatch);
        enc = &e.own;
      }
      e.state = Entry::Batch::Idle;
      e.job.given.data = std::span<const uint8_t>(enc->data(), enc->size());
      e.encrypted = enc->size();
      plan = policy.Plan(e.Facts());
    }
    policy.Received(e.counts, ReadAhead::NodeBytes() + held, plan);
  }
  queue.splice(queue.end(), spare, spare.begin());
  if (look == queue.end()) look = std::prev(queue.end());
}

// Decoded: the batch counts what it holds, and the estimates learn its needs (as it filled them);
// its encrypted bytes go, if they have not yet. What it inflated to is learned as it is handed on,
// in stream order, so that batches finishing out of order cannot skew the hint.
void ReadAhead::State::Decoded(Entry& e, const Outcome& outcome, bool onWorker, ovrt::Bytes& drop) noexcept {
  policy.Count(e.counts, e.job.made.held);
  if (policy.Decoded(e.Facts(), e.job.made.batch ? outcome.need : 0, outcome.openNeed)) Replan();
  e.inflated = outcome.inflated;
  LetEncryptedGo(e, drop);
  e.state = Entry::Batch::Done;
  e.byWorker = onWorker;
  if (seams.decoded) seams.decoded(onWorker);
}

// Once a batch is opened its encrypted bytes are needed no more: those the entry took over go to
// `drop`, to be freed outside the lock, and the response counts without them.
void ReadAhead::State::LetEncryptedGo(Entry& e, ovrt::Bytes& drop) noexcept {
  if (e.own.capacity() == 0) return;
  const size_t block = ovrt::AllocatorBlock(e.own.capacity());
  drop.swap(e.own);
  policy.Shrink(e.counts, block);
  e.job.given.data = {};
}

// A worker opened its batch.
void ReadAhead::State::Opened(utils::DecryptJob& job) noexcept {
  ovrt::Bytes drop;  // freed once the lock is let go
  std::lock_guard lock(mu);
  LetEncryptedGo(Holding(job), drop);
}

// A batch not decoded is with no one again, planned anew; a worker may take it again once the
// budget has its room. Refused room, its need so far is learned (unless the call is done or the
// run ended, which refuse any room): what opening and inflating needed as an opening need when it
// stopped before the plaintext, else as the batch's. Deferred or not begun, it taught nothing.
void ReadAhead::State::Returned(Entry& e, Outcome outcome) noexcept {
  switch (outcome.kind) {
    case Outcome::Kind::NeedsMore:
      if (policy.Workers() > 0 && !CallDoneLocked() && policy.Refused(e.Facts(), outcome.need, outcome.opening)) {
        Replan();
      }
      break;
    case Outcome::Kind::Deferred:
    case Outcome::Kind::NotBegun:
    case Outcome::Kind::Decoded:
      break;
  }
  GiveBack(e);
  if (seams.returned) seams.returned(outcome.kind);
}

// The estimates changed: the batches with no one whose need is not known exactly (not yet tried,
// or refused) are planned anew.
void ReadAhead::State::Replan() noexcept {
  for (Entry& other : queue) {
    if (other.state == Entry::Batch::Idle && !other.job.needExact) policy.Replan(other.counts, policy.Plan(other.Facts()));
  }
}

ReadAhead::Entry& ReadAhead::State::Holding(utils::DecryptJob& job) noexcept {
  auto it = std::find_if(queue.begin(), queue.end(), [&](const Entry& e) { return &e.job == &job; });
  return *it;
}

// Takes the front off the queue; its node is kept for the next outcome.
void ReadAhead::State::Pop() noexcept {
  policy.Release(queue.front().counts);
  if (look == queue.begin()) ++look;
  queue.front() = Entry{};
  if (spare.empty()) {
    spare.splice(spare.end(), queue, queue.begin());
  } else {
    queue.pop_front();
  }
}

// The look at the call a worker makes before it takes a batch, before each stage of it and
// before more room: whether the call still wants its batches decoded. The context is asked
// without the lock, then the cancellation and the deadline under it (`lock`, taken here), so that
// nothing of a call is begun once it is done, by a worker that looked before and locked after.
// `point` is the test's seam, run first.
bool ReadAhead::State::Wanted(Lock& lock, std::optional<WorkerPoint> point) noexcept {
  if (point) {
    lock.lock();
    std::function<void(WorkerPoint)> seam;
    if (seams.worker) seam = seams.worker;
    lock.unlock();
    if (seam) seam(*point);
  }
  const bool done = CallDone();
  lock.lock();
  return !done && !CallDoneLocked() && policy.Workers() > 0;
}

utils::DecryptJob* ReadAhead::State::Take() noexcept {
  Lock lock(mu, std::defer_lock);
  if (!Wanted(lock, std::nullopt)) {
    GiveBackQueued();
    return nullptr;
  }
  const auto next =
      std::find_if(withWorkers.begin(), withWorkers.end(), [](const Entry* e) { return e->state == Entry::Batch::Queued; });
  if (next == withWorkers.end()) return nullptr;
  (*next)->state = Entry::Batch::WithWorker;
  return &(*next)->job;
}

bool ReadAhead::State::Begin(utils::DecryptJob& /*job*/, utils::DecryptJob::Stage stage) noexcept {
  Lock lock(mu, std::defer_lock);
  return Wanted(lock, stage == utils::DecryptJob::Stage::Open      ? WorkerPoint::Open
                      : stage == utils::DecryptJob::Stage::Inflate ? WorkerPoint::Inflate
                                                                   : WorkerPoint::Decode);
}

// A worker's batch needs more than its room, `total` in all: the room the policy gives it, none
// once the call is done or the run has ended.
size_t ReadAhead::State::Admit(utils::DecryptJob& job, size_t total) noexcept {
  Lock lock(mu, std::defer_lock);
  if (!Wanted(lock, WorkerPoint::More)) return 0;
  Entry& e = Holding(job);
  const size_t given = policy.More(e.counts, total, Alone(e));
  if (given != 0) policy.Count(e.counts, given);
  return given;
}

void ReadAhead::State::Finish(utils::DecryptJob& job, Outcome outcome) noexcept {
  std::function<bool(std::function<void()>)> hold;
  {
    std::lock_guard lock(mu);
    if (seams.finish) hold = seams.finish;
  }
  if (hold) {
    try {
      if (hold([s = shared_from_this(), &job, outcome] { s->FinishNow(job, outcome); })) return;
    } catch (...) {
    }
  }
  FinishNow(job, outcome);
}

void ReadAhead::State::FinishNow(utils::DecryptJob& job, Outcome outcome) noexcept {
  const bool done = CallDone();
  ovrt::Bytes drop;  // freed once the lock is let go
  std::lock_guard lock(mu);
  Entry& e = Holding(job);
  if (outcome) {
    Decoded(e, outcome, true, drop);
  } else {
    Returned(e, outcome);
  }
  std::erase(withWorkers, &e);
  Step(done, false);
  Changed();
}

void ReadAhead::State::Cancelled() noexcept {
  std::lock_guard lock(mu);
  cancelled = true;
  GiveBackQueued();
  Changed();
}

void ReadAhead::State::EndRun() {
  {
    Lock lock(mu);
    // No thread submits or reads ahead for the run from here on.
    policy.SetWorkers(0);
    GiveBackQueued();
    while (!withWorkers.empty()) {
      const uint64_t seen = changes;
      At(lock, Point::Wait);
      changed.wait(lock, [&] { return withWorkers.empty() || changes != seen; });
    }
  }
  utils::DecryptWorkers::Shared().Forget(this);
}

// What the queue holds goes with the reader: a thread that holds the state a moment longer (a
// kept thread's task that has just ended, a worker's post) holds it empty, key included.
void ReadAhead::State::Clear() noexcept {
  std::list<Entry> q;
  std::list<Entry> s;
  std::shared_ptr<const utils::DecryptionOptions> key;
  Seams gone;
  {
    std::lock_guard lock(mu);
    q.swap(queue);
    s.swap(spare);
    withWorkers.clear();
    look = queue.end();
    key.swap(decOpts);
    gone = std::move(seams);
    seams = Seams{};
  }
}

ReadAhead::ReadAhead(Stream_t& c, const ovrt::Context& call, std::shared_ptr<const utils::DecryptionOptions> decOpts)
    : s_(std::make_shared<State>(c, call, std::move(decOpts))), call_(call) {
  // The callback may outlive this by a moment: it holds the state only weakly.
  onCancel_ = call_.OnCancel([weak = std::weak_ptr<State>(s_)] {
    if (std::shared_ptr<State> s = weak.lock()) s->Cancelled();
  });
}

ReadAhead::~ReadAhead() {
  call_.RemoveOnCancel(onCancel_);
  WaitNoRecv();
  s_->Clear();
}

bool ReadAhead::Ended() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->endGiven) return true;
    if (!s_->queue.empty() || s_->receiving) return false;
  }
  // Asked without the lock: a context may run callbacks when asked.
  return s_->c.Context().Done();
}

void ReadAhead::WaitNoRecv() const {
  std::unique_lock lock(s_->mu);
  s_->changed.wait(lock, [&] { return !s_->receiving; });
}

size_t ReadAhead::Peak() const {
  std::lock_guard lock(s_->mu);
  return s_->policy.Peak();
}

// The list's two links and the entry.
size_t ReadAhead::NodeBytes() { return ovrt::AllocatorBlock(2 * sizeof(void*) + sizeof(Entry)); }

size_t ReadAhead::DecodedAhead() const {
  std::lock_guard lock(s_->mu);
  return s_->decodedAhead;
}

void ReadAhead::SetSeams(Seams seams) {
  std::lock_guard lock(s_->mu);
  s_->seams = std::move(seams);
}

ReadAhead::Run::Run(ReadAhead& reader, size_t workers) : reader_(reader) {
  std::lock_guard lock(reader_.s_->mu);
  reader_.s_->policy.SetWorkers(workers);
}

ReadAhead::Run::~Run() { reader_.s_->EndRun(); }

ReadAhead::Item ReadAhead::Run::Next() { return reader_.s_->Next(); }

}  // namespace ovapi
