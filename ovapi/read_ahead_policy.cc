#include "ovapi/read_ahead_policy.h"

#include <algorithm>
#include <cmath>

#include "ovapi/utils/encryption.h"

namespace ovapi {

namespace {

// What a run may hold read ahead per decryption worker it may use, in the allocator's bytes:
// enough responses and decoded batches to keep the worker busy while the batch at the front is
// handed on.
constexpr size_t kReadAheadPerWorker = size_t{4} << 20;
// What decoding a batch is expected to hold at its peak (its opened content, its plaintext and
// the decoded batch), in times its encrypted size, before any batch of the results was decoded.
constexpr double kFirstNeedPerEncrypted = 4;
// A first batch up to this size (a few dozen rows; its decryption is nearly all the RSA
// operation) is decrypted on the calling thread...
constexpr size_t kSmallFirstBatch = size_t{16} << 10;
// ... within this room, so that it holds up nothing else.
constexpr size_t kSmallFirstNeed = size_t{1} << 20;
// Nothing inflates beyond the decoder's limit, and a row batch decodes to at most a few dozen
// bytes of memory per byte of its encoding.
constexpr size_t kMaxNeed = 64 * utils::kMaxInflatedSize;

}  // namespace

// Batches that decode far beyond their size (repeated text, or a few rows whose fixed costs dwarf
// their bytes) set the estimate for none of the others, as long as they are no more than half of
// the last eight; one planned too low asks for more as it needs it.
void ReadAheadPolicy::Estimate::Learn(size_t encrypted, size_t value) {
  if (value == 0 || encrypted == 0) return;
  ratios_[next_] = static_cast<double>(value) / static_cast<double>(encrypted);
  next_ = (next_ + 1) % kRatios;
  count_ = std::min(count_ + 1, kRatios);
}

size_t ReadAheadPolicy::Estimate::Expected(size_t encrypted, double unknown) const {
  double ratio = unknown;
  if (count_ > 0) {
    // The lower median: the ratio with as many below it as the count allows, at most half above.
    double sorted[kRatios] = {};
    for (size_t i = 0; i < count_; ++i) {
      size_t j = i;
      for (; j > 0 && sorted[j - 1] > ratios_[i]; --j) sorted[j] = sorted[j - 1];
      sorted[j] = ratios_[i];
    }
    ratio = sorted[(count_ - 1) / 2];
  }
  // Rounded up: the need of a batch like those learned, not a byte below it.
  return static_cast<size_t>(
      std::min(std::ceil(static_cast<double>(encrypted) * ratio), static_cast<double>(kMaxNeed)));
}

size_t ReadAheadPolicy::Budget() const { return kReadAheadPerWorker * std::max<size_t>(workers_, 1); }

size_t ReadAheadPolicy::Cap() const { return std::max(Budget(), largestNeed_); }

bool ReadAheadPolicy::ReadsOn(const Queue& q) const {
  if (q.ended || q.smallFirst) return false;
  if (workers_ == 0) return q.entries == 0 && q.callerWaits;
  if (q.entries == 0) return true;
  // One behind the front whatever the budget, so that its batch can be decoded (alone if need be)
  // while the front is handed on.
  if (q.entries == 1) return !q.frontGoesFirst;
  return held_ + planned_ < Budget();
}

bool ReadAheadPolicy::SmallFirst(size_t entries, const Batch& front) const {
  return !need_.Known() && entries == 1 && front.need == 0 && front.encrypted <= kSmallFirstBatch;
}

size_t ReadAheadPolicy::RoomHere(bool smallFirst) const { return smallFirst ? kSmallFirstNeed : SIZE_MAX; }

// A refused batch's need is what it had reached when it stopped, at least: room for exactly that
// would stop it again at the next block, so it is planned an eighth above (a good step further
// each time, at most an eighth more than it needs).
size_t ReadAheadPolicy::Plan(const Batch& b) const {
  const size_t expected = need_.Expected(b.encrypted, kFirstNeedPerEncrypted);
  if (b.need == 0) return expected;
  if (b.needExact) return b.need;
  return std::max(b.need + b.need / 8, expected);
}

size_t ReadAheadPolicy::OpenPlan(const Batch& b) const {
  return b.kept == 0 && opening_.Known() ? opening_.Expected(b.encrypted, kFirstNeedPerEncrypted) : 0;
}

// The inflater's first buffer is this size: a batch unlike those learned would otherwise reserve
// what it never fills.
size_t ReadAheadPolicy::InflateHint(const Batch& b) const {
  if (!inflation_.Known()) return 0;
  return std::min({inflation_.Expected(b.encrypted, 0), Plan(b), largestInflated_});
}

// A batch past the budget beside another's decoding would hold two needs at once: the calling
// thread decodes a batch before it, not yet decoded, in its turn whatever the budget.
ReadAheadPolicy::Alone ReadAheadPolicy::AloneAs(const Beside& b) const {
  if (b.withWorkers != 0 || b.holding || b.read > 1) return Alone::No;
  return b.toDecode ? Alone::WithinBudget : Alone::Yes;
}

// The RSA operation and inflating, most of a batch's work, need little memory: a batch whose plan
// the budget has room for, but not beside what is held, opens and inflates within what that is
// expected to need, and asks for the rest with its plaintext.
ReadAheadPolicy::Room ReadAheadPolicy::RoomFor(const Counted& c, const Batch& b, Alone alone) const {
  const size_t budget = Budget();
  const size_t plan = Plan(b);
  const auto fits = [&](size_t bytes) { return held_ - c.batch + bytes <= budget; };
  if (plan <= budget && (fits(plan) || alone == Alone::WithinBudget)) return {plan, 0};
  if (alone == Alone::Yes) return {std::max<size_t>(std::min(plan, Cap()), 1), 0};
  const size_t open = OpenPlan(b);
  if (plan > budget || open == 0 || open >= plan || !fits(open)) return {};
  return {open, plan};
}

size_t ReadAheadPolicy::More(const Counted& c, size_t total, Alone alone) const {
  const size_t ample = total + std::min(total / 4, SIZE_MAX - total);
  const size_t others = held_ - c.batch;
  const size_t left = Budget() > others ? Budget() - others : 0;
  if (total <= left) return std::min(ample, left);
  if (alone == Alone::WithinBudget && total <= Budget()) return std::min(ample, Budget());
  if (alone != Alone::Yes) return 0;
  const size_t cap = Cap();
  return total <= cap ? std::min(ample, cap) : total + std::min(total / 8, SIZE_MAX - total);
}

void ReadAheadPolicy::Received(Counted& c, size_t response, size_t plan) {
  c.response = response;
  c.plan = plan;
  held_ += response;
  planned_ += plan;
  Note();
}

void ReadAheadPolicy::Count(Counted& c, size_t bytes) {
  planned_ -= c.plan;
  c.plan = 0;
  held_ = held_ - c.batch + bytes;
  c.batch = bytes;
  Note();
}

void ReadAheadPolicy::Replan(Counted& c, size_t plan) {
  planned_ = planned_ - c.plan + plan;
  c.plan = plan;
}

void ReadAheadPolicy::GiveBack(Counted& c, size_t kept, size_t plan) {
  held_ = held_ - c.batch + kept;
  c.batch = kept;
  Replan(c, plan);
  Note();
}

void ReadAheadPolicy::Shrink(Counted& c, size_t freed) {
  freed = std::min(freed, c.response);
  c.response -= freed;
  held_ -= freed;
}

void ReadAheadPolicy::Release(Counted& c) {
  held_ -= c.response + c.batch;
  planned_ -= c.plan;
  c = Counted{};
}

void ReadAheadPolicy::Note() { peak_ = std::max(peak_, held_); }

bool ReadAheadPolicy::Decoded(const Batch& b, size_t need, size_t openNeed) {
  opening_.Learn(b.encrypted, openNeed);
  if (need == 0) return false;
  largestNeed_ = std::max(largestNeed_, need);
  need_.Learn(b.encrypted, need);
  return true;
}

// Refused before the plaintext, a batch teaches what opening and inflating need, not its need.
bool ReadAheadPolicy::Refused(const Batch& b, size_t need, bool opening) {
  largestNeed_ = std::max(largestNeed_, need);
  if (opening) {
    opening_.Learn(b.encrypted, need);
    return false;
  }
  need_.Learn(b.encrypted, need);
  return true;
}

void ReadAheadPolicy::HandedOn(const Batch& b, size_t inflated) {
  if (inflated == 0) return;
  inflation_.Learn(b.encrypted, inflated);
  largestInflated_ = std::max(largestInflated_, inflated);
}

}  // namespace ovapi
