// The oneof member wrappers of every package as encoders of their own (Size, MarshalTo,
// MarshalToSizedBuffer write the member as one whole field, key included), and the run time's
// entry XXX_Marshal with the deterministic flag set and clear.
#include <gtest/gtest.h>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tamrikconfigpb/tamrik_types.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/vispb/vis.ov.h"

namespace {

using schema_cases::Cat;
using schema_cases::Hex;
using schema_cases::Rep;
using schema_cases::ToHex;

// Registers schema_cases::RegisterAllEnv with gtest before any test runs; the pointer is kept only
// so that the registration happens during static initialization.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new schema_cases::RegisterAllEnv);

// Builds a default T in a shared_ptr and lets `fill` set its fields in place, so that each fixture
// below reads as one expression.
template <class T, class F>
std::shared_ptr<T> Make(F fill) {
  auto m = std::make_shared<T>();
  fill(*m);
  return m;
}

// One wrapper: its own three encoders, and the message that holds only it, whose encoding is the
// same bytes, read and written again alike by the stock code.
struct WrapperCase {
  std::string name;
  std::function<int64_t()> size;
  std::function<ovrt::Result<int64_t>(std::span<uint8_t>)> marshal_to;
  std::function<ovrt::Result<int64_t>(std::span<uint8_t>)> marshal_to_sized;
  // The message whose oneof holds the very same wrapper object that the three encoders capture, so
  // both paths encode identical state.
  std::shared_ptr<ovrt::Message> holder;
  // Expected bytes as spaced hex; an empty string means the member encodes to nothing.
  std::string hex;
};

// Erases the wrapper's type: each lambda captures `w` by shared pointer, so the wrapper lives as
// long as the case does.
template <class W, class M>
WrapperCase Wrap(std::string name, std::shared_ptr<W> w, std::shared_ptr<M> holder, std::string hex) {
  return {std::move(name),
          [w] { return w->Size(); },
          [w](std::span<uint8_t> b) { return w->MarshalTo(b); },
          [w](std::span<uint8_t> b) { return w->MarshalToSizedBuffer(b); },
          std::move(holder),
          std::move(hex)};
}

// A message of type M whose oneof (the field `slot`) holds `w`, and nothing else.
template <class M, class W, class Slot>
std::shared_ptr<M> Holding(Slot M::*slot, std::shared_ptr<W> w) {
  auto m = std::make_shared<M>();
  (*m).*slot = w;
  return m;
}

// Forwards `value` to W's constructor, then puts that one wrapper both into the case's encoders
// and into a fresh holder of type M.
template <class W, class M, class Slot, class... A>
WrapperCase W1(std::string name, Slot M::*slot, std::string hex, A&&... value) {
  auto w = std::make_shared<W>(std::forward<A>(value)...);
  return Wrap(std::move(name), w, Holding<M>(slot, w), std::move(hex));
}

TEST(OneofWrappers, SizeAndBothWritersOfEveryWrapperKind) {
  using namespace tamrikpb;
  // Packed bools {true, false} give the payload 0a 02 01 00, which the first column member wraps
  // as 0a 04.
  auto bools = Make<BooleanColumn>([](auto& c) { c.Data = std::vector<bool>{true, false}; });
  // The empty second element is still written, as 0a 00, so the StringColumn payload is 0a 01 61
  // 0a 00 (5 bytes).
  auto strings = Make<StringColumn>([](auto& c) { c.Data = std::vector<std::string>{"a", ""}; });
  // With only Low set, the UInt128 encodes as 08 01, which the uint128 member wraps as 3a 02 08
  // 01.
  auto u128 = Make<UInt128>([](auto& u) { u.Low = 1; });
  auto arg_list = Make<vispb::Graph_AdjacencyList>([](auto& a) { a.FromColumn = "f"; });
  const WrapperCase cases[] = {
      W1<Column_BooleanData>("message member with two packed bools", &Column::ColData, "0a 04 0a 02 01 00", bools),
      W1<Column_BooleanData>("message member, null: nothing at all", &Column::ColData, "",
                             std::shared_ptr<BooleanColumn>()),
      W1<Column_Int64Data>("empty message member: key and 00", &Column::ColData, "12 00",
                           std::make_shared<Int64Column>()),
      W1<Column_Uint128Data>("uint128 column", &Column::ColData, "1a 00", std::make_shared<UInt128Column>()),
      W1<Column_Time64NsData>("time column", &Column::ColData, "22 00", std::make_shared<Time64NSColumn>()),
      W1<Column_Float64Data>("float column", &Column::ColData, "2a 00", std::make_shared<Float64Column>()),
      W1<Column_StringData>("string column with an empty element", &Column::ColData, "32 05 0a 01 61 0a 00", strings),
      W1<ErrorDetails_CompilerError>("compiler error", &ErrorDetails::Error, "0a 00", std::make_shared<CompilerError>()),
      W1<ScalarValue_BoolValue>("false is written", &ScalarValue::Value, "10 00", false),
      W1<ScalarValue_Int64Value>("-1 takes ten bytes", &ScalarValue::Value, "18 " + Rep("ff", 9) + " 01", int64_t{-1}),
      W1<ScalarValue_Float64Value>("-0 keeps its sign bit", &ScalarValue::Value, "21 00 00 00 00 00 00 00 80", -0.0),
      W1<ScalarValue_StringValue>("empty string is written", &ScalarValue::Value, "2a 00", std::string()),
      W1<ScalarValue_Time64NsValue>("zero time is written", &ScalarValue::Value, "30 00", int64_t{0}),
      W1<ScalarValue_Uint128Value>("uint128 value", &ScalarValue::Value, "3a 02 08 01", u128),
      W1<ScalarValue_Uint128Value>("uint128 value, null", &ScalarValue::Value, "", std::shared_ptr<UInt128>()),
      W1<ExecuteScriptResponse_Data>("data", &ExecuteScriptResponse::Result, "1a 00", std::make_shared<QueryData>()),
      W1<ExecuteScriptResponse_MetaData>("metadata", &ExecuteScriptResponse::Result, "22 00",
                                         std::make_shared<QueryMetadata>()),
      W1<vispb::Widget_Func_>("function", &vispb::Widget::FuncOrRef, "1a 00", std::make_shared<vispb::Widget_Func>()),
      W1<vispb::Widget_GlobalFuncOutputName>("global output name", &vispb::Widget::FuncOrRef, "2a 01 67",
                                             std::string("g")),
      W1<vispb::Widget_Func_FuncArg_Value>("argument value", &vispb::Widget_Func_FuncArg::Input, "12 01 76",
                                           std::string("v")),
      W1<vispb::Widget_Func_FuncArg_Variable>("argument variable", &vispb::Widget_Func_FuncArg::Input, "1a 00",
                                              std::string()),
      W1<vispb::Graph_DotColumn>("dot column", &vispb::Graph::Input, "0a 01 64", std::string("d")),
      W1<vispb::Graph_AdjacencyList_>("adjacency list", &vispb::Graph::Input, "12 03 0a 01 66", arg_list),
  };
  // Each case is checked four ways: Size, writing forward, writing backward, a short buffer, and
  // then the holder's own encoding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ovrt::Bytes want = Hex(c.hex);
    // The encoded length; it is 0 for the null-member cases.
    const int64_t n = static_cast<int64_t>(want.size());
    EXPECT_EQ(c.size(), n);

    // The buffer has three bytes of 0xee slack after the encoding. MarshalTo writes from the
    // start, so the tail must be left untouched, e.g. "12 00" gives 12 00 ee ee ee.
    ovrt::Bytes front(want.size() + 3, 0xee);
    auto [n1, e1] = c.marshal_to(front);
    ASSERT_EQ(e1, nullptr) << ovrt::Text(e1);
    EXPECT_EQ(n1, n);
    EXPECT_EQ(ToHex(front), ToHex(Cat({want, Rep(0xee, 3)})));

    // MarshalToSizedBuffer writes backward from the end of the span, so the slack must stay at the
    // front: ee ee ee 12 00.
    ovrt::Bytes back(want.size() + 3, 0xee);
    auto [n2, e2] = c.marshal_to_sized(back);
    ASSERT_EQ(e2, nullptr) << ovrt::Text(e2);
    EXPECT_EQ(n2, n);
    EXPECT_EQ(ToHex(back), ToHex(Cat({Rep(0xee, 3), want})));

    if (n > 0) {  // one byte short: refused, nothing written
      // The n > 0 guard is needed here: for an empty encoding, want.size() - 1 would wrap around.
      ovrt::Bytes shorty(want.size() - 1, 0xee);
      auto [n3, e3] = c.marshal_to(shorty);
      EXPECT_TRUE(ovrt::Is(e3, ovrt::ErrShortBuffer)) << ovrt::Text(e3);
      EXPECT_EQ(n3, 0);
      auto [n4, e4] = c.marshal_to_sized(shorty);
      EXPECT_TRUE(ovrt::Is(e4, ovrt::ErrShortBuffer)) << ovrt::Text(e4);
      EXPECT_EQ(n4, 0);
      // Both refusals must leave every byte of the short buffer as it was.
      EXPECT_EQ(shorty, Rep(0xee, want.size() - 1));
    }

    // The oneof is the holder's only set field, so the whole message must encode to exactly the
    // wrapper's bytes, and report the same Size.
    auto [held, herr] = c.holder->Marshal();
    ASSERT_EQ(herr, nullptr);
    EXPECT_EQ(ToHex(held), ToHex(want));
    EXPECT_EQ(c.holder->Size(), n);
    bool parsed = false;
    // StockReencode, given the holder's proto name, parses `want` and writes it again; the round
    // trip must match byte for byte and set `parsed`.
    EXPECT_EQ(ToHex(schema_cases::StockReencode(std::string(c.holder->ProtoName()), want, &parsed)), ToHex(want));
    EXPECT_TRUE(parsed);
  }
}

