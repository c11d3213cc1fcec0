/*
 * Checks the frame and field basics that the time series code builds on: RowLen's check that all
 * fields have one length and its error text, Field's type-checked Append, the cells that OfType,
 * Set and Extend give, and the names and nullable forms of field types. Both table tests run each
 * case under SCOPED_TRACE, so a failure names its case.
 */
#include "host/data/frame.h"

#include <gtest/gtest.h>

namespace host::data {
namespace {

using Strings = StringColumn;
using Ints = std::vector<int64_t>;
using NInts = NullableColumn<int64_t>;

TEST(FrameRowLen, Cases) {
  struct Case {
    const char* name;
    Frame frame;
    int64_t rows;
    const char* error;  // null: no error
  };
  // RowLen compares each field with field 0 and reports the first that differs, with both lengths.
  // In "third field shorter", field 2 is named. In "first field empty", a field 0 of length 0 is
  // still compared, so the frame is not taken as empty.
  const Case cases[] = {
      {"no fields", Frame("f"), 0, nullptr},
      {"equal lengths", Frame("f", {Field("a", std::nullopt, Ints{1, 2}), Field("b", std::nullopt, Strings{"x", "y"})}),
       2, nullptr},
      {"all empty", Frame("f", {Field("a", std::nullopt, Ints{}), Field("b", std::nullopt, NInts{})}), 0, nullptr},
      {"third field shorter",
       Frame("f", {Field("a", std::nullopt, Ints{1, 2, 3}), Field("b", std::nullopt, Ints{1, 2, 3}),
                   Field("c", std::nullopt, Strings{"x"})}),
       0, "frame has different field lengths, field 0 is len 3 but field 2 is len 1"},
      {"first field empty", Frame("f", {Field("a", std::nullopt, Ints{}), Field("b", std::nullopt, NInts{std::nullopt})}),
       0, "frame has different field lengths, field 0 is len 0 but field 1 is len 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rows, err] = c.frame.RowLen();
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), c.error);
    } else {
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(rows, c.rows);
    }
  }
}

TEST(FrameField, AppendFollowsTheFieldKind) {
  struct Case {
    const char* name;
    FieldType type;
    Value value;
    bool ok;
  };
  // Plain kinds refuse Null, and nullable kinds take Null or a plain value of their element kind.
  // No kind converts: int64 refuses a float, and time refuses an int64.
  const Case cases[] = {
      {"int into int64", FieldType::Int64, int64_t{7}, true},
      {"int into *int64", FieldType::NullableInt64, int64_t{7}, true},
      {"null into *int64", FieldType::NullableInt64, Null, true},
      {"null into int64", FieldType::Int64, Null, false},
      {"float into int64", FieldType::Int64, 1.5, false},
      {"string into *string", FieldType::NullableString, std::string("x"), true},
      {"bool into string", FieldType::String, true, false},
      {"time into time", FieldType::Time, TimeFromUnixNano(5), true},
      {"time into *time", FieldType::NullableTime, TimeFromUnixNano(5), true},
      {"int into time", FieldType::Time, int64_t{5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f = Field::OfType("x", c.type);
    ovrt::Error err = f.Append(c.value);
    if (c.ok) {
      ASSERT_FALSE(err) << err->Message();
      ASSERT_EQ(f.Len(), 1u);
      EXPECT_EQ(f.At(0), c.value);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(f.Len(), 0u) << "a refused value must leave the field unchanged";
    }
  }
  Field f = Field::OfType("cpu", FieldType::Int64);
  // The refusal names the field and gives both kinds by their type names, here float64 for the
  // value and int64 for the field.
  EXPECT_EQ(ovrt::Text(f.Append(1.5)), "can not append a value of type float64 to field \"cpu\" of type int64");
  // Literals land in the kind a reader expects: an int literal is an int64, a C string a string.
  EXPECT_FALSE(f.Append(5));
  Field s = Field::OfType("name", FieldType::String);
  EXPECT_FALSE(s.Append("pod-1"));
  EXPECT_EQ(s.At(0), Value(std::string("pod-1")));
}

TEST(FrameField, OfTypeSetExtendAndNulls) {
  // With a length, OfType makes that many cells, all null for a nullable type. Extend adds cells
  // the same way, so index 2 is null too, while a plain bool gets false and a plain time the Unix
  // epoch.
  Field f = Field::OfType("v", FieldType::NullableFloat64, 2);
  EXPECT_TRUE(f.Nullable());
  EXPECT_TRUE(f.IsNull(0) && f.IsNull(1));
  ASSERT_FALSE(f.Set(1, 2.5));
  EXPECT_EQ(f.At(1), Value(2.5));
  f.Extend(1);
  EXPECT_EQ(f.Len(), 3u);
  EXPECT_TRUE(f.IsNull(2));
  // Set never grows the field: index 3 equals the length 3 and is refused.
  EXPECT_EQ(ovrt::Text(f.Set(3, 1.0)), "index 3 out of range for field \"v\" of length 3");

  Field plain = Field::OfType("b", FieldType::Bool, 1);
  plain.Extend(1);
  EXPECT_EQ(plain.At(1), Value(false));
  EXPECT_FALSE(plain.IsNull(1));
  EXPECT_EQ(Field::OfType("t", FieldType::Time, 1).At(0), Value(TimeFromUnixNano(0)));
}

TEST(FrameFieldType, NamesAndForms) {
  EXPECT_EQ(FieldTypeString(FieldType::Time), "time.Time");
  EXPECT_EQ(FieldTypeString(FieldType::NullableString), "*string");
  EXPECT_EQ(NullableType(FieldType::Float64), FieldType::NullableFloat64);
  EXPECT_EQ(NullableType(FieldType::NullableBool), FieldType::NullableBool);
  EXPECT_EQ(NonNullableType(FieldType::NullableTime), FieldType::Time);
  // LabelsString orders the pairs by key, whatever order they were given in. NullableType leaves a
  // type that is already nullable as it is.
  EXPECT_EQ(LabelsString(Labels{{"b", "2"}, {"a", "1"}}), "a=1, b=2");
}

}  // namespace
}  // namespace host::data
