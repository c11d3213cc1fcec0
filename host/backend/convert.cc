/*
 * Turns the host protocol's request messages into the plain records that handlers get, and turns
 * their results back into protocol messages. Millisecond times and durations pass through one
 * saturating conversion, so out-of-range values clamp instead of overflowing. Query responses
 * leave in one of two ways: ToProto fills a message, or ToWire writes the encoded bytes itself and
 * gives each frame's string to the buffer as its own slice. Both ways set the status, error and
 * format fields the same way.
 */
#include "host/backend/convert.h"

#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/wire.h"

namespace host::backend::convert {
namespace {

constexpr int64_t kNanosPerMilli = 1000000;
// Division truncates toward zero, so kMaxMillis is 9223372036854, and kMaxMillis * 1000000 still
// fits in int64_t.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
constexpr int64_t kMinMillis = std::numeric_limits<int64_t>::min() / kNanosPerMilli;

// Clamps instead of multiplying when the product would overflow: ms = 9223372036855 is above
// kMaxMillis and gives the int64_t maximum, while ms = 5 gives 5000000.
int64_t SaturatedNanos(int64_t ms) {
  if (ms > kMaxMillis) return std::numeric_limits<int64_t>::max();
  if (ms < kMinMillis) return std::numeric_limits<int64_t>::min();
  return ms * kNanosPerMilli;
}

StringMap ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  return StringMap(m.begin(), m.end());
}

}  // namespace

std::chrono::system_clock::time_point TimeFromEpochMS(int64_t ms) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(SaturatedNanos(ms))));
}

std::chrono::nanoseconds DurationFromMS(int64_t ms) { return std::chrono::nanoseconds(SaturatedNanos(ms)); }

PluginContext FromProto(const pluginv2::PluginContext& pc) {
  PluginContext out;
  out.OrgID = pc.orgid();
  out.PluginID = pc.pluginid();
  out.PluginVersion = pc.pluginversion();
  out.UserAgent = pc.useragent();
  out.APIVersion = pc.apiversion();
  out.Namespace = pc.namespace_();
  out.GrafanaConfig = ToMap(pc.grafanaconfig());
  // The user and each instance settings record are filled only when the message carries them.
  // Otherwise those fields keep the values of a default PluginContext.
  if (pc.has_user()) {
    out.User = User{pc.user().login(), pc.user().name(), pc.user().email(), pc.user().role()};
  }
  if (pc.has_appinstancesettings()) {
    const auto& a = pc.appinstancesettings();
    AppInstanceSettings s;
    s.JSONData = a.jsondata();
    s.DecryptedSecureJSONData = ToMap(a.decryptedsecurejsondata());
    s.Updated = TimeFromEpochMS(a.lastupdatedms());
    s.APIVersion = a.apiversion();
    out.AppInstanceSettings = std::move(s);
  }
  if (pc.has_datasourceinstancesettings()) {
    const auto& d = pc.datasourceinstancesettings();
    DataSourceInstanceSettings s;
    s.ID = d.id();
    s.UID = d.uid();
    s.Name = d.name();
    s.URL = d.url();
    s.User = d.user();
    s.Database = d.database();
    s.BasicAuthEnabled = d.basicauthenabled();
    s.BasicAuthUser = d.basicauthuser();
    s.JSONData = d.jsondata();
    s.DecryptedSecureJSONData = ToMap(d.decryptedsecurejsondata());
    s.Updated = TimeFromEpochMS(d.lastupdatedms());
    s.APIVersion = d.apiversion();
    out.DataSourceInstanceSettings = std::move(s);
  }
  return out;
}

DataQuery FromProto(const pluginv2::DataQuery& q) {
  DataQuery out;
  out.RefID = q.refid();
  out.QueryType = q.querytype();
  out.MaxDataPoints = q.maxdatapoints();
  out.Interval = DurationFromMS(q.intervalms());
  // An absent time range reads as zeros, which TimeFromEpochMS turns into the clock's epoch.
  out.TimeRange.From = TimeFromEpochMS(q.timerange().fromepochms());
  out.TimeRange.To = TimeFromEpochMS(q.timerange().toepochms());
  out.JSON = q.json();
  return out;
}

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req) {
  QueryDataRequest out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Headers = ToMap(req.headers());
  out.Queries.reserve(static_cast<size_t>(req.queries_size()));
  for (const auto& q : req.queries()) out.Queries.push_back(FromProto(q));
  return out;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req) {
  CheckHealthRequest out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Headers = ToMap(req.headers());
  return out;
}

int32_t ResponseStatus(const DataResponse& r) {
  // A status outside 100..599 is replaced. For example, 0, when no status was set, gives kStatusOK
  // without an error and kStatusInternal with one. A status of 404 passes as it is.
  if (r.Status >= 100 && r.Status <= 599) return r.Status;
  return r.Error ? kStatusInternal : kStatusOK;
}

