// What decoded results hold, against the allocator's own count: a decoded row batch holds what
// HeldBytes says of it, and the bound read from its encoding before decoding is never below that.
#include "ovapi/utils/held_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovapi/proto/register.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/tests/allocated.h"
#include "ovapi/utils/rowbatch.h"

namespace {

using namespace tamrikpb;
using ovapi_testing::AllocatedBytes;
using ovapi_testing::OneColumn;
using ovapi_testing::UInt128s;

TEST(HeldMemory, ADecodedBatchHoldsWhatItsCountSaysAndTheBoundCoversIt) {
  ovproto::RegisterAll();
  constexpr int kN = 50000;
  std::vector<int64_t> small(kN, 7), large(kN, int64_t{1} << 60);
  std::vector<std::string> shortText(kN, "short"), mediumText(kN, std::string(17, 'm')),
      longText(kN / 10, std::string(100, 'x')), empty(kN, "");
  struct Case {
    const char* name;
    RowBatchData batch;
  } cases[] = {
      {"booleans", OneColumn<Column_BooleanData, BooleanColumn>(std::vector<bool>(kN, true))},
      {"INT64 of small values", OneColumn<Column_Int64Data, Int64Column>(small)},
      {"INT64 of large values", OneColumn<Column_Int64Data, Int64Column>(large)},
      {"TIME64NS", OneColumn<Column_Time64NsData, Time64NSColumn>(large)},
      {"FLOAT64", OneColumn<Column_Float64Data, Float64Column>(std::vector<double>(kN, 1.5))},
      {"UINT128 of zeros", UInt128s(kN)},
      {"UINT128 of values", UInt128s(kN, ~uint64_t{0})},
      {"short strings", OneColumn<Column_StringData, StringColumn>(shortText)},
      {"strings just past the inline room", OneColumn<Column_StringData, StringColumn>(mediumText)},
      {"long strings", OneColumn<Column_StringData, StringColumn>(longText)},
      {"empty strings", OneColumn<Column_StringData, StringColumn>(empty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ovrt::Bytes encoded = c.batch.Marshal().first;
    const int64_t before = AllocatedBytes();
    auto [batch, err] = ovapi::utils::UnmarshalRowBatch(encoded);
    const int64_t measured = AllocatedBytes() - before;
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    const size_t held = ovapi::utils::HeldBytes(batch.get());
    const size_t bound = ovapi::utils::DecodedBytesBound(encoded);
#if !defined(__SANITIZE_ADDRESS__)
    // The allocator's own blocks, within a few percent (the sanitizer's allocator counts no headers).
    EXPECT_NEAR(static_cast<double>(held), static_cast<double>(measured), 0.05 * measured + 4096)
        << "encoded " << encoded.size();
#endif
    EXPECT_GE(static_cast<double>(held), 0.95 * measured);
    EXPECT_GE(bound, held);
    EXPECT_LE(bound, 2 * held + 4096);
  }
}

// The bound is read without decoding: fields the decoder skips and encodings cut short give no
// more than the decoder would hold.
TEST(HeldMemory, TheBoundReadsWhatTheDecoderReads) {
  ovproto::RegisterAll();
  RowBatchData b = OneColumn<Column_Int64Data, Int64Column>(std::vector<int64_t>(1000, 3));
  ovrt::Bytes encoded = b.Marshal().first;
  const size_t whole = ovapi::utils::DecodedBytesBound(encoded);
  // An undeclared group and varint before the batch's fields change nothing.
  ovrt::Bytes skipped = {0x33, 0x08, 0x01, 0x34, 0x78, 0x05};
  skipped.insert(skipped.end(), encoded.begin(), encoded.end());
  ASSERT_EQ(ovapi::utils::UnmarshalRowBatch(skipped).second, nullptr);
  EXPECT_EQ(ovapi::utils::DecodedBytesBound(skipped), whole);
  // The table's ID given twice, long and then short: its buffer stays as the first made it.
  const ovrt::Bytes twice = {0x2a, 0x12, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                             'a', 'a', 'a', 'a', 'a', 'a', 0x2a, 0x01, 'b'};
  auto [batch, err] = ovapi::utils::UnmarshalRowBatch(twice);
  ASSERT_EQ(err, nullptr);
  EXPECT_GE(ovapi::utils::DecodedBytesBound(twice), ovapi::utils::HeldBytes(batch.get()));
  // Cut short: no more than the whole.
  for (size_t n = 0; n < encoded.size(); n += 97) {
    EXPECT_LE(ovapi::utils::DecodedBytesBound(std::span<const uint8_t>(encoded.data(), n)), whole);
  }
  EXPECT_EQ(ovapi::utils::HeldBytes(static_cast<const RowBatchData*>(nullptr)), 0u);
  EXPECT_EQ(ovapi::utils::HeldBytes(static_cast<const ExecuteScriptResponse*>(nullptr)), 0u);
}

}  // namespace
