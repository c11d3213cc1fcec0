#include "runtime/error.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ovrt
