// The library's predefined errors have addresses fixed and values made before any initialiser
// runs, and last until the process ends: a static table of another file, initialised first, holds
// the right ones, a decode made then refuses what it refuses in main with the same errors, and the
// errors are intact after static destruction.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ovapi/proto/tests/early/early_error_table.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/vispb/vis.ov.h"
#include "runtime/wire.h"

namespace {

TEST(EarlyErrorTable, HoldsEachErrorAsTakenBeforeTheLibraryWasInitialised) {
  ASSERT_FALSE(early::Table().empty());
  for (const early::Entry& e : early::Table()) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.error, nullptr) << "the table was initialised before the error's address was known";
    ASSERT_TRUE(*e.error) << "no error behind the address";
    EXPECT_EQ((*e.error)->Message(), e.text);
    EXPECT_TRUE(ovrt::Is(ovrt::Wrapf(*e.error, "wrapped"), *e.error));
  }
  // Each package has errors of its own, told apart by identity.
  EXPECT_NE(&tamrikpb::ErrIntegerOverflow, &vispb::ErrIntegerOverflow);
  EXPECT_FALSE(ovrt::Is(tamrikpb::ErrIntegerOverflow, vispb::ErrIntegerOverflow));
}

TEST(EarlyErrorTable, ADecodeErrorIsFoundInTheTable) {
  tamrikpb::RowBatchData m;
  const uint8_t truncated[] = {0x0a, 0x05, 0x01};  // a length-delimited field cut short
  const ovrt::Error err = m.Unmarshal(truncated);
  ASSERT_TRUE(err);
  const early::Entry* found = nullptr;
  for (const early::Entry& e : early::Table()) {
    if (ovrt::Is(err, *e.error)) found = &e;
  }
  ASSERT_NE(found, nullptr) << ovrt::Text(err);
  EXPECT_STREQ(found->name, "ovrt::ErrUnexpectedEnd");
}

TEST(EarlyErrorTable, EachErrorWasThereBeforeTheLibraryWasInitialised) {
  const std::span<const early::Entry> table = early::Table();
  ASSERT_EQ(early::Early().texts.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(early::Early().texts[i], table[i].text) << table[i].name;
  }
}

TEST(EarlyErrorTable, AnEarlyDecodeRefusesWhatADecodeInMainRefuses) {
  const ovrt::Error truncated = early::DecodeRowBatch(early::kTruncated);
  const ovrt::Error overlong = early::DecodeRowBatch(early::kOverlong);
  EXPECT_TRUE(ovrt::Is(truncated, ovrt::ErrUnexpectedEnd)) << ovrt::Text(truncated);
  EXPECT_TRUE(ovrt::Is(overlong, tamrikpb::ErrIntegerOverflow)) << ovrt::Text(overlong);
  const early::EarlyView& seen = early::Early();
  EXPECT_TRUE(ovrt::Is(seen.truncated, ovrt::ErrUnexpectedEnd)) << ovrt::Text(seen.truncated);
  EXPECT_TRUE(ovrt::Is(seen.overlong, tamrikpb::ErrIntegerOverflow)) << ovrt::Text(seen.overlong);
  EXPECT_EQ(ovrt::Text(seen.truncated), ovrt::Text(truncated));
  EXPECT_EQ(ovrt::Text(seen.overlong), ovrt::Text(overlong));
}

using EarlyErrorTableDeathTest = ::testing::Test;

TEST_F(EarlyErrorTableDeathTest, EveryErrorLastsPastStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        early::CheckAtTheEnd();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
