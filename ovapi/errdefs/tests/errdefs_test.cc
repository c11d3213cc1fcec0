/*
 * Checks each predefined error's text, which ones have ErrInternal as their cause, and that each
 * is a distinct value made once and handed out on every call. It also checks how a compiler error
 * with details formats its line and column, that UnWrap returns ErrCompilation even though Is does
 * not match it, and how the compiler multi-error and the plain error group build their texts and
 * decide what they test as.
 */
#include "ovapi/errdefs/errdefs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ovapi::errdefs {
namespace {

TEST(Predefined, TextsAndCauses) {
  struct Case {
    const ovrt::Error& err;
    const char* text;
    bool internal;  // caused by ErrInternal
  };
  const Case cases[] = {
      {ErrStreamClosed(), "stream has already been closed", false},
      {ErrClusterNotFound(), "cluster not found", false},
      {ErrUnimplemented(), "unimplemented", false},
      {ErrInvalidArguments(), "invalid/missing arguments", false},
      {ErrMissingDecryptionKey(), "missing decryption key but got encrypted data", false},
      {ErrInternal(), "internal error", true},
      {ErrMissingTableMetadata(), "missing table metadata : internal error", true},
      {ErrDuplicateTableMetadata(), "duplicate table metadata : internal error", true},
      {ErrTypeMismatch(), "types don't match between metadata and row batch data : internal error", true},
      {ErrUnimplementedType(), "unimplemented type : internal error", true},
      {ErrDataAfterEOS(), "got data after eos : internal error", true},
      {ErrCompilation(), "compilation error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ovrt::Text(c.err), c.text);
    // Texts ending in " : internal error" are the errors whose cause is ErrInternal.
    EXPECT_EQ(ovrt::Is(c.err, ErrInternal()), c.internal);
    for (const Case& other : cases) {
      // Comparing reference addresses skips the case itself; every other pair must hold different
      // objects.
      if (&other.err != &c.err) {
        EXPECT_NE(c.err.get(), other.err.get()) << "shares identity with " << other.text;
      }
    }
  }
  // Made once: every call gives the same value.
  EXPECT_EQ(ErrTypeMismatch().get(), ErrTypeMismatch().get());
  // Same text, different identity.
  ovrt::Error again = createInternalError("unimplemented type");
  EXPECT_EQ(ovrt::Text(again), ovrt::Text(ErrUnimplementedType()));
  EXPECT_FALSE(ovrt::Is(again, ErrUnimplementedType()));
  EXPECT_TRUE(ovrt::Is(again, ErrInternal()));
}

TEST(CompilerErrors, TextsAndWhatTheyTestAs) {
  auto ce = newCompilerErrorWithDetails(3, 14, "name 'x' is not defined");
  EXPECT_EQ(ce->Message(), "3:14 name 'x' is not defined");
  EXPECT_EQ(ce->Line(), 3);
  EXPECT_EQ(ce->Column(), 14);
  EXPECT_EQ(ce->CompilerMessage(), "name 'x' is not defined");
  EXPECT_EQ(ce->UnWrap().get(), ErrCompilation().get());
  EXPECT_FALSE(ovrt::Is(ce, ErrCompilation())) << "UnWrap is not the cause link";

  // Unsigned inputs come out as signed 64-bit values: the all-ones line reads -1 and 2^63 reads as
  // the smallest int64, in the getters and in the text.
  auto huge = newCompilerErrorWithDetails(std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, "m");
  EXPECT_EQ(huge->Line(), -1);
  EXPECT_EQ(huge->Message(), "-1:-9223372036854775808 m");

  // The multi-error puts each member's text on its own line after the heading, tests as
  // ErrCompilation, and does not let Is reach its members; with no members only the heading is
  // left.
  ovrt::Error multi = newCompilerMultiError({ce, ErrInternal()});
  EXPECT_EQ(ovrt::Text(multi), "Compilation failed: \n3:14 name 'x' is not defined\ninternal error");
  EXPECT_TRUE(ovrt::Is(multi, ErrCompilation()));
  EXPECT_FALSE(ovrt::Is(multi, ErrInternal()));
  auto asMulti = ovrt::As<CompilerMultiError>(multi);
  ASSERT_NE(asMulti, nullptr);
  ASSERT_EQ(asMulti->Errors().size(), 2u);
  EXPECT_EQ(asMulti->Errors()[0].get(), ce.get());
  EXPECT_EQ(ovrt::Text(newCompilerMultiError({})), "Compilation failed: ");
}

// The group joins member texts with commas after its heading, yet Is does not reach a member, and
// an empty group keeps just the heading.
TEST(ErrorGroup, TextHasNoCauseAndAppendChangesNothing) {
  auto g = newErrorGroup({ErrInternal(), ErrInternal()});
  EXPECT_EQ(g->Message(), "Multiple Errors: internal error, internal error");
  EXPECT_FALSE(ovrt::Is(g, ErrInternal()));
  // Append leaves both the members and the text unchanged.
  g->Append(ErrStreamClosed());
  EXPECT_EQ(g->Errors().size(), 2u);
  EXPECT_EQ(g->Message(), "Multiple Errors: internal error, internal error");
  EXPECT_EQ(newErrorGroup({})->Message(), "Multiple Errors: ");
}

}  // namespace
}  // namespace ovapi::errdefs
