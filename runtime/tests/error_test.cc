/*
 * Exercises the error handle. Errors compare by identity rather than text, and wrapping keeps a
 * chain of causes that Is and As search. Predefined errors are constant data that can be used like
 * any other error, and Result pairs a value with an error in the usual pair forms.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <tuple>

#include "runtime/registry.h"
#include "runtime/room.h"
#include "runtime/wire.h"
#include "runtime/wkt.h"

namespace ovrt {
namespace {

// A test error type that carries a cause and builds its message from its code, so that As has a
// typed link to find below a wrapper.
class CodedError : public ErrorValue {
 public:
  CodedError(int code, Error cause) : ErrorValue("coded", std::move(cause)), code(code) {}
  std::string Message() const override { return Sprintf("code %d", code); }
  int code;
};

// A predefined error built from a constexpr value, made the same way ErrNoRoom is made in room.cc.
constexpr ConstantErrorValue kPredefinedValue("predefined");
constexpr Error kPredefined(kPredefinedValue);

// Predefined errors are constant data: a constant table of their addresses compiles.
constinit const Error* kPredefinedTable[] = {
    &kPredefined,      &ErrUnexpectedEnd,          &ErrShortBuffer,
    &ErrNoRoom,        &ErrMergeMismatch,          &types::ErrNegativeLength,
    &types::ErrIntegerOverflow, &types::ErrUnexpectedEndOfGroup,
};

TEST(Error, PredefinedIsConstantDataUsedAsAnyError) {
  for (const Error* e : kPredefinedTable) {
    ASSERT_TRUE(*e);
    EXPECT_FALSE((*e)->Message().empty());
  }
  Error copy = kPredefined;
  EXPECT_EQ(copy, kPredefined);
  EXPECT_EQ(copy->Message(), "predefined");
  // Same text, different value: a fresh error from New never equals the predefined one.
  EXPECT_NE(kPredefined, New("predefined"));
  EXPECT_EQ(testing::PrintToString(kPredefined), "predefined");
  const Error wrapped = Wrapf(kPredefined, "outer: %s", kPredefined->Message().c_str());
  EXPECT_TRUE(Is(wrapped, kPredefined));
  EXPECT_FALSE(Is(wrapped, ErrUnexpectedEnd));
  // As walks from the wrapper down to its cause and returns that very constant value, as the get()
  // comparison confirms.
  auto found = As<ConstantErrorValue>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), kPredefined.get());
  EXPECT_EQ(As<CodedError>(kPredefined), nullptr);
  Error moved = std::move(copy);
  EXPECT_EQ(copy, nullptr);  // NOLINT: a moved-from error is null
  EXPECT_EQ(moved, kPredefined);
  Result<int> r{1, kPredefined};
  EXPECT_EQ(r.second, kPredefined);
  r.second = wrapped;
  EXPECT_EQ(r.second, wrapped);
  r.second = kPredefined;
  EXPECT_EQ(r.second, kPredefined);
}

TEST(Error, AnErrorTakesTheCauseItsValueAloneKeeps) {
  Error inner = New("inner");
  Error outer = Wrapf(inner, "outer");
  inner = nullptr;
  // Assigning outer its own cause must keep that cause alive, because the last reference to inner
  // sits in outer's value, which the assignment releases.
  outer = outer->Unwrap();
  EXPECT_EQ(Text(outer), "inner");
  Error other = Wrapf(New("deep"), "shallow");
  other = Error(other->Unwrap());
  EXPECT_EQ(Text(other), "deep");
  const Error& same = other;
  // Assigning an error to itself through a reference leaves it intact.
  other = same;
  EXPECT_EQ(Text(other), "deep");
}

TEST(Error, IdentityNotText) {
  Error a = New("same text");
  Error b = New("same text");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  // Two null errors count as the same error, and a null error never matches a real one.
  EXPECT_TRUE(Is(nullptr, nullptr));
  EXPECT_FALSE(Is(nullptr, a));
  EXPECT_FALSE(Is(a, nullptr));
}

TEST(Error, WrapKeepsCauseAndFormats) {
  Error internal = New("internal error");
  Error inner = Errorf("bad batch %d", 7);
  // The messages are only formatted into the text; the chain follows Wrapf's first argument alone,
  // so internal, named only in the text, is not found by Is.
  Error wrapped = Wrapf(inner, "%s : %s", internal->Message().c_str(), inner->Message().c_str());
  Error outer = Wrapf(wrapped, "got error : %s, while streaming", wrapped->Message().c_str());
  EXPECT_EQ(outer->Message(), "got error : internal error : bad batch 7, while streaming");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, wrapped));
  EXPECT_FALSE(Is(outer, internal));
}

TEST(Error, AsFindsTypedCause) {
  Error base = New("root");
  Error coded = std::make_shared<const CodedError>(42, base);
  Error top = Wrapf(coded, "top: %s", coded->Message().c_str());
  auto found = As<CodedError>(top);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(top->Message(), "top: code 42");
  EXPECT_EQ(As<CodedError>(base), nullptr);
  EXPECT_EQ(Text(nullptr), "<nil>");
}

TEST(Error, HandleComparesByIdentityAndPrintsItsText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == nullptr && nullptr == none);
  auto typed = std::make_shared<const CodedError>(7, nullptr);
  Error err = typed;  // a derived value converts and keeps its identity
  EXPECT_TRUE(err);
  EXPECT_EQ(err.get(), typed.get());
  EXPECT_EQ(err, Error(typed));
  EXPECT_NE(err, New("code 7"));
  EXPECT_NE(err, nullptr);
  EXPECT_EQ((*err).Message(), "code 7");
  EXPECT_EQ(testing::PrintToString(err), "code 7");
  EXPECT_EQ(testing::PrintToString(none), "<nil>");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return {0, Errorf("%d is odd", n)};
  return {n / 2, nullptr};
}

TEST(Error, ResultKeepsThePairForms) {
  auto [half, err] = Half(8);
  EXPECT_EQ(half, 4);
  EXPECT_EQ(err, nullptr);
  int value = -1;
  Error tied;
  // Assigning a Result through std::tie fills both parts: here the value is 0, from Half's odd
  // branch, and the error is its message.
  std::tie(value, tied) = Half(3);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(Text(tied), "3 is odd");
  Result<int> fromPair = std::pair<int, Error>{5, tied};
  EXPECT_EQ(fromPair.first, 5);
  EXPECT_EQ(fromPair.second, tied);
}

}  // namespace
}  // namespace ovrt
