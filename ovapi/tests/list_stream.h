// A script response stream from a list, for tests and fuzz targets that run responses through
// the result stream without a connection.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include <grpcpp/support/status.h>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "runtime/grpc/status.h"

namespace ovapi_testing {

// What the result stream does not use of a response stream, for the tests' own streams.
class StreamStub : public tamrikpb::TamrikService_ExecuteScriptClient {
 public:
  ovrt::Error CloseSend() override { return nullptr; }
  ovrt::Result<ovrt::Metadata> Header() override { return {{}, nullptr}; }
  ovrt::Error RecvMsg(ovrt::Message&) override { return ovrt::New("unused"); }
  ovrt::Error SendMsg(const ovrt::Message&) override { return ovrt::New("unused"); }
  ovrt::Metadata Trailer() const override { return {}; }
};

// Each Recv gives the next response (or error); after the list, EndOfStream(). The stream's
// context is done once an error has been given, or when the call's context (the parent) is
// cancelled.
class ListStream final : public StreamStub {
 public:
  struct Item {
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    ovrt::Error err;
  };

  ListStream(const ovrt::Context& call, std::deque<Item> items) : items_(std::move(items)) {
    std::tie(ctx_, end_) = ovrt::WithCancel(call);
  }

  ovrt::Result<std::shared_ptr<tamrikpb::ExecuteScriptResponse>> Recv() override {
    if (onRecv) onRecv();
    if (ctx_.Err() && items_.empty()) return {nullptr, ovrt::StatusErrorf(grpc::StatusCode::CANCELLED, "context canceled")};
    if (items_.empty()) {
      end_();
      return {nullptr, ovrt::EndOfStream()};
    }
    Item it = std::move(items_.front());
    items_.pop_front();
    if (it.err) end_();
    return {std::move(it.resp), it.err};
  }
  const ovrt::Context& Context() const override { return ctx_; }

  // Called at the start of each Recv, on the thread that receives (set before the first).
  std::function<void()> onRecv;

 private:
  std::deque<Item> items_;
  ovrt::Context ctx_;
  ovrt::CancelFunc end_;
};

}  // namespace ovapi_testing
