// The rules of reading ahead, asked directly as a table of states and answers: no stream, thread
// or worker.
#include "ovapi/read_ahead_policy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ovapi/proto/register.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/decrypt_workers.h"

namespace {

using ovapi::ReadAheadPolicy;
using Batch = ReadAheadPolicy::Batch;
using Counted = ReadAheadPolicy::Counted;
using Alone = ReadAheadPolicy::Alone;

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBudget = 4 * kMiB;  // per worker

// A policy for `workers` holding `held` bytes of other entries and planning `planned` for them.
struct State {
  ReadAheadPolicy policy;
  Counted others;
  State(size_t workers, size_t held, size_t planned = 0) {
    policy.SetWorkers(workers);
    policy.Received(others, held, planned);
  }
};

TEST(ReadAheadPolicy, ReadsOn) {
  using Queue = ReadAheadPolicy::Queue;
  struct Case {
    const char* name;
    size_t workers;
    size_t held;
    size_t planned;
    Queue queue;
    bool reads;
  } cases[] = {
      {"in turn, nothing read, the caller waits", 0, 0, 0, {0, false, false, true, false}, true},
      {"in turn, nothing read, the caller hands on", 0, 0, 0, {0, false, false, false, false}, false},
      {"in turn, one read", 0, 0, 0, {1, false, false, true, false}, false},
      {"nothing read", 1, 0, 0, {0, false, false, false, false}, true},
      {"one read behind nothing, over the budget", 1, 9 * kMiB, 0, {1, false, false, true, false}, true},
      {"the front alone goes first", 1, 0, 0, {1, false, false, true, true}, false},
      {"under the budget", 1, 2 * kMiB, kMiB, {3, false, false, true, false}, true},
      {"the budget reached by what is planned", 1, 2 * kMiB, 2 * kMiB, {3, false, false, true, false}, false},
      {"four workers' budget", 4, 8 * kMiB, 4 * kMiB, {3, false, false, true, false}, true},
      {"past the end", 4, 0, 0, {1, true, false, true, false}, false},
      {"a small first batch waits", 4, 0, 0, {1, false, true, true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s(c.workers, c.held, c.planned);
    EXPECT_EQ(s.policy.ReadsOn(c.queue), c.reads);
  }
}

TEST(ReadAheadPolicy, ASmallFirstBatchIsTheCallersUntilANeedIsLearned) {
  ReadAheadPolicy p;
  p.SetWorkers(2);
  EXPECT_TRUE(p.SmallFirst(1, Batch{16 * kKiB}));
  EXPECT_FALSE(p.SmallFirst(1, Batch{16 * kKiB + 1}));
  EXPECT_FALSE(p.SmallFirst(2, Batch{kKiB}));
  EXPECT_FALSE(p.SmallFirst(1, Batch{kKiB, 2 * kMiB}));  // tried, and refused
  EXPECT_EQ(p.RoomHere(true), kMiB);
  EXPECT_EQ(p.RoomHere(false), SIZE_MAX);
  EXPECT_TRUE(p.Decoded(Batch{kKiB}, 8 * kKiB, 4 * kKiB));
  EXPECT_FALSE(p.SmallFirst(1, Batch{kKiB}));
}

TEST(ReadAheadPolicy, PlansFromTheLowerMedianOfWhatBatchesNeeded) {
  ReadAheadPolicy p;
  p.SetWorkers(1);
  EXPECT_EQ(p.Plan(Batch{100 * kKiB}), 400 * kKiB) << "four times its size before anything is learned";
  // Ratios 2, 2, 2 and 500, 500 (a batch of repeated text): the lower median is 2.
  for (size_t need : {200 * kKiB, 200 * kKiB, 200 * kKiB, 50000 * kKiB, 50000 * kKiB}) {
    p.Decoded(Batch{100 * kKiB}, need, 0);
  }
  EXPECT_EQ(p.Plan(Batch{kMiB}), 2 * kMiB);
  EXPECT_EQ(p.Plan(Batch{kMiB, 3 * kMiB, true}), 3 * kMiB) << "its need, once known";
  EXPECT_EQ(p.Plan(Batch{kMiB, 3 * kMiB, false}), 3 * kMiB + 3 * kMiB / 8) << "an eighth above a refusal";
  EXPECT_EQ(p.Plan(Batch{kMiB, kMiB, false}), 2 * kMiB) << "never below the estimate";
  // A refusal before the plaintext teaches what opening needs, not the batch's need.
  EXPECT_EQ(p.OpenPlan(Batch{kMiB}), 0u);
  EXPECT_FALSE(p.Refused(Batch{kMiB}, 3 * kMiB / 2, true));
  EXPECT_EQ(p.OpenPlan(Batch{kMiB}), 3 * kMiB / 2);
  EXPECT_EQ(p.OpenPlan(Batch{kMiB, 0, false, 100}), 0u) << "opened already";
  EXPECT_EQ(p.Plan(Batch{kMiB}), 2 * kMiB);
  EXPECT_TRUE(p.Refused(Batch{kMiB}, 40 * kMiB, false));
  EXPECT_EQ(p.Cap(), 50000 * kKiB) << "the largest need learned";
}

// What the first buffer of an ordinary batch is sized from, after batches that inflate far more:
// never the others' ratio beyond the largest plaintext handed on, nor beyond its own plan.
TEST(ReadAheadPolicy, TheInflateHintIsBoundedByThePlanAndTheLargestPlaintext) {
  ReadAheadPolicy p;
  p.SetWorkers(1);
  const Batch compressible{20 * kKiB};
  const Batch ordinary{600 * kKiB};
  EXPECT_EQ(p.InflateHint(ordinary), 0u) << "nothing handed on";
  // One compressible batch decoded and handed on: 3 MiB of plaintext from 20 KiB, its need 6 MiB.
  p.Decoded(compressible, 6 * kMiB, 3 * kMiB);
  p.HandedOn(compressible, 3 * kMiB);
  EXPECT_EQ(p.InflateHint(ordinary), 3 * kMiB) << "at most the largest plaintext";
  // Ordinary batches handed on: the lower median is theirs.
  for (int i = 0; i < 2; ++i) {
    p.Decoded(ordinary, 1300 * kKiB, 900 * kKiB);
    p.HandedOn(ordinary, 550 * kKiB);
  }
  EXPECT_NEAR(static_cast<double>(p.InflateHint(ordinary)), 550.0 * kKiB, 1);
  // Decoded but not yet handed on, however many: nothing learned of what they inflate to.
  for (int i = 0; i < 5; ++i) p.Decoded(compressible, 6 * kMiB, 3 * kMiB);
  EXPECT_NEAR(static_cast<double>(p.InflateHint(ordinary)), 550.0 * kKiB, 1);
  // Bounded by its own plan: a batch known to need little is given no larger first buffer.
  EXPECT_EQ(p.InflateHint(Batch{600 * kKiB, 300 * kKiB, true}), 300 * kKiB);
}

TEST(ReadAheadPolicy, TheRoomABatchBeginsWith) {
  struct Case {
    const char* name;
    size_t held;      // by the other entries
    Batch batch;
    Alone alone;
    size_t room;
    size_t whole;
  } cases[] = {
      {"its plan beside what is held", 2 * kMiB, Batch{kMiB, 2 * kMiB, true}, Alone::No, 2 * kMiB, 0},
      {"not beside what is held, nor its opening: not now", 3 * kMiB + 3 * kMiB / 4, Batch{kMiB, 2 * kMiB, true}, Alone::No, 0, 0},
      {"not beside what is held, alone", 3 * kMiB, Batch{kMiB, 2 * kMiB, true}, Alone::Yes, 2 * kMiB, 0},
      {"past the budget, alone: up to the cap", 0, Batch{kMiB, 9 * kMiB, true}, Alone::Yes, 8 * kMiB, 0},
      {"past the budget, not alone", 0, Batch{kMiB, 9 * kMiB, true}, Alone::No, 0, 0},
      {"not beside what is held, a batch before it to decode", 3 * kMiB, Batch{kMiB, 2 * kMiB, true}, Alone::WithinBudget, 2 * kMiB, 0},
      {"past the budget, a batch before it to decode: not now", 0, Batch{kMiB, 9 * kMiB, true}, Alone::WithinBudget, 0, 0},
      {"room to open alone, beside what is held", 3 * kMiB, Batch{kMiB}, Alone::No, kMiB / 2, 2 * kMiB},
      {"opened already: not now", 3 * kMiB, Batch{kMiB, 0, false, 64 * kKiB}, Alone::No, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s(1, c.held);
    s.policy.Decoded(Batch{kMiB}, 2 * kMiB, kMiB / 2);  // need 2, opening 0.5 per encrypted byte
    s.policy.Decoded(Batch{kMiB}, 8 * kMiB, kMiB / 2);  // the largest need learned: 8 MiB
    s.policy.Decoded(Batch{kMiB}, 2 * kMiB, kMiB / 2);
    Counted mine;
    const ReadAheadPolicy::Room r = s.policy.RoomFor(mine, c.batch, c.alone);
    EXPECT_EQ(r.room, c.room);
    EXPECT_EQ(r.whole, c.whole);
  }
}

TEST(ReadAheadPolicy, TheRoomABatchGrowsBy) {
  struct Case {
    const char* name;
    size_t held;   // by the other entries
    size_t room;   // the batch's now
    size_t total;  // what it asks for
    Alone alone;
    size_t given;
  } cases[] = {
      {"a quarter more", kMiB, kMiB, 2 * kMiB, Alone::No, 2 * kMiB + kMiB / 2},
      {"what the budget has left", 2 * kMiB, kMiB, 7 * kMiB / 4, Alone::No, 2 * kMiB},
      {"past the budget, not alone", 2 * kMiB, kMiB, 3 * kMiB, Alone::No, 0},
      {"alone, a quarter more within the cap", 2 * kMiB, kMiB, 3 * kMiB, Alone::Yes, 3 * kMiB + 3 * kMiB / 4},
      {"alone, up to the cap", 0, kMiB, 7 * kMiB, Alone::Yes, 8 * kMiB},
      {"alone, past the cap: an eighth more", 0, 8 * kMiB, 16 * kMiB, Alone::Yes, 18 * kMiB},
      {"a batch before it to decode: up to the budget", 2 * kMiB, kMiB, 3 * kMiB, Alone::WithinBudget, 15 * kMiB / 4},
      {"a batch before it to decode: within the budget only", 0, kMiB, 5 * kMiB, Alone::WithinBudget, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s(1, c.held);
    s.policy.Decoded(Batch{kMiB}, 8 * kMiB, 0);  // the cap: 8 MiB
    Counted mine;
    s.policy.Count(mine, c.room);
    EXPECT_EQ(s.policy.More(mine, c.total, c.alone), c.given);
  }
}

// A batch that grows by small blocks to twice the budget and more, past every need learned, asks a
// few times, whatever the workers.
TEST(ReadAheadPolicy, ABatchGrowingByBlocksAsksAFewTimes) {
  for (size_t workers : {size_t{1}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    State s(workers, 64 * kKiB);
    Counted mine;
    s.policy.Count(mine, kMiB);
    const size_t need = 2 * kBudget * workers + kBudget / 3;
    int asks = 0;
    for (size_t held = 0; held < need; held += 70) {
      if (held + 70 <= mine.batch) continue;
      ++asks;
      const size_t given = s.policy.More(mine, held + 70, Alone::Yes);
      ASSERT_GE(given, held + 70);
      s.policy.Count(mine, given);
    }
    EXPECT_LE(asks, 32);
    EXPECT_LE(mine.batch, need + need / 8 + 70);
  }
}

TEST(ReadAheadPolicy, CountsWhatIsHeldAndItsPeak) {
  ReadAheadPolicy p;
  p.SetWorkers(1);
  Counted a;
  Counted b;
  p.Received(a, kMiB, 2 * kMiB);
  p.Received(b, kMiB, 0);
  EXPECT_EQ(p.Held(), 2 * kMiB);
  p.Count(a, 3 * kMiB);  // with a worker: its room, its plan no more
  EXPECT_EQ(p.Held(), 5 * kMiB);
  p.GiveBack(a, kMiB / 2, 3 * kMiB);  // refused: what it kept, planned anew
  EXPECT_EQ(p.Held(), 2 * kMiB + kMiB / 2);
  p.Shrink(a, kMiB / 4);  // its encrypted bytes went
  p.Release(a);
  p.Release(b);
  EXPECT_EQ(p.Held(), 0u);
  EXPECT_EQ(p.Peak(), 5 * kMiB);
  EXPECT_TRUE(p.ReadsOn(ReadAheadPolicy::Queue{2, false, false, true, false})) << "nothing planned is left";
}

// A batch may pass the budget only where nothing but a batch being handed on can lie beside it: no
// batch with a worker, none before it still to be decoded (the calling thread would decode it at
// its whole need), nothing held, and one response read beside it and the front's. With a batch
// before it to decode, it is given room up to the budget whatever those responses hold.
TEST(ReadAheadPolicy, ABatchPassesTheBudgetOnlyWhereNoOtherDecodingLiesBesideIt) {
  using Beside = ReadAheadPolicy::Beside;
  struct Case {
    const char* name;
    Beside beside;
    Alone alone;
  } cases[] = {
      {"nothing beside it", {0, false, false, 0}, Alone::Yes},
      {"the response read last beside it", {0, false, false, 1}, Alone::Yes},
      {"two responses read beside it", {0, false, false, 2}, Alone::No},
      {"another batch with a worker", {1, false, false, 0}, Alone::No},
      {"a batch before it still to be decoded", {0, true, false, 0}, Alone::WithinBudget},
      {"a batch before it to decode, and another with a worker", {1, true, false, 0}, Alone::No},
      {"a batch decoded, or what one kept, held", {0, false, true, 0}, Alone::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadPolicy p;
    p.SetWorkers(8);
    EXPECT_EQ(p.AloneAs(c.beside), c.alone);
  }
}

// The estimate: the lower median of the last eight ratios learned, rounded up.
TEST(ReadAheadPolicy, TheEstimateIsTheLowerMedianOfTheLastEightRoundedUp) {
  struct Case {
    const char* name;
    size_t encrypted;           // of each batch learned
    std::vector<size_t> needs;  // in the order learned
    size_t plan;                // of a batch of 1 KiB encrypted
  } cases[] = {
      {"one learned", kKiB, {3 * kKiB}, 3 * kKiB},
      {"two: the lower", kKiB, {3 * kKiB, 5 * kKiB}, 3 * kKiB},
      {"three: the middle", kKiB, {9 * kKiB, 2 * kKiB, 7 * kKiB}, 7 * kKiB},
      {"four: the lower of the middle two", kKiB, {9 * kKiB, 2 * kKiB, 7 * kKiB, 4 * kKiB}, 4 * kKiB},
      // The first two (ratio 1) are forgotten: the lower median of 5 x5 and 100 x3 is 5.
      {"the last eight",
       kKiB,
       {kKiB, kKiB, 5 * kKiB, 5 * kKiB, 5 * kKiB, 5 * kKiB, 5 * kKiB, 100 * kKiB, 100 * kKiB, 100 * kKiB},
       5 * kKiB},
      // 1024 times 10 / 3, 3413.33: 3414, not a byte below it.
      {"rounded up", 3, {10}, 3414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadPolicy p;
    p.SetWorkers(1);
    for (size_t need : c.needs) p.Decoded(Batch{c.encrypted}, need, 0);
    EXPECT_EQ(p.Plan(Batch{kKiB}), c.plan);
  }
}

// A batch alone is given its plan up to the cap, the budget or the largest need learned; past the
// cap it is counted at no more than an eighth above what it asks.
TEST(ReadAheadPolicy, WhatABatchAloneIsGiven) {
  struct Case {
    const char* name;
    size_t workers;
    size_t largest;  // the largest need learned (0: none)
    size_t plan;
    size_t room;
  } cases[] = {
      {"within the budget", 2, 0, 6 * kMiB, 6 * kMiB},
      {"past the budget, nothing larger learned", 2, 0, 12 * kMiB, 8 * kMiB},
      {"past the budget, up to the largest need", 2, 10 * kMiB, 12 * kMiB, 10 * kMiB},
      {"within the largest need", 2, 20 * kMiB, 12 * kMiB, 12 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s(c.workers, 0);
    if (c.largest != 0) s.policy.Decoded(Batch{kMiB}, c.largest, 0);
    Counted mine;
    EXPECT_EQ(s.policy.RoomFor(mine, Batch{kMiB, c.plan, true}, Alone::Yes).room, c.room);
    EXPECT_EQ(s.policy.Cap(), std::max(s.policy.Budget(), c.largest));
    s.policy.Count(mine, c.room);
    const size_t past = s.policy.Cap() + kMiB;
    EXPECT_EQ(s.policy.More(mine, past, Alone::Yes), past + past / 8);
    EXPECT_EQ(s.policy.More(mine, past, Alone::WithinBudget), 0u) << "a batch before it to decode: nothing past the budget";
    EXPECT_EQ(s.policy.More(mine, past, Alone::No), 0u) << "not alone: nothing past the budget";
  }
}

// A refused batch is planned an eighth above what it reached, or at the estimate where that is
// more, and follows the estimate as it changes; what the run plans moves with it.
TEST(ReadAheadPolicy, ARefusedBatchsPlanFollowsTheEstimate) {
  State s(1, 0);
  s.policy.Decoded(Batch{kMiB}, 2 * kMiB, 0);
  const Batch refused{kMiB, 3 * kMiB, false};
  EXPECT_EQ(s.policy.Plan(refused), 3 * kMiB + 3 * kMiB / 8);
  Counted mine;
  s.policy.Received(mine, kKiB, s.policy.Plan(refused));
  EXPECT_TRUE(s.policy.ReadsOn(ReadAheadPolicy::Queue{2, false, false, true, false}));
  // Batches that need 5 per encrypted byte: the lower median of 2, 5, 5 is 5.
  EXPECT_TRUE(s.policy.Refused(Batch{kMiB}, 5 * kMiB, false));
  EXPECT_TRUE(s.policy.Decoded(Batch{kMiB}, 5 * kMiB, 0));
  EXPECT_EQ(s.policy.Plan(refused), 5 * kMiB);
  s.policy.Replan(mine, s.policy.Plan(refused));
  EXPECT_FALSE(s.policy.ReadsOn(ReadAheadPolicy::Queue{2, false, false, true, false})) << "the budget is planned";
  s.policy.Release(mine);
  EXPECT_TRUE(s.policy.ReadsOn(ReadAheadPolicy::Queue{2, false, false, true, false}));
}

// What plaintexts inflate to is learned as the batches are handed on, which is stream order: the
// hint is the lower median of the last eight handed on.
TEST(ReadAheadPolicy, InflationIsLearnedFromTheLastEightHandedOn) {
  ReadAheadPolicy p;
  p.SetWorkers(4);
  const Batch b{kMiB, 64 * kMiB, true};  // planned above any hint here
  for (int i = 0; i < 4; ++i) p.HandedOn(b, 2 * kMiB);
  EXPECT_EQ(p.InflateHint(b), 2 * kMiB);
  for (int i = 0; i < 4; ++i) p.HandedOn(b, 9 * kMiB);
  EXPECT_EQ(p.InflateHint(b), 2 * kMiB) << "the lower median of four 2s and four 9s";
  p.HandedOn(b, 9 * kMiB);
  EXPECT_EQ(p.InflateHint(b), 9 * kMiB) << "the first 2 forgotten";
  p.HandedOn(b, 0);
  EXPECT_EQ(p.InflateHint(b), 9 * kMiB) << "a batch not compressed teaches nothing";
}

// What a batch is learned to need is what a batch like it needs: decoded with a first buffer sized
// from a hint far too large, it teaches the same need as with the hint it should have had; and a
// batch like those learned, given the room and hint the policy gives it, asks for no more room.
TEST(ReadAheadPolicy, ABatchLikeThoseLearnedAsksForNoMoreRoom) {
  using namespace ovapi_testing;
  ovproto::RegisterAll();
  struct Case {
    const char* name;
    RowBatchData batch;
  } cases[] = {
      {"one row", Ints(0, 1)},
      {"16,384 rows", SmallInts(16384)},
      {"short strings", Strings(std::vector<std::string>(20000, "short"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jwe = Jwe(c.batch);
    const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
    const auto decode = [&](size_t room, size_t hint, int* asks) {
      ovapi::utils::DecryptJob job;
      job.given.data = data;
      job.given.room = room;
      job.given.inflateHint = hint;
      const auto outcome = job.Decode(Key().dec.get(), [&](size_t total) {
        ++*asks;
        return total;
      });
      EXPECT_TRUE(outcome);
      EXPECT_EQ(job.made.err, nullptr);
      return outcome;
    };
    int asks = 0;
    const auto first = decode(SIZE_MAX, 0, &asks);
    ASSERT_GT(first.inflated, 0u);
    const auto right = decode(SIZE_MAX, first.inflated, &asks);
    const auto tooLarge = decode(SIZE_MAX, 8 * first.inflated + 64 * kKiB, &asks);
    EXPECT_EQ(tooLarge.need, right.need) << "learned from what was filled";

    ReadAheadPolicy p;
    p.SetWorkers(1);
    const Batch b{jwe.size()};
    p.Decoded(b, first.need, first.openNeed);
    p.HandedOn(b, first.inflated);
    asks = 0;
    const auto again = decode(p.Plan(b), p.InflateHint(b), &asks);
    EXPECT_EQ(asks, 0) << "room " << p.Plan(b) << ", need " << again.need;
    EXPECT_LE(again.need, p.Plan(b));
  }
}

}  // namespace
