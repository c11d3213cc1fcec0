#include "host/data/columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "host/data/frame.h"

namespace host::data {
namespace {

// The buffers must always describe exactly the elements: offsets that start at 0 and end at the
// data's length, a null count that matches the bitmap, validity bits past the end left clear, and
// null slots holding the zero value.
template <class T>
void ExpectBuffersMatch(const NullableColumn<T>& c, const std::vector<std::optional<typename NullableColumn<T>::Element>>& want) {
  ASSERT_EQ(c.size(), want.size());
  ASSERT_EQ(c.validity().size(), (want.size() + 7) / 8);
  size_t nulls = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c[i], want[i]) << "element " << i;
    EXPECT_EQ(c.values()[i], want[i].value_or(typename NullableColumn<T>::Element{})) << "value slot " << i;
    nulls += want[i] ? 0 : 1;
  }
  EXPECT_EQ(c.NullCount(), nulls);
  if (want.size() % 8 != 0) {
    EXPECT_EQ(c.validity().back() >> (want.size() % 8), 0) << "bits past the end";
  }
  if constexpr (std::is_same_v<T, std::string>) {
    EXPECT_EQ(c.values().offsets().front(), 0);
    EXPECT_EQ(c.values().offsets().back(), static_cast<int64_t>(c.values().data().size()));
  }
}

