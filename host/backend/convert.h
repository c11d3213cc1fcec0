// Conversion between the host protocol's messages and the plain records handlers see.
#pragma once

#include <chrono>
#include <cstdint>

#include <grpcpp/support/byte_buffer.h>

#include "host/backend/backend.h"
#include "host/backend/proto/pluginv2/backend.pb.h"

namespace host::backend::convert {

// A point in time from epoch milliseconds; values beyond the clock's range saturate.
std::chrono::system_clock::time_point TimeFromEpochMS(int64_t ms);
// A duration from milliseconds; values beyond the range saturate.
std::chrono::nanoseconds DurationFromMS(int64_t ms);

PluginContext FromProto(const pluginv2::PluginContext& pc);
DataQuery FromProto(const pluginv2::DataQuery& q);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req);

// The status sent for a data response: a status in 100..599 as is, else 200 without an error
// and 500 with one.
int32_t ResponseStatus(const DataResponse& r);

void ToProto(const QueryDataResponse& resp, pluginv2::QueryDataResponse* out);
// The same, moving the frames out of `resp`.
void ToProto(QueryDataResponse&& resp, pluginv2::QueryDataResponse* out);
void ToProto(const CheckHealthResult& res, pluginv2::CheckHealthResponse* out);

// The wire form of the QueryDataResponse that ToProto would give, taking the frames over: each
// frame's bytes become a part of the buffer as they are, without a copy, and are freed with it.
grpc::ByteBuffer ToWire(QueryDataResponse&& resp);

}  // namespace host::backend::convert
