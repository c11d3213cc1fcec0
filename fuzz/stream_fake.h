// For the fuzz targets that run decoded batches through the result stream's table handling: a
// muxer that reads every value, the metadata of a batch's table, and one run over a list stream.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/results.h"
#include "ovapi/tests/list_stream.h"

namespace fuzzing {

// Reads every value of every row it is given.
class touchHandler final : public ovapi::TableRecordHandler {
 public:
  ovrt::Error HandleDone(const ovrt::Context&) override { return nullptr; }
  ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override { return nullptr; }
  ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record& record) override {
    for (const auto& d : record.Data) {
      if (d) (void)d->String();
    }
    return nullptr;
  }
};

class touchMuxer final : public ovapi::TableMuxer {
 public:
  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&,
                                                                       ovapi::types::TableMetadata) override {
    return {std::make_shared<touchHandler>(), nullptr};
  }
};

// The type of the values a column's member holds (unknown for a column without one).
inline tamrikpb::DataType typeOfMember(const tamrikpb::Column* col) {
  using Case = tamrikpb::Column_ColDataCase;
  switch (tamrikpb::GetColDataCase(col)) {
    case Case::BooleanData:
      return tamrikpb::DataType::BOOLEAN;
    case Case::Int64Data:
      return tamrikpb::DataType::INT64;
    case Case::Uint128Data:
      return tamrikpb::DataType::UINT128;
    case Case::Time64NsData:
      return tamrikpb::DataType::TIME64NS;
    case Case::Float64Data:
      return tamrikpb::DataType::FLOAT64;
    case Case::StringData:
      return tamrikpb::DataType::STRING;
    case Case::NotSet:
      break;
  }
  return tamrikpb::DataType::DATA_TYPE_UNKNOWN;
}

// Metadata announcing `batch`'s table with one column per column of the batch, typed after the
// column's member (a column without one gets the unknown type).
inline std::shared_ptr<tamrikpb::ExecuteScriptResponse> metadataFor(const tamrikpb::RowBatchData& batch) {
  auto md = std::make_shared<tamrikpb::QueryMetadata>();
  md->ID = batch.TableID;
  md->Name = "t";
  md->Relation = std::make_shared<tamrikpb::Relation>();
  md->Relation->Columns.emplace();
  if (batch.Cols) {
    for (const auto& col : *batch.Cols) {
      auto ci = std::make_shared<tamrikpb::Relation_ColumnInfo>();
      ci->ColumnName = "c" + std::to_string(md->Relation->Columns->size());
      ci->ColumnType = typeOfMember(col.get());
      md->Relation->Columns->push_back(ci);
    }
  }
  auto r = std::make_shared<tamrikpb::ExecuteScriptResponse>();
  r->Result = std::make_shared<tamrikpb::ExecuteScriptResponse_MetaData>(md);
  return r;
}

// Runs `batch` through a result stream after the metadata of its table.
inline void streamBatch(const std::shared_ptr<tamrikpb::RowBatchData>& batch) {
  auto data = std::make_shared<tamrikpb::QueryData>();
  data->Batch = batch;
  auto resp = std::make_shared<tamrikpb::ExecuteScriptResponse>();
  resp->Result = std::make_shared<tamrikpb::ExecuteScriptResponse_Data>(data);
  touchMuxer mux;
  auto stream = std::make_shared<ovapi_testing::ListStream>(
      ovrt::Context(), std::deque<ovapi_testing::ListStream::Item>{{metadataFor(*batch), nullptr}, {resp, nullptr}});
  ovapi::ScriptResults results(stream, ovrt::Context(), [] {}, &mux, nullptr);
  (void)results.Stream();
  (void)results.Close();
}

}  // namespace fuzzing