// Random appends, overwrites, growth and truncation, checked against a plain list of optionals
// after every step.
template <class T>
void RunAgainstModel(const std::vector<typename NullableColumn<T>::Element>& samples) {
  using Element = typename NullableColumn<T>::Element;
  std::mt19937 rng(7);
  NullableColumn<T> c;
  std::vector<std::optional<Element>> model;
  auto pick = [&]() -> std::optional<Element> {
    const size_t k = rng() % (samples.size() + 1);
    if (k == samples.size()) return std::nullopt;
    return samples[k];
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    switch (rng() % 6) {
      case 0: case 1: case 2: {
        const auto e = pick();
        c.push_back(e);
        model.push_back(e);
        break;
      }
      case 3:
        if (!model.empty()) {
          const size_t i = rng() % model.size();
          const auto e = pick();
          c.Set(i, e);
          model[i] = e;
        }
        break;
      case 4: {
        const size_t n = model.size() + rng() % 11;
        c.resize(n);
        model.resize(n);
        break;
      }
      default: {
        const size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
        c.resize(n);
        model.resize(n);
        break;
      }
    }
    ExpectBuffersMatch(c, model);
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(c, NullableColumn<T>(c)) << "a copy is equal";
}

TEST(NullableColumn, StringsFollowAListOfOptionals) { RunAgainstModel<std::string>({"", "a", "longer text", "ü📈"}); }

TEST(NullableColumn, NumbersFollowAListOfOptionals) { RunAgainstModel<int64_t>({0, -1, int64_t{1} << 62}); }

TEST(NullableColumn, EqualityIgnoresHowTheListWasBuilt) {
  NullableColumn<double> built(3);
  built.Set(1, 2.5);
  built.Set(0, 1.0);
  built.Set(0, std::nullopt);
  EXPECT_EQ(built, (NullableColumn<double>{std::nullopt, 2.5, std::nullopt}));
  EXPECT_NE(built, (NullableColumn<double>{0.0, 2.5, std::nullopt})) << "a null is not a zero";
}

TEST(StringColumn, SetMovesTheStringsAfterIt) {
  StringColumn c{"ab", "", "cde", "f"};
  c.Set(1, "xyz");
  c.Set(2, "");
  c.Set(0, "q");
  EXPECT_EQ(c, (StringColumn{"q", "xyz", "", "f"}));
  EXPECT_EQ(c.data(), "qxyzf");
  EXPECT_EQ(c.offsets(), (std::vector<int64_t>{0, 1, 4, 4, 5}));
  c.resize(2);
  EXPECT_EQ(c.data(), "qxyz");
  c.resize(3);
  EXPECT_EQ(c, (StringColumn{"q", "xyz", ""}));
}

// An interned column under random appends, overwrites, reordering, growth and truncation reads as
// a plain column given the same steps, with enough distinct strings (a few hundred, and an element itself
// appended again) that its codes outgrow a byte; each string's code is the order of its first
// appearance, and equality does not depend on the layout.
TEST(StringColumn, InternedReadsAsPlain) {
  std::mt19937 rng(11);
  StringColumn interned = StringColumn::Interned(), plain;
  std::vector<std::string> order;  // distinct strings, in order of first appearance
  auto pick = [&]() -> std::string {
    if (!plain.empty() && rng() % 8 == 0) return std::string(plain[rng() % plain.size()]);
    std::string s;
    if (rng() % 5 != 0) s.append("s").append(std::to_string(rng() % 400));
    return s;
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const unsigned op = rng() % 20;
    if (op < 16) {
      const std::string s = pick();
      interned.push_back(s);
      plain.push_back(s);
    } else if (op < 18 && !plain.empty()) {
      const size_t i = rng() % plain.size();
      const std::string s = pick();
      interned.Set(i, s);
      plain.Set(i, s);
    } else if (op == 18 && step % 2 == 0) {  // put in another order, a few elements left out or repeated
      std::vector<size_t> from(plain.size());
      for (size_t i = 0; i < from.size(); ++i) from[i] = i;
      std::shuffle(from.begin(), from.end(), rng);
      if (!from.empty() && rng() % 2 == 0) from.back() = from.front();
      if (!from.empty() && rng() % 2 == 0) from.pop_back();
      interned.Gather(from);
      plain.Gather(from);
    } else {
      const size_t n = op == 18 ? plain.size() + rng() % 5 : plain.size() - plain.size() / 16;
      interned.resize(n);
      plain.resize(n);
    }
    ASSERT_EQ(interned.size(), plain.size());
    ASSERT_TRUE(std::equal(interned.begin(), interned.end(), plain.begin()));
  }
  EXPECT_TRUE(interned.IsInterned());
  EXPECT_GT(interned.offsets().size() - 1, 256u) << "codes past a byte";
  EXPECT_EQ(interned.TextBytes(), plain.TextBytes());
  EXPECT_EQ(interned, plain);
  EXPECT_EQ(plain, interned);
  EXPECT_EQ(StringColumn(interned), interned) << "a copy is equal";
  for (size_t i = 0; i < interned.size(); ++i) {
    ASSERT_EQ(interned.offsets()[interned.Code(i) + 1] - interned.offsets()[interned.Code(i)],
              static_cast<int64_t>(interned[i].size()));
  }
  StringColumn other = interned;
  other.Set(0, std::string(plain[0]) + "!");
  EXPECT_NE(other, plain);
}

TEST(StringColumn, InternedCodesInOrderOfFirstAppearance) {
  StringColumn c = StringColumn::Interned();
  for (const char* s : {"b", "a", "b", "", "a"}) c.push_back(s);
  std::vector<uint32_t> codes;
  for (size_t i = 0; i < c.size(); ++i) codes.push_back(c.Code(i));
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(c.data(), "ba") << "each string held once";
  EXPECT_EQ(c.TextBytes(), 4);
}

// Codes held in one byte, then two, then four, as the largest grows; setting and growing widen
// too, and every code keeps its value, also when the codes are reordered.
TEST(SmallCodes, WidenAsTheLargestGrows) {
  SmallCodes codes;
  codes.reserve(10);
  std::vector<uint32_t> want;
  auto add = [&](uint32_t c) {
    codes.push_back(c);
    want.push_back(c);
  };
  auto check = [&](size_t bytes) {
    ASSERT_EQ(codes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(codes[i], want[i]) << i;
    codes.Visit([&](const auto& list) { EXPECT_EQ(sizeof(list[0]), bytes); });
  };
  for (uint32_t c : {0u, 255u, 7u}) add(c);
  check(1);
  add(256);
  check(2);
  codes.Set(1, 65536);
  want[1] = 65536;
  check(4);
  codes.resize(7, 0xffffffff);
  want.resize(7, 0xffffffff);
  check(4);
  codes.Gather({6, 1, 0, 1, 2, 3, 4});
  want = {want[6], want[1], want[0], want[1], want[2], want[3], want[4]};
  check(4);
  codes.resize(2);
  want.resize(2);
  check(4);

  SmallCodes grown;
  grown.resize(3, 300);
  EXPECT_EQ(grown[2], 300u) << "growing with a wide code widens first";
}

// Overwriting a cell in the middle of a string field through the field's own API reaches the host
// as the new text, with the cells after it unchanged.
TEST(FieldSet, StringCellsInTheMiddle) {
  for (FieldType type : {FieldType::String, FieldType::NullableString}) {
    SCOPED_TRACE(FieldTypeString(type));
    Field f = Field::OfType("s", type);
    for (const char* s : {"one", "two", "three"}) ASSERT_FALSE(f.Append(std::string(s)));
    ASSERT_FALSE(f.Set(1, std::string("a much longer two")));
    EXPECT_EQ(f.At(0), Value(std::string("one")));
    EXPECT_EQ(f.At(1), Value(std::string("a much longer two")));
    EXPECT_EQ(f.At(2), Value(std::string("three")));
    EXPECT_EQ(f.Set(1, Null) == nullptr, type == FieldType::NullableString);
    EXPECT_EQ(f.IsNull(1), type == FieldType::NullableString);
    EXPECT_EQ(f.At(2), Value(std::string("three")));
  }
}

}  // namespace
}  // namespace host::data
