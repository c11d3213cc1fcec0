// A script result stream that hands out a fixed list of responses, for the fuzz targets that run
// decoded batches through the result stream's table handling.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/results.h"
#include "runtime/grpc/status.h"

namespace fuzzing {

class listStream final : public tamrikpb::TamrikService_ExecuteScriptClient {
 public:
  explicit listStream(std::deque<std::shared_ptr<tamrikpb::ExecuteScriptResponse>> items)
      : items_(std::move(items)) {
    std::tie(ctx_, end_) = ovrt::WithCancel(ovrt::Context());
  }
  ovrt::Result<std::shared_ptr<tamrikpb::ExecuteScriptResponse>> Recv() override {
    if (items_.empty()) {
      end_();
      return {nullptr, ovrt::EndOfStream()};
    }
    auto r = std::move(items_.front());
    items_.pop_front();
    return {std::move(r), nullptr};
  }
  const ovrt::Context& Context() const override { return ctx_; }
  ovrt::Error CloseSend() override { return nullptr; }
  ovrt::Result<ovrt::Metadata> Header() override { return {{}, nullptr}; }
  ovrt::Error RecvMsg(ovrt::Message&) override { return ovrt::New("unused"); }
  ovrt::Error SendMsg(const ovrt::Message&) override { return ovrt::New("unused"); }
  ovrt::Metadata Trailer() const override { return {}; }

 private:
  std::deque<std::shared_ptr<tamrikpb::ExecuteScriptResponse>> items_;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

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

// Metadata announcing `batch`'s table with one column per column of the batch, typed after the
// column's member (a column without one gets the unknown type).
inline std::shared_ptr<tamrikpb::ExecuteScriptResponse> metadataFor(const tamrikpb::RowBatchData& batch) {
  static constexpr tamrikpb::DataType kByMember[] = {
      tamrikpb::DataType::DATA_TYPE_UNKNOWN, tamrikpb::DataType::BOOLEAN, tamrikpb::DataType::INT64,
      tamrikpb::DataType::UINT128,           tamrikpb::DataType::TIME64NS, tamrikpb::DataType::FLOAT64,
      tamrikpb::DataType::STRING};
  auto md = std::make_shared<tamrikpb::QueryMetadata>();
  md->ID = batch.TableID;
  md->Name = "t";
  md->Relation = std::make_shared<tamrikpb::Relation>();
  md->Relation->Columns.emplace();
  if (batch.Cols) {
    for (const auto& col : *batch.Cols) {
      auto ci = std::make_shared<tamrikpb::Relation_ColumnInfo>();
      ci->ColumnName = "c" + std::to_string(md->Relation->Columns->size());
      const int member = col && col->ColData ? col->ColData->FieldNumber() : 0;
      ci->ColumnType = kByMember[member >= 1 && member <= 6 ? member : 0];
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
  auto stream = std::make_shared<listStream>(
      std::deque<std::shared_ptr<tamrikpb::ExecuteScriptResponse>>{metadataFor(*batch), resp});
  ovapi::ScriptResults results(stream, [] {}, &mux, nullptr);
  (void)results.Stream();
  (void)results.Close();
}

}  // namespace fuzzing
