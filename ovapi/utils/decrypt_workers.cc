#include "ovapi/utils/decrypt_workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "ovapi/utils/inflate.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/rowbatch.h"
#include "runtime/room.h"
#include "runtime/thread_name.h"

namespace ovapi::utils {

namespace {

// A busy worker's name, and one's at rest: a worker at rest does no reader's work, and a reader
// that has seen its last job finished finds no worker under the busy name.
constexpr const char* kBusyName = "ov-decrypt";
constexpr const char* kIdleName = "ov-decrypt-idle";

}  // namespace

const ovrt::Error& ErrWorkerOutOfMemory() {
  static constexpr ovrt::ConstantErrorValue text("out of memory decrypting a row batch");
  static constexpr ovrt::Error err(text);
  return err;
}

const ovrt::Error& ErrWorkerFailed() {
  static constexpr ovrt::ConstantErrorValue text("decrypting a row batch failed");
  static constexpr ovrt::Error err(text);
  return err;
}

DecryptJob::Outcome DecryptJob::Fail(ovrt::Error e) {
  made = Made{};
  made.err = std::move(e);
  opened_.reset();
  return {Outcome::Kind::Decoded};
}

// Refused room: what it needed so far, at least.
DecryptJob::Outcome DecryptJob::Stopped(const ovrt::Room& space, bool opening) {
  need = space.Need();
  needExact = false;
  return {Outcome::Kind::NeedsMore, need, opening};
}

size_t DecryptJob::Kept() const { return opened_ ? ovrt::AllocatorBlock(opened_->content.capacity()) : 0; }

namespace {

// The inflater's first buffer for a plaintext expected to be `hint` bytes (0: not known, sized by
// the inflater): the expected size and a thirty-second more, since batches of one stream inflate
// to nearly the same size per encrypted byte and a buffer a little short would double.
size_t FirstBuffer(size_t hint) { return hint == 0 ? 0 : hint + hint / 32; }

// The buffer a batch like one of `plaintext` bytes holds: the first buffer for that hint (its
// slack, and the inflater's floor), which it does not outgrow.
size_t LikeBuffer(size_t plaintext) {
  return ovrt::AllocatorBlock(std::min(std::max(FirstBuffer(plaintext), jwe::kFirstBufferFloor), kMaxInflatedSize));
}

}  // namespace

// Inflates the opened content in place of it; false with `e` set when inflating failed.
bool DecryptJob::Inflate(ovrt::Room& space, ovrt::Error* e, size_t* unfilled, size_t* like) {
  auto [out, failed] = InflateJWE(opened_->content, kMaxInflatedSize, FirstBuffer(given.inflateHint));
  if (failed) {
    *e = std::move(failed);
    return false;
  }
  // What the buffer holds beyond what a batch like it reserves was not filled: a batch whose hint
  // is its plaintext is given the first buffer for that (its slack and the inflater's floor
  // included), and holds no more.
  *like = LikeBuffer(out.size());
  const size_t reserved = ovrt::AllocatorBlock(out.capacity());
  *unfilled = reserved > *like ? reserved - *like : 0;
  inflated_ = out.size();
  // The compressed content goes; the plaintext is what the job keeps from here.
  space.Give(Kept());
  opened_->content = std::move(out);
  opened_->compressed = false;
  // A buffer grown well past its plaintext is traded for one of its size where the room has that
  // without asking and it raises no peak: the plaintext is held while the batch is decoded, so the
  // copy lowers what decoding holds on top of it.
  const size_t size = opened_->content.size();
  const size_t fitted = ovrt::AllocatorBlock(size);
  if (opened_->content.capacity() - size > size / 8 && space.Held() + fitted <= space.Peak() &&
      fitted <= space.Limit() - std::min(space.Limit(), space.Held()) && space.Take(fitted)) {
    const size_t old = Kept();
    ovrt::Bytes exact(opened_->content.begin(), opened_->content.end());
    opened_->content.swap(exact);
    space.Settle(fitted, Kept());
    space.Give(old);
  }
  return true;
}

DecryptJob::Outcome DecryptJob::Decode(const DecryptionOptions* decOpts, const Admit& admit, const Opened& onOpened,
                                       const Look& look) {
  // Every step asks this room before it allocates: opening, inflating, decoding. Past its limit it
  // asks `admit` once, and keeps what it is given as its limit.
  ovrt::Room space(given.room, [&](size_t total) { return admit ? admit(total) : size_t{0}; });
  ovrt::Room::Scope scope(space);
  const auto begin = [&](Stage stage) { return !look || look(stage); };
  if (!space.Take(Kept())) return Stopped(space, !opened_ || opened_->compressed);
  const bool opens = !opened_;
  if (opens) {
    if (!begin(Stage::Open)) return {};
    auto [opened, e] = OpenJWE(decOpts, given.data);
    if (e) return space.Need() != 0 ? Stopped(space, true) : Fail(std::move(e));
    opened_ = std::move(opened);
    if (onOpened) onOpened();
  }
  Outcome outcome{Outcome::Kind::Decoded};
  // What is learned counts the inflater's buffer as a batch like it holds it, not as a hint had it
  // reserve: the peak until the plaintext less what the buffer held unfilled, and decoding's own
  // peak with the buffer it holds throughout in place of a batch like it's.
  size_t reservedPeak = space.Peak();
  size_t learnedPeak = reservedPeak;
  size_t buffer = 0;
  size_t like = 0;
  if (opened_->compressed) {
    if (!begin(Stage::Inflate)) return {};
    ovrt::Error e;
    size_t unfilled = 0;
    if (!Inflate(space, &e, &unfilled, &like)) return space.Need() != 0 ? Stopped(space, true) : Fail(std::move(e));
    reservedPeak = space.Peak();
    learnedPeak = reservedPeak - std::min(unfilled, reservedPeak);
    buffer = Kept();
  } else if (inflated_ != 0) {
    // Inflated in an earlier Decode: the plaintext it kept is its buffer.
    buffer = Kept();
    like = LikeBuffer(inflated_);
    learnedPeak = reservedPeak - std::min(buffer > like ? buffer - like : 0, reservedPeak);
  }
  if (opens) outcome.openNeed = learnedPeak;
  if (!begin(Stage::Decode)) return {};
  // Given room for opening alone, the job asks for the rest before it decodes.
  if (!space.Reach(given.whole)) return {Outcome::Kind::Deferred};
  // From here the room's peak is decoding's own, over what is held now.
  space.Unreserve(SIZE_MAX);
  const size_t before = space.Held();
  auto [decoded, e] = UnmarshalRowBatch(opened_->content);
  if (e) return space.Need() != 0 ? Stopped(space, false) : Fail(std::move(e));
  made.batchSize = decoded->Size();
  made.held = space.Held() - before;
  made.batch = std::move(decoded);
  made.err = nullptr;
  const size_t decodingPeak = space.Peak();
  outcome.need = std::max(learnedPeak, decodingPeak - buffer + like);
  outcome.inflated = inflated_;
  need = std::max(reservedPeak, decodingPeak);
  needExact = true;
  opened_.reset();
  return outcome;
}

DecryptJob::Outcome DecryptJob::DecodeOnWorker(const DecryptionOptions* decOpts, const Admit& admit,
                                               const Opened& opened, const Look& look) noexcept {
  try {
    return Decode(decOpts, admit, opened, look);
  } catch (const std::bad_alloc&) {
    return Fail(ErrWorkerOutOfMemory());
  } catch (const std::exception& e) {
    ovrt::Error err = ErrWorkerFailed();
    try {
      err = ovrt::Wrapf(ErrWorkerFailed(), "%s: %s", ErrWorkerFailed()->Message().c_str(), e.what());
    } catch (...) {
    }
    return Fail(std::move(err));
  } catch (...) {
    return Fail(ErrWorkerFailed());
  }
}

DecryptWorkers& DecryptWorkers::Shared() {
  // Never destroyed: the workers wait at rest until the process ends.
  static ovrt::NoDestructor<DecryptWorkers> workers([] {
    // A worker's failure needs no allocation to be reported.
    static_cast<void>(ErrWorkerOutOfMemory());
    static_cast<void>(ErrWorkerFailed());
    return std::min(UsableCores(), kMaxDecryptWorkers);
  }());
  return *workers;
}

bool DecryptWorkers::Post(std::shared_ptr<Source> source, bool mayStartWorker) {
  std::lock_guard lock(mu_);
  if (mayStartWorker && posts_.size() >= resting_.size() && workers_ < maxWorkers_) {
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
  if (!resting_.empty()) {
    Resting* r = resting_.back();
    resting_.pop_back();
    r->woken = true;
    r->wake.notify_one();
  }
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
  Resting self;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (posts_.empty()) {
        // Never more at rest than workers: the room was reserved.
        self.woken = false;
        resting_.push_back(&self);
        self.wake.wait(lock, [&] { return self.woken; });
      }
    }
    std::shared_ptr<Source> source;
    DecryptJob* job = TakeNext(&source);
    if (job == nullptr) continue;
    ovrt::NameThisThread(kBusyName);
    while (job != nullptr) {
      Source* from = source.get();
      DecryptJob* held = job;
      const DecryptJob::Outcome outcome = job->DecodeOnWorker(
          from->Options(), [from, held](size_t total) { return from->Admit(*held, total); },
          [from, held] { from->Opened(*held); },
          [from, held](DecryptJob::Stage stage) { return from->Begin(*held, stage); });
      // The next job is taken before this one is handed back, so that a worker goes to rest
      // before the reader it worked for can see its last job finished.
      std::shared_ptr<Source> nextSource;
      DecryptJob* next = TakeNext(&nextSource);
      if (next == nullptr) ovrt::NameThisThread(kIdleName);
      source->Finish(*job, outcome);
      job = next;
      source = std::move(nextSource);
    }
  }
}

}  // namespace ovapi::utils
