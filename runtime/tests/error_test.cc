#include "runtime/error.h"

#include <gtest/gtest.h>

#include <tuple>

namespace ovrt {
namespace {

class CodedError : public ErrorValue {
 public:
  CodedError(int code, Error cause) : ErrorValue("coded", std::move(cause)), code(code) {}
  std::string Message() const override { return Sprintf("code %d", code); }
  int code;
};

TEST(Error, IdentityNotText) {
  Error a = New("same text");
  Error b = New("same text");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(nullptr, nullptr));
  EXPECT_FALSE(Is(nullptr, a));
  EXPECT_FALSE(Is(a, nullptr));
}

TEST(Error, WrapKeepsCauseAndFormats) {
  Error internal = New("internal error");
  Error inner = Errorf("bad batch %d", 7);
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
  std::tie(value, tied) = Half(3);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(Text(tied), "3 is odd");
  Result<int> fromPair = std::pair<int, Error>{5, tied};
  EXPECT_EQ(fromPair.first, 5);
  EXPECT_EQ(fromPair.second, tied);
}

}  // namespace
}  // namespace ovrt