namespace {

// Moves the frames (they can be megabytes each) out of a response that is not const, else copies them.
template <class Response>
void dataToProto(Response& resp, pluginv2::QueryDataResponse* out) {
  auto* responses = out->mutable_responses();
  for (auto& [refId, r] : resp.Responses) {
    pluginv2::DataResponse& dr = (*responses)[refId];
    for (auto& frame : r.Frames) {
      // Response is deduced const for the const overload and non-const for the rvalue overload, so
      // only the rvalue one moves its frames out.
      if constexpr (std::is_const_v<Response>) {
        dr.add_frames(frame);
      } else {
        dr.add_frames(std::move(frame));
      }
    }
    if (r.Error) dr.set_error(r.Error->Message());
    dr.set_status(ResponseStatus(r));
    dr.set_errorsource(r.ErrorSource);
    dr.set_format(pluginv2::ARROW);
  }
}

}  // namespace

void ToProto(const QueryDataResponse& resp, pluginv2::QueryDataResponse* out) { dataToProto(resp, out); }

void ToProto(QueryDataResponse&& resp, pluginv2::QueryDataResponse* out) { dataToProto(resp, out); }

void ToProto(const CheckHealthResult& res, pluginv2::CheckHealthResponse* out) {
  out->set_status(static_cast<pluginv2::CheckHealthResponse_HealthStatus>(res.Status));
  out->set_message(res.Message);
  out->set_jsondetails(res.JSONDetails);
}

namespace {

// Protocol buffer wire form: a length-delimited field's key, and a varint.
constexpr char kFieldOneBytes = 0x0A;  // field 1, length-delimited
constexpr char kFieldTwoBytes = 0x12;  // field 2, length-delimited

void AppendVarint(std::string& out, uint64_t v) {
  uint8_t buf[10];
  // PutVarint fills the tail of buf and returns where the encoding starts. Ten bytes hold the
  // longest varint of a 64-bit value.
  const int64_t start = ovrt::wire::PutVarint(buf, sizeof buf, v);
  out.append(reinterpret_cast<const char*>(buf) + start, sizeof buf - start);
}

size_t VarintSize(uint64_t v) { return static_cast<size_t>(ovrt::wire::SizeVarint(v)); }

// A part of the buffer that owns its bytes.
grpc::Slice OwningSlice(std::string&& bytes) {
  // The slice's destroy callback deletes the heap string, so the bytes stay alive until gRPC
  // releases the slice.
  auto* held = new std::string(std::move(bytes));
  return grpc::Slice(held->data(), held->size(), [](void* p) { delete static_cast<std::string*>(p); }, held);
}

// One entry of the responses map: {1: refId, 2: DataResponse{1: frames..., the other fields}}.
// The small parts are gathered in `head`, which becomes a slice before each frame.
void AppendEntry(const std::string& refId, DataResponse& r, std::vector<grpc::Slice>& slices) {
  // Every field except the frames is serialized on its own. Appended after the frames, it
  // completes the same DataResponse, because a message's fields may come in any order.
  pluginv2::DataResponse rest;
  if (r.Error) rest.set_error(r.Error->Message());
  rest.set_status(ResponseStatus(r));
  rest.set_errorsource(r.ErrorSource);
  rest.set_format(pluginv2::ARROW);
  const std::string restBytes = rest.SerializeAsString();

  size_t valueLen = restBytes.size();
  // Every length is known before any byte is written, because each length prefix must come before
  // its content. For refId "A", one 300-byte frame and 4 rest bytes: valueLen = 4 + 1 + 2 + 300 =
  // 307, and entryLen = 1 + 1 + 1 + 1 + 2 + 307 = 313.
  for (const std::string& f : r.Frames) valueLen += 1 + VarintSize(f.size()) + f.size();
  const size_t entryLen = 1 + VarintSize(refId.size()) + refId.size() + 1 + VarintSize(valueLen) + valueLen;

  std::string head;
  head.push_back(kFieldOneBytes);
  AppendVarint(head, entryLen);
  head.push_back(kFieldOneBytes);
  AppendVarint(head, refId.size());
  head += refId;
  head.push_back(kFieldTwoBytes);
  AppendVarint(head, valueLen);
  for (std::string& f : r.Frames) {
    head.push_back(kFieldOneBytes);
    AppendVarint(head, f.size());
    // Head is handed off before each frame, so small prefix slices alternate with frame slices. An
    // empty frame adds no slice, since its key and zero length are already in head.
    slices.push_back(OwningSlice(std::exchange(head, std::string())));
    if (!f.empty()) slices.push_back(OwningSlice(std::move(f)));
  }
  head += restBytes;
  slices.push_back(OwningSlice(std::move(head)));
}

}  // namespace

grpc::ByteBuffer ToWire(QueryDataResponse&& resp) {
  std::vector<grpc::Slice> slices;
  for (auto& [refId, r] : resp.Responses) AppendEntry(refId, r, slices);
  resp.Responses.clear();
  // The slices own their bytes, so the buffer stays valid after resp is gone.
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace host::backend::convert
