// The rules of reading ahead, in one plain class: what a run counts, what it expects its batches
// to need, and the answers the reader (ovapi/read_ahead.h) asks of them on each event. It has no
// lock, thread or seam: the reader asks it under its own lock, and keeps the queue, the threads
// and the seams.
//
// The rules, each kept by the function named beside it:
//   - Budget: a run may hold 4 MiB read ahead per decryption worker it may use (one, in turn).
//     [Budget]
//   - Counting, in the allocator's bytes: a response as Recv's decoding took it, with its node in
//     the queue; a batch with a worker at the room it was given, one decoded at what it holds, one
//     with no one at what it kept; a batch with no one also counts, apart, what it is planned to
//     need. [Received, Count, GiveBack, Shrink, Release]
//   - Reading on: never past the stream's end or an exception, nor while a small first batch waits
//     to be decoded; in turn, only once the last response was handed on; with workers, one
//     response behind the front whatever the budget, unless the front alone is ready and was not
//     decoded ahead, and more while what is held and planned stays under the budget. [ReadsOn]
//   - A small first batch (up to 16 KiB encrypted, before any need is learned) is the calling
//     thread's, within 1 MiB. [SmallFirst, RoomHere]
//   - A batch's plan: its need once known (an eighth more when it was refused room), else its
//     encrypted size times the estimate. [Plan, OpenPlan]
//   - Room: a batch goes to a worker with its plan where the budget has that beside what is held;
//     else, as AloneAs allows, with its plan where it is within the budget, or as the one batch
//     alone with its plan up to the cap (the budget or the largest need learned, whichever is
//     larger); else, where its plan is within the budget, it was not yet opened and what opening
//     and inflating need is known and less than its plan, with room for that alone where the budget
//     has it beside what is held, its plan asked once it has the plaintext. [RoomFor]
//   - Alone: while no other batch is with a worker, no other entry holds a batch, and at most one
//     response is read beside it and the front's, a batch is given room whatever those responses
//     hold: up to the budget while a batch before it waits to be decoded (the calling thread
//     decodes such a batch in its turn, at its whole need), else as the one batch alone, past the
//     budget if it needs. So a batch past the budget lies beside at most a batch being handed on,
//     never beside another batch's decoding. [AloneAs]
//   - Growing: a quarter more where the budget has it, else what the budget has left when that is
//     enough; while a batch before it waits to be decoded, up to the budget whatever the responses
//     beside it hold; alone, a quarter more up to the cap and an eighth more past it, so that a
//     batch asks a few times, not once per block. A batch alone is counted at the room it is
//     given: to begin, its plan up to the cap, which for a batch not yet tried is the estimate and
//     may be several times what it needs (while that room and what is held reach the budget,
//     nothing is read ahead but the one response behind the front); past the cap, at most an
//     eighth more than it had needed when it asked. [RoomFor, More]
//   - Learning: the lower median of need per encrypted byte among the last eight batches decoded
//     or refused, rounded up: a decoded batch's need counted as it filled its buffers (the
//     inflater's buffer at the first buffer a batch like it is given, its slack and floor
//     included), a refused one's at what it had reserved when it stopped; what opening and
//     inflating need apart, likewise; and what plaintexts inflate to, from the batches handed on,
//     in stream order, whenever they were inflated. A refused batch is planned anew as the estimate
//     changes, as one not yet tried is. [Decoded, Refused, HandedOn]
//   - The inflater's hint: what a batch is expected to inflate to, never more than its plan nor
//     than the largest plaintext handed on; none before a compressed batch is handed on. The first
//     buffer is that hint and a thirty-second, at least the inflater's floor (so it may pass the
//     plan or the largest plaintext by those), kept within the room as utils/inflate.h says.
//     [InflateHint]
//   - The bound, in the allocator's bytes: what is read ahead is at most the budget, or one batch
//     alone (its room), and the response read last; on top of it, what reading in turn holds: the
//     front's response and its batch, which the calling thread decodes (at most its need) or hands
//     on (what the decoded batch holds). A batch the calling thread decoded counts at what it
//     holds until it is handed on. So the most counted at once is the budget and a batch the
//     calling thread decoded, or one batch alone; the most held, the budget beside the front's
//     decoding, or a batch alone beside a batch being handed on, and two responses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovapi {

