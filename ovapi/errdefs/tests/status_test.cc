/*
 * Runs ParseStatus over a table of statuses built from a code, a message and an optional details
 * list, checking the text of the result and which predefined errors it does and does not test as.
 * A second test checks that compiler errors keep their line, column, message and position among
 * other details, and that a compiler_error member without its message reads as zero values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "ovapi/errdefs/errdefs.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"

namespace ovapi::errdefs {
namespace {

// Builds one details entry whose oneof holds a compiler_error with the given fields.
std::shared_ptr<tamrikpb::ErrorDetails> Compiler(uint64_t line, uint64_t column, std::string msg) {
  auto ce = std::make_shared<tamrikpb::CompilerError>();
  ce->Line = line;
  ce->Column = column;
  ce->Message = std::move(msg);
  auto d = std::make_shared<tamrikpb::ErrorDetails>();
  d->Error = std::make_shared<tamrikpb::ErrorDetails_CompilerError>(ce);
  return d;
}
// An entry with no oneof member set, which ParseStatus turns into ErrInternal.
std::shared_ptr<tamrikpb::ErrorDetails> NoMember() { return std::make_shared<tamrikpb::ErrorDetails>(); }

// Leaving details as nullopt gives a status with no details list at all, which differs from a
// present empty list.
tamrikpb::Status MakeStatus(int32_t code, std::string message,
                            std::optional<std::vector<std::shared_ptr<tamrikpb::ErrorDetails>>> details = {}) {
  tamrikpb::Status s;
  s.Code = code;
  s.Message = std::move(message);
  s.ErrorDetails = std::move(details);
  return s;
}

TEST(ParseStatus, Cases) {
  struct Case {
    const char* name;
    tamrikpb::Status status;
    std::string text;      // "<nil>" for no error
    ovrt::Error is;        // the error tests as this value (null: nothing to check)
    ovrt::Error isNot;     // ... and not as this one
    bool identical;        // the result is `is` itself
  };
  // Code 0 wins over any details. An empty details list falls back to the code, so code 3 still
  // wraps the message, and a %s in it stays literal because the message is appended, not
  // formatted. With a non-empty list any nonzero code gives the details' errors and the message is
  // ignored.
  const Case cases[] = {
      {"code 0 with a compiler error", MakeStatus(0, "x", {{Compiler(1, 2, "m")}}), "<nil>", nullptr, nullptr, false},
      {"code 3, empty message", MakeStatus(3, ""), "invalid/missing arguments: ", ErrInvalidArguments(), ErrInternal(),
       false},
      {"code 3 with a message", MakeStatus(3, "no cluster %s"), "invalid/missing arguments: no cluster %s",
       ErrInvalidArguments(), nullptr, false},
      {"code 13 without details", MakeStatus(13, "dropped"), "internal error", ErrInternal(), nullptr, true},
      {"code 3 with an empty list of details", MakeStatus(3, "m", std::vector<std::shared_ptr<tamrikpb::ErrorDetails>>{}),
       "invalid/missing arguments: m", ErrInvalidArguments(), nullptr, false},
      {"two entries without a member", MakeStatus(3, "ignored", {{NoMember(), NoMember()}}),
       "Multiple Errors: internal error, internal error", nullptr, ErrInternal(), false},
      {"a compiler error and an entry without a member",
       MakeStatus(13, "ignored", {{Compiler(3, 14, "undefined name"), NoMember()}}),
       "Compilation failed: \n3:14 undefined name\ninternal error", ErrCompilation(), ErrInternal(), false},
      {"a line of the largest unsigned value",
       MakeStatus(1, "", {{Compiler(std::numeric_limits<uint64_t>::max(), 0, "m")}}), "Compilation failed: \n-1:0 m",
       ErrCompilation(), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovrt::Error err = ParseStatus(&c.status);
    EXPECT_EQ(ovrt::Text(err), c.text);
    if (c.is) {
      EXPECT_TRUE(ovrt::Is(err, c.is));
    }
    if (c.isNot) {
      EXPECT_FALSE(ovrt::Is(err, c.isNot));
    }
    if (c.identical) {
      // Only the ErrInternal case sets identical: it expects the shared value itself, not a
      // wrapper around it.
      EXPECT_EQ(err.get(), c.is.get());
    }
  }
  EXPECT_EQ(ParseStatus(nullptr), nullptr);
}

TEST(ParseStatus, CompilerErrorsKeepTheirFieldsAndOrder) {
  // The leading entry without a member still takes index 0 as ErrInternal, so the second compiler
  // error sits at index 2.
  tamrikpb::Status s = MakeStatus(3, "", {{NoMember(), Compiler(7, 1, "a"), Compiler(2, 9, "b")}});
  auto multi = ovrt::As<CompilerMultiError>(ParseStatus(&s));
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->Errors().size(), 3u);
  EXPECT_EQ(multi->Errors()[0].get(), ErrInternal().get());
  auto second = ovrt::As<compilerErrorWithDetails>(multi->Errors()[2]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Line(), 2);
  EXPECT_EQ(second->Column(), 9);
  EXPECT_EQ(second->CompilerMessage(), "b");

  // A compiler_error member whose message is missing reads as zero values.
  auto d = std::make_shared<tamrikpb::ErrorDetails>();
  d->Error = std::make_shared<tamrikpb::ErrorDetails_CompilerError>();
  tamrikpb::Status empty = MakeStatus(2, "", {{d}});
  EXPECT_EQ(ovrt::Text(ParseStatus(&empty)), "Compilation failed: \n0:0 ");
}

}  // namespace
}  // namespace ovapi::errdefs
