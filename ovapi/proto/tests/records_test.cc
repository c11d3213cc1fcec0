// Operations that every record shares: the merge entry's type check, null oneof wrappers, map
// types by C++ type, and what a packed run cut short leaves behind.
#include <gtest/gtest.h>

#include "ovapi/proto/cloudpb/cloudapi.ov.h"
#include "ovapi/proto/tamrikconfigpb/tamrik_types.ov.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/proto/tests/schema_cases.h"
#include "ovapi/proto/uuidpb/uuid.ov.h"
#include "runtime/registry.h"

namespace {

// The environment runs ovproto::RegisterAll before the first test; the map-type lookups below read
// the registry that call fills. The pointer is kept only so that the call runs at static
// initialisation.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new schema_cases::RegisterAllEnv);

// UUID's HighBits and RowBatchData's NumRows share field number 1, so a merge that went by field
// numbers alone would set NumRows to 7; the check of types must refuse it first.
TEST(Records, MergeChecksBothRecordsHaveOneType) {
  tamrikpb::RowBatchData batch;
  uuidpb::UUID id;
  id.HighBits = 7;  // field 1, as NumRows of RowBatchData would be
  EXPECT_TRUE(ovrt::Is(ovrt::Merge(&batch, id), ovrt::ErrMergeMismatch));
  EXPECT_EQ(batch.NumRows, 0);
  // A null destination is refused with the same error value as a destination of another type.
  EXPECT_TRUE(ovrt::Is(ovrt::Merge(nullptr, id), ovrt::ErrMergeMismatch));
  batch.XXX_Merge(id);  // the accessor alone leaves a record of another type alone too
  EXPECT_EQ(batch.NumRows, 0);

  // A merge of one type succeeds with a null error: the source's HighBits 7 is taken, and the
  // destination's LowBits 3 stays because the source leaves that field zero.
  uuidpb::UUID into;
  into.LowBits = 3;
  EXPECT_EQ(ovrt::Merge(&into, id), nullptr);
  EXPECT_EQ(into.HighBits, 7u);
  EXPECT_EQ(into.LowBits, 3u);
}

// The free functions take a null wrapper pointer: Size gives 0, and a null receiver equals only an
// empty argument or a typed null. A set wrapper equals itself, and a wrapper of another member
// never equals.
TEST(Records, OneofWrappersAcceptANullReceiver) {
  const tamrikpb::Column_Int64Data* none = nullptr;
  auto ints = std::make_shared<tamrikpb::Int64Column>();
  ints->Data = std::vector<int64_t>{1, 2};
  tamrikpb::Column_Int64Data set(ints);
  tamrikpb::Column_BooleanData other;
  EXPECT_EQ(tamrikpb::Size(none), 0);
  EXPECT_EQ(tamrikpb::Size(&set), set.Size());
  struct Case {
    const char* name;
    const tamrikpb::Column_Int64Data* receiver;
    ovrt::EqualArg arg;
    bool want;
  } cases[] = {
      {"null, empty argument", none, ovrt::EqualArg(), true},
      {"null, typed null", none, ovrt::EqualArg(none), true},
      {"null, a record", none, ovrt::EqualArg(&set), false},
      {"null, another member's wrapper", none, ovrt::EqualArg(&other), false},
      {"set, typed null", &set, ovrt::EqualArg(none), false},
      {"set, itself", &set, ovrt::EqualArg(&set), true},
      {"set, another member's wrapper", &set, ovrt::EqualArg(&other), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tamrikpb::Equal(c.receiver, c.arg), c.want) << c.name;
  EXPECT_TRUE(set.Equal(ovrt::EqualArg(&set)));
}

// A Column whose oneof holds an Int64Data wrapper around an Int64Column with `data`; the merge and
// decode checks below use it as source and target.
std::shared_ptr<tamrikpb::Column> IntColumn(std::vector<int64_t> data) {
  auto ints = std::make_shared<tamrikpb::Int64Column>();
  ints->Data = std::move(data);
  auto col = std::make_shared<tamrikpb::Column>();
  col->ColData = std::make_shared<tamrikpb::Column_Int64Data>(ints);
  return col;
}

TEST(Records, OneofCaseNamesTheSetMember) {
  using Case = tamrikpb::Column_ColDataCase;
  // The case values are fixed at compile time, so renumbering these members fails the build rather
  // than a test.
  static_assert(static_cast<int32_t>(Case::Int64Data) == 2 && static_cast<int32_t>(Case::StringData) == 6);
  tamrikpb::Column col;
  EXPECT_EQ(col.ColDataCase(), Case::NotSet);
  EXPECT_EQ(tamrikpb::GetColDataCase(nullptr), Case::NotSet);
  // The case comes from which wrapper is held, not from its content: an empty StringData wrapper
  // still reads as StringData.
  col.ColData = std::make_shared<tamrikpb::Column_StringData>();  // a member wrapper holding no record
  EXPECT_EQ(tamrikpb::GetColDataCase(&col), Case::StringData);
  EXPECT_EQ(IntColumn({1})->ColDataCase(), Case::Int64Data);
  // Reset empties the oneof, and the case goes back to NotSet.
  col.Reset();
  EXPECT_EQ(col.ColDataCase(), Case::NotSet);

  tamrikpb::ExecuteScriptResponse resp;
  resp.Result = std::make_shared<tamrikpb::ExecuteScriptResponse_MetaData>();
  EXPECT_EQ(tamrikpb::GetResultCase(&resp), tamrikpb::ExecuteScriptResponse_ResultCase::MetaData);
}

// The generic merge merges a record held by the set member of a oneof field by field (the repeated
// field appends), as stock's merge does; another member replaces it, and a source without a member
// leaves it. Decoding never merges that record: a second encoding after the first replaces it.
TEST(Records, MergeOfASetOneofRecordMemberMergesItsFields) {
  using Ints = std::vector<int64_t>;
  auto into = IntColumn({1});
  // `into` holds {1}; merging a column that holds {2} in the same member appends, giving {1, 2}.
  ASSERT_EQ(ovrt::Merge(into.get(), *IntColumn({2})), nullptr);
  EXPECT_EQ(tamrikpb::GetData(tamrikpb::GetInt64Data(into.get()).get()), (Ints{1, 2}));
  // A source Column with no member set leaves the member and its data {1, 2} as they were.
  ASSERT_EQ(ovrt::Merge(into.get(), tamrikpb::Column()), nullptr);
  EXPECT_EQ(tamrikpb::GetData(tamrikpb::GetInt64Data(into.get()).get()), (Ints{1, 2}));

  // The member's record merges as a whole record does: its own records merge in turn.
  auto data = std::make_shared<tamrikpb::QueryData>();
  data->Batch = std::make_shared<tamrikpb::RowBatchData>();
  data->Batch->TableID = "t";
  tamrikpb::ExecuteScriptResponse resp;
  resp.Result = std::make_shared<tamrikpb::ExecuteScriptResponse_Data>(data);
  auto stats = std::make_shared<tamrikpb::QueryData>();
  stats->Batch = std::make_shared<tamrikpb::RowBatchData>();
  stats->Batch->NumRows = 3;
  stats->ExecutionStats = std::make_shared<tamrikpb::QueryExecutionStats>();
  tamrikpb::ExecuteScriptResponse more;
  more.Result = std::make_shared<tamrikpb::ExecuteScriptResponse_Data>(stats);
  // The nested Batch merges field by field rather than being replaced: it keeps TableID "t" from
  // `resp`, gains NumRows 3 from `more`, and ExecutionStats becomes set.
  ASSERT_EQ(ovrt::Merge(&resp, more), nullptr);
  ASSERT_TRUE(tamrikpb::GetData(&resp));
  EXPECT_EQ(tamrikpb::GetTableID(tamrikpb::GetData(&resp)->Batch.get()), "t");
  EXPECT_EQ(tamrikpb::GetNumRows(tamrikpb::GetData(&resp)->Batch.get()), 3);
  EXPECT_TRUE(tamrikpb::GetData(&resp)->ExecutionStats);

  // The encodings of {1} and of {2, 3} are joined; decoding the joined bytes gives {2, 3}, so the
  // second encoding of the member replaces the first instead of appending as Merge does.
  auto [first, err1] = IntColumn({1})->Marshal();
  auto [second, err2] = IntColumn({2, 3})->Marshal();
  ASSERT_EQ(err1, nullptr);
  ASSERT_EQ(err2, nullptr);
  first.insert(first.end(), second.begin(), second.end());
  tamrikpb::Column decoded;
  ASSERT_EQ(decoded.Unmarshal(first), nullptr);
  EXPECT_EQ(tamrikpb::GetData(tamrikpb::GetInt64Data(&decoded).get()), (Ints{2, 3}));

  auto bools = std::make_shared<tamrikpb::Column>();
  auto flags = std::make_shared<tamrikpb::BooleanColumn>();
  flags->Data = std::vector<bool>{true};
  bools->ColData = std::make_shared<tamrikpb::Column_BooleanData>(flags);
  // A source whose set member is another one replaces the member: the case becomes BooleanData,
  // and the Int64Data accessor gives null.
  ASSERT_EQ(ovrt::Merge(into.get(), *bools), nullptr);
  EXPECT_EQ(into->ColDataCase(), tamrikpb::Column_ColDataCase::BooleanData);
  EXPECT_EQ(tamrikpb::GetData(tamrikpb::GetBooleanData(into.get()).get()), std::vector<bool>{true});
  EXPECT_EQ(tamrikpb::GetInt64Data(into.get()), nullptr);
}

TEST(Records, MapTypesAreFoundByTheirCppType) {
  using PodStatuses = std::map<std::string, std::shared_ptr<cloudpb::PodStatus>>;
  using Resources = std::map<std::string, std::shared_ptr<tamrikconfigpb::ResourceQuantity>>;
  // Two map fields of one C++ type: the later registration holds the name under the type.
  EXPECT_EQ(ovrt::FindMapTypeName(typeid(PodStatuses)), "ov.cloudapi.ClusterInfo.UnhealthyDataPlanePodStatusesEntry");
  // The ResourceList map field is found under its entry's full name.
  EXPECT_EQ(ovrt::FindMapTypeName(typeid(Resources)), "ov.tamrikconfigpb.ResourceList.ResourceListEntry");
  // A C++ map type that no field uses has no name: the lookup gives an empty string.
  EXPECT_EQ(ovrt::FindMapTypeName(typeid(std::map<std::string, int>)), "");
  // Each registered map type has a type_info, and going from that type to a name and back leads to
  // an entry of the same C++ type; it need not be the same entry, since two fields share one type.
  for (const ovrt::MapType* t : ovrt::AllMapTypes()) {
    ASSERT_NE(t->type, nullptr) << t->name;
    const ovrt::MapType* by_name = ovrt::FindMapType(ovrt::FindMapTypeName(*t->type));
    ASSERT_NE(by_name, nullptr) << t->name;
    EXPECT_EQ(*by_name->type, *t->type) << t->name;
  }
}

// A packed run that ends early fails with ErrUnexpectedEnd, and the list keeps only the elements
// decoded in full; for "0a 02 05 80" the 5 is complete but 0x80 starts a varint that never ends,
// so Data is {5}.
TEST(Records, PackedRunCutShortMakesAListOnlyForACompleteElement) {
  struct Case {
    const char* name;
    const char* bytes;
    // Each decoder stores the error through the pointer and returns the record's source text,
    // whether or not decoding failed.
    std::string (*decode)(const ovrt::Bytes&, ovrt::Error*);
    std::string want;  // a line of the source-like text
  };
  auto suggestion = [](const ovrt::Bytes& b, ovrt::Error* err) {
    cloudpb::AutocompleteSuggestion m;
    *err = m.Unmarshal(b);
    return m.SourceString();
  };
  auto ints = [](const ovrt::Bytes& b, ovrt::Error* err) {
    tamrikpb::Int64Column m;
    *err = m.Unmarshal(b);
    return m.SourceString();
  };
  auto doubles = [](const ovrt::Bytes& b, ovrt::Error* err) {
    tamrikpb::Float64Column m;
    *err = m.Unmarshal(b);
    return m.SourceString();
  };
  Case cases[] = {
      {"int64 run of one unfinished varint", "22 01 80", suggestion, "MatchedIndexes: []int64(nil),"},
      {"int64 run ending in an unfinished varint", "0a 02 05 80", ints, "Data: []int64{5},"},
      {"double run shorter than one element", "0a 01 00", doubles, "Data: []float64(nil),"},
      {"double run with an element, then a short one", "0a 09 00 00 00 00 00 00 f0 3f 00", doubles,
       "Data: []float64{1},"},
  };
  for (const auto& c : cases) {
    ovrt::Error err;
    std::string text = c.decode(schema_cases::Hex(c.bytes), &err);
    EXPECT_TRUE(ovrt::Is(err, ovrt::ErrUnexpectedEnd)) << c.name << ": " << ovrt::Text(err);
    // Only the one line of the field is looked for, so the check does not depend on how the rest
    // of the text is laid out.
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << "\n" << text;
  }
}

}  // namespace
