// A tiny data source served by the host framework, for testing the framework and the harness.
// It answers from the request alone:
//
// QueryData, per query, from the query's JSON model:
//   {"failCall": "text"}  the whole call fails with "text"
//   {"throw": "text"}     the handler throws (a crashed handler)
//   {"fail": "text"}      this query's response carries the error "text"
//   {"status": n}         this query's response has status n
//   {"barrier": n}        wait until n queries are inside the handler at the same time (at most
//                         20 s; then the query's response carries an error)
//   {"frameBytes": n}     one frame of n bytes 'x'
//   {"sleepMs": n}        wait n ms or until the call is cancelled; the echo frame then tells
//                         which ("cancelled")
//   {"hang": true}        never returns, cancelled or not (a handler that ignores cancellation)
//   otherwise             one frame holding the JSON echo of what the handler received
//                         (refId, queryType, maxDataPoints, intervalMs, fromMs, toMs, json, the
//                         sorted names of the secure settings, and the value of the secure
//                         setting "echo")
// CheckHealth, from the secure settings:
//   "health": "OK" | "ERROR" | "UNKNOWN" (default "OK"), "message", "details"
//   "health": "fail"      the call fails with "health check failed"
//
// Environment: FAKE_PLUGIN_HANDLERS=health serves only the check-health handler.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/backend/backend.h"
#include "host/log/log.h"

namespace {

using namespace host::backend;
using host::log::DefaultLogger;
using nlohmann::json;

int64_t EpochMS(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class Barrier {
 public:
  // True when `n` callers were inside at once.
  bool Arrive(int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    if (inside_ > maxInside_) maxInside_ = inside_;
    cv_.notify_all();
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return maxInside_ >= n; });
    --inside_;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t inside_ = 0;
  int64_t maxInside_ = 0;
};

class FakeDatasource final : public QueryDataHandler, public CheckHealthHandler {
 public:
  ovrt::Result<QueryDataResponse> QueryData(const ovrt::Context& ctx, const QueryDataRequest& req) override {
    DefaultLogger().Info("query data", "queries", req.Queries.size(), "cancelled", ctx.Done());
    QueryDataResponse resp;
    const StringMap& secure = SecureSettings(req.PluginContext);
    for (const DataQuery& q : req.Queries) {
      json model = json::parse(q.JSON, nullptr, false);
      if (model.is_discarded() || !model.is_object()) model = json::object();
      DataResponse& r = resp.Responses[q.RefID];
      if (model.contains("failCall")) return {{}, ovrt::New(model["failCall"].get<std::string>())};
      if (model.contains("throw")) throw std::runtime_error(model["throw"].get<std::string>());
      if (model.contains("status")) r.Status = model["status"].get<int32_t>();
      if (model.contains("fail")) {
        r.Error = ovrt::New(model["fail"].get<std::string>());
        continue;
      }
      if (model.contains("barrier")) {
        if (!barrier_.Arrive(model["barrier"].get<int64_t>())) r.Error = ovrt::New("barrier timeout");
      }
      if (model.contains("hang")) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      bool cancelled = false;
      if (model.contains("sleepMs")) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(model["sleepMs"].get<int64_t>());
        while (std::chrono::steady_clock::now() < until && !(cancelled = ctx.Done())) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (model.contains("frameBytes")) {
        r.Frames.push_back(std::string(model["frameBytes"].get<size_t>(), 'x'));
        continue;
      }
      json keys = json::array();
      for (const auto& [k, v] : secure) keys.push_back(k);
      json echo = {
          {"refId", q.RefID},
          {"queryType", q.QueryType},
          {"maxDataPoints", q.MaxDataPoints},
          {"intervalMs", std::chrono::duration_cast<std::chrono::milliseconds>(q.Interval).count()},
          {"fromMs", EpochMS(q.TimeRange.From)},
          {"toMs", EpochMS(q.TimeRange.To)},
          {"json", q.JSON},
          {"secureKeys", keys},
          {"echo", secure.count("echo") ? secure.at("echo") : ""},
          {"hasSettings", req.PluginContext.DataSourceInstanceSettings.has_value()},
          {"cancelled", cancelled},
      };
      r.Frames.push_back(echo.dump());
    }
    return {std::move(resp), nullptr};
  }

  ovrt::Result<CheckHealthResult> CheckHealth(const ovrt::Context&, const CheckHealthRequest& req) override {
    const StringMap& s = SecureSettings(req.PluginContext);
    auto get = [&](const char* k) { return s.count(k) ? s.at(k) : std::string(); };
    std::string health = get("health");
    if (health == "fail") return {{}, ovrt::New("health check failed")};
    CheckHealthResult res;
    res.Status = health == "ERROR" ? HealthStatus::Error : health == "UNKNOWN" ? HealthStatus::Unknown : HealthStatus::Ok;
    res.Message = get("message");
    res.JSONDetails = get("details");
    DefaultLogger().Warn(res.Message);
    return {std::move(res), nullptr};
  }

 private:
  Barrier barrier_;
};

}  // namespace

int main() {
  auto ds = std::make_shared<FakeDatasource>();
  ServeOpts opts;
  const char* handlers = std::getenv("FAKE_PLUGIN_HANDLERS");
  if (!handlers || std::string(handlers) != "health") opts.QueryDataHandler = ds;
  opts.CheckHealthHandler = ds;
  if (ovrt::Error err = Serve(opts)) {
    DefaultLogger().Error(ovrt::Text(err));
    return 1;
  }
  return 0;
}