class ReadAheadPolicy {
 public:
  // What the policy knows of one batch.
  struct Batch {
    size_t encrypted = 0;    // the size of its encrypted batch
    size_t need = 0;         // what decoding it needs, once known (0: not known)
    bool needExact = false;  // `need` is what it held, not what it had reached when refused
    size_t kept = 0;         // what a decoding that stopped kept of it (opened content or plaintext)
  };
  // What one entry of the queue counts.
  struct Counted {
    size_t response = 0;  // its response as decoded, with its node
    size_t batch = 0;     // its batch: the room with a worker, what it kept with no one, decoded what it holds
    size_t plan = 0;      // what its batch is expected to need, while no one has it
  };
  // The queue, as ReadsOn asks it.
  struct Queue {
    size_t entries = 0;           // outcomes read and not handed on
    bool ended = false;           // the stream's end or an exception is among them
    bool smallFirst = false;      // the front is a small first batch not yet tried
    bool callerWaits = false;     // the calling thread is in Next
    bool frontGoesFirst = false;  // the front alone, ready and not decoded ahead: handed on first
  };
  // The room a batch is given to begin: 0 for not now; `whole` more than `room` when `room` is for
  // opening and inflating alone, the whole asked once it has the plaintext.
  struct Room {
    size_t room = 0;
    size_t whole = 0;
  };
  // What lies beside a batch in the queue, as AloneAs asks it.
  struct Beside {
    size_t withWorkers = 0;  // other batches with a worker (queued for one, or being decoded)
    bool toDecode = false;   // a batch before it is not yet decoded
    bool holding = false;    // another entry holds a batch: decoded, or what it kept
    size_t read = 0;         // responses besides it and the front
  };

  void SetWorkers(size_t workers) { workers_ = workers; }
  size_t Workers() const { return workers_; }
  size_t Budget() const;
  // The most an alone batch is given at once: the budget or the largest need learned.
  size_t Cap() const;

  bool ReadsOn(const Queue& q) const;
  // Whether the front (the queue's only entry, its batch with no one and its need not known) is a
  // small first batch, decoded by the calling thread before reading on.
  bool SmallFirst(size_t entries, const Batch& front) const;
  // The room the calling thread decodes the front with.
  size_t RoomHere(bool smallFirst) const;

  size_t Plan(const Batch& b) const;
  // What opening and inflating a batch not yet opened is expected to need; 0 when not known.
  size_t OpenPlan(const Batch& b) const;
  size_t InflateHint(const Batch& b) const;
  // How far the batch may go past what is held beside it: not at all; up to the budget, while a
  // batch before it waits to be decoded; up to the cap and past it, as the one batch alone.
  enum class Alone : uint8_t { No, WithinBudget, Yes };
  Alone AloneAs(const Beside& b) const;
  // `alone`: as AloneAs says.
  Room RoomFor(const Counted& c, const Batch& b, Alone alone) const;
  // A worker's batch past its room asks for `total` in all: the room it is given, or 0.
  size_t More(const Counted& c, size_t total, Alone alone) const;

  // An outcome of Recv queued: its response and its node hold `response` bytes.
  void Received(Counted& c, size_t response, size_t plan);
  // The batch counts `bytes` (its room with a worker, or what it holds decoded), its plan no more.
  void Count(Counted& c, size_t bytes);
  void Replan(Counted& c, size_t plan);
  // With no one again: what it kept, and its plan.
  void GiveBack(Counted& c, size_t kept, size_t plan);
  // The response holds `freed` bytes less (its encrypted batch went).
  void Shrink(Counted& c, size_t freed);
  // Handed on.
  void Release(Counted& c);
  size_t Held() const { return held_; }
  size_t Peak() const { return peak_; }

  // A batch decoded: its need and what opening it needed (0: not opened then), as it filled them.
  // True when the plans of batches with no one change.
  bool Decoded(const Batch& b, size_t need, size_t openNeed);
  // A batch refused room: what it needed when it stopped, `opening` when before the plaintext.
  bool Refused(const Batch& b, size_t need, bool opening);
  // A decoded batch handed on, its plaintext `inflated` bytes (0: not compressed).
  void HandedOn(const Batch& b, size_t inflated);

 private:
  // A lower median of ratios to encrypted size, among the last eight learned.
  class Estimate {
   public:
    bool Known() const { return count_ > 0; }
    void Learn(size_t encrypted, size_t value);
    size_t Expected(size_t encrypted, double unknown) const;

   private:
    static constexpr size_t kRatios = 8;
    double ratios_[kRatios] = {};
    size_t count_ = 0;
    size_t next_ = 0;
  };

  void Note();

  size_t workers_ = 0;          // the run's (0: in turn)
  size_t held_ = 0;             // responses queued, rooms of batches with workers, batches decoded
  size_t planned_ = 0;          // what the batches with no one are expected to need
  size_t peak_ = 0;             // the most held so far
  Estimate need_;               // what decoding a batch needs
  Estimate opening_;            // what it needs until it has the plaintext
  Estimate inflation_;          // what its plaintext inflates to
  size_t largestNeed_ = 0;      // the largest need learned
  size_t largestInflated_ = 0;  // the largest plaintext handed on
};

}  // namespace ovapi
