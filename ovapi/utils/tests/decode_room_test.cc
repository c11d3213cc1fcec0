// What the decoder counts, against the blocks the decoding thread allocates (counted as it makes
// and frees them, runtime/tests/heap_count.h): a decoded row batch holds what the room says it
// holds. (That the room's peak covers what the allocator handed out at once is metered block by
// block in decode_room_check.cc.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ovapi/proto/register.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/rowbatch.h"
#include "runtime/room.h"
#include "runtime/tests/heap_count.h"

namespace {

using namespace tamrikpb;
using ovapi_testing::OneColumn;
using ovapi_testing::ColumnTypeCase;
using ovapi_testing::EveryColumnType;

// Decodes `encoded` under a room without limit: the batch (null when it did not decode), what the
// room counts it holding, and the most it counted at once; and what the decoding thread's blocks
// hold once it is done (the batch's), counted by the allocations it made.
struct Counted {
  std::shared_ptr<RowBatchData> batch;
  ovrt::Error err;
  size_t held = 0;
  size_t peak = 0;
  int64_t measured = 0;
};
Counted DecodeCounted(std::span<const uint8_t> encoded) {
  Counted c;
  heapcount::Start();
  {
    ovrt::Room room;
    ovrt::Room::Scope scope(room);
    std::tie(c.batch, c.err) = ovapi::utils::UnmarshalRowBatch(encoded);
    c.held = room.Held();
    c.peak = room.Peak();
  }
  heapcount::Stop();
  c.measured = heapcount::Held();
  return c;
}

TEST(DecodeRoom, ADecodedBatchHoldsWhatTheRoomCountsAndThePeakCoversIt) {
  ovproto::RegisterAll();
  for (const ColumnTypeCase& c : EveryColumnType()) {
    SCOPED_TRACE(c.name);
    const ovrt::Bytes encoded = c.batch.Marshal().first;
    const Counted counted = DecodeCounted(encoded);
    ASSERT_EQ(counted.err, nullptr) << ovrt::Text(counted.err);
    const int64_t measured = counted.measured;
    const size_t held = counted.held;
    const size_t bound = counted.peak;
    ASSERT_GT(measured, 0) << "the count misses the decoding thread's allocations";
    // The allocator's own blocks, within a few percent.
    EXPECT_NEAR(static_cast<double>(held), static_cast<double>(measured), 0.05 * measured + 4096)
        << "encoded " << encoded.size();
    EXPECT_GE(static_cast<double>(held), 0.95 * measured);
    // Lists grown one element at a time hold their old and new buffers at once while they double.
    EXPECT_LE(bound, 2 * held + 4096);
  }
}

// The room counts what the decoder does: fields it skips take nothing, a table ID given twice
// is counted as its string keeps it, and an encoding cut short holds no more than the whole.
TEST(DecodeRoom, TheRoomCountsWhatTheDecoderDoes) {
  ovproto::RegisterAll();
  RowBatchData b = OneColumn<Column_Int64Data, Int64Column>(std::vector<int64_t>(1000, 3));
  ovrt::Bytes encoded = b.Marshal().first;
  const Counted whole = DecodeCounted(encoded);
  ASSERT_EQ(whole.err, nullptr);
  // An undeclared group and varint before the batch's fields change nothing.
  ovrt::Bytes skipped = {0x33, 0x08, 0x01, 0x34, 0x78, 0x05};
  skipped.insert(skipped.end(), encoded.begin(), encoded.end());
  ASSERT_EQ(ovapi::utils::UnmarshalRowBatch(skipped).second, nullptr);
  EXPECT_EQ(DecodeCounted(skipped).held, whole.held);
  // The table's ID given twice, long and then short: its buffer stays as the first made it.
  const ovrt::Bytes twice = {0x2a, 0x12, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                             'a', 'a', 'a', 'a', 'a', 'a', 0x2a, 0x01, 'b'};
  const Counted ids = DecodeCounted(twice);
  ASSERT_EQ(ids.err, nullptr);
  EXPECT_GE(static_cast<double>(ids.held), 0.95 * ids.measured);
  // Cut short: no more than the whole.
  for (size_t n = 0; n < encoded.size(); n += 97) {
    EXPECT_LE(DecodeCounted(std::span<const uint8_t>(encoded.data(), n)).peak, whole.peak);
  }
}

// A job past its room asks once for what it needs, and takes what it is given: refused, it stops
// there; given more than it asked, it asks again only past that.
TEST(DecodeRoom, AJobPastItsRoomAsksOnceAndTakesWhatItIsGiven) {
  ovproto::RegisterAll();
  // Strings past the inline room: a block each, so that decoding grows by small steps.
  std::vector<std::string> values;
  for (uint32_t i = 0; i < 4096; ++i) values.push_back(ovapi_testing::Letters(40, i));
  const std::string jwe = ovapi_testing::Jwe(ovapi_testing::Strings(std::move(values)));
  const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  const size_t need = ovapi_testing::DecodingOf(jwe).need;
  const size_t room = need / 4;

  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "given twice what it asks");
    ovapi::utils::DecryptJob job;
    job.given.data = data;
    job.given.room = room;
    std::vector<std::pair<size_t, size_t>> asked;  // what it held room for, and what it asked
    size_t given = room;
    const ovapi::utils::DecryptJob::Admit admit = [&](size_t total) -> size_t {
      asked.emplace_back(given, total);
      given = refuse ? 0 : 2 * total;
      return given;
    };
    const bool decoded = static_cast<bool>(job.Decode(ovapi_testing::Key().dec.get(), admit));
    EXPECT_EQ(decoded, !refuse);
    ASSERT_FALSE(asked.empty());
    if (refuse) {
      EXPECT_EQ(asked.size(), 1u);
      continue;
    }
    for (const auto& [given, total] : asked) EXPECT_GT(total, given);
    // From a quarter of its need, doubling: a few asks, not one per string.
    EXPECT_LE(asked.size(), 4u);
    EXPECT_EQ(job.made.err, nullptr);
    EXPECT_NE(job.made.batch, nullptr);
  }
}

}  // namespace