// XXX_Marshal appends the record's own encoding to the bytes it is given, with the deterministic
// flag set or clear alike; maps come out in key order, as the stock code's deterministic mode
// writes them.
struct XxxCase {
  std::string name;
  // Takes the bytes to append to and the deterministic flag.
  std::function<ovrt::Result<ovrt::Bytes>(ovrt::Bytes, bool)> xxx;
  std::shared_ptr<ovrt::Message> m;
  std::string hex;
};
template <class T>
XxxCase X(std::string name, std::shared_ptr<T> m, std::string hex) {
  return {std::move(name), [m](ovrt::Bytes b, bool d) { return m->XXX_Marshal(std::move(b), d); }, m,
          std::move(hex)};
}

TEST(XxxMarshal, DeterministicFlagAppendsTheSameBytes) {
  // std::map keeps its keys sorted, so the "a" entry (12 06 0a 01 61 12 01 31) is expected before
  // "b", whatever the initializer order.
  auto headers = Make<tamrikpb::Configs_OTelEndpointConfig>([](auto& c) {
    c.URL = "u";
    c.Headers = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  });
  // The ID U(1, 2) nests as 0a 04 10 01 18 02, and each pod status goes under key 52. The empty
  // status for "z" still writes its value as 12 00.
  auto cluster = Make<cloudpb::ClusterInfo>([](auto& c) {
    c.ID = schema_cases::U(1, 2);
    c.ControlPlanePodStatuses = std::map<std::string, std::shared_ptr<cloudpb::PodStatus>>{
        {"z", std::make_shared<cloudpb::PodStatus>()}, {"a", Make<cloudpb::PodStatus>([](auto& p) { p.Name = "p"; })}};
    // An empty Timestamp is still written, under the two-byte key 82 01 followed by a length of
    // 00.
    c.PreviousStatusTime = std::make_shared<types::Timestamp>();
  });
  auto labels = Make<tamrikconfigpb::PodPolicyReq>([](auto& p) {
    // The empty value of "y" is kept as 12 00 inside its entry, 0a 05 0a 01 79 12 00.
    p.Labels = std::map<std::string, std::string>{{"y", ""}, {"x", "1"}};
  });
  // Name (0a 01 6e), the empty DisplaySpec (22 00) and the oneof (2a 01 67) are expected in that
  // order, with the oneof written last.
  auto widget = Make<vispb::Widget>([](auto& w) {
    w.Name = "n";
    w.FuncOrRef = std::make_shared<vispb::Widget_GlobalFuncOutputName>("g");
    w.DisplaySpec = std::make_shared<types::Any>();
  });
  const XxxCase cases[] = {
      X("identifier", schema_cases::U(1, 2), "10 01 18 02"),
      X("empty record", std::make_shared<cloudpb::CreateClusterRequest>(), ""),
      X("map of strings, inserted out of order", headers, "0a 01 75 12 06 0a 01 61 12 01 31 12 06 0a 01 62 12 01 32"),
      X("map of records, two-byte key", cluster,
        "0a 04 10 01 18 02 52 08 0a 01 61 12 03 0a 01 70 52 05 0a 01 7a 12 00 82 01 00"),
      X("map with an empty value", labels, "0a 06 0a 01 78 12 01 31 0a 05 0a 01 79 12 00"),
      X("oneof written at its highest member", widget, "0a 01 6e 22 00 2a 01 67"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain Marshal output is the reference, compared with the case's hex after
    // schema_cases::Norm.
    auto [plain, perr] = c.m->Marshal();
    ASSERT_EQ(perr, nullptr);
    EXPECT_EQ(ToHex(plain), schema_cases::Norm(c.hex));
    for (bool deterministic : {true, false}) {
      SCOPED_TRACE(deterministic ? "deterministic" : "plain");
      // With an empty prefix, both flag values must yield exactly the plain encoding.
      auto [fresh, ferr] = c.xxx({}, deterministic);
      ASSERT_EQ(ferr, nullptr);
      EXPECT_EQ(ToHex(fresh), ToHex(plain));
      // A two-byte prefix aa bb must survive, with the encoding appended right after it.
      auto [more, merr] = c.xxx(ovrt::Bytes{0xaa, 0xbb}, deterministic);
      ASSERT_EQ(merr, nullptr);
      EXPECT_EQ(ToHex(more), ToHex(Cat({ovrt::Bytes{0xaa, 0xbb}, plain})));
    }
    ovrt::Bytes sized;  // how the run time's generic encode calls it: empty, capacity exactly Size
    // Reserves exactly Size bytes up front; the result must still equal the plain encoding.
    sized.reserve(static_cast<size_t>(c.m->Size()));
    auto [gen, gerr] = c.xxx(std::move(sized), false);
    ASSERT_EQ(gerr, nullptr);
    EXPECT_EQ(ToHex(gen), ToHex(plain));
    bool parsed = false;
    // The plain encoding must also round-trip through the stock code under the message's proto
    // name.
    EXPECT_EQ(ToHex(schema_cases::StockReencode(std::string(c.m->ProtoName()), plain, &parsed)), ToHex(plain));
    EXPECT_TRUE(parsed);
  }
}

}  // namespace
