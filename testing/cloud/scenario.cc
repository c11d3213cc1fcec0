#include "testing/cloud/scenario.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

namespace standin {

// Returns the first entry whose match is empty or occurs in the script, so an empty match catches
// every script and must come after the more specific entries. For example, with entries "bad" then
// "", the script "other" runs the second. Returns null when none matches.
const ScriptRun* Scenario::Find(const std::string& script) const {
  for (const ScriptRun& run : scripts) {
    if (run.match.empty() || script.find(run.match) != std::string::npos) return &run;
  }
  return nullptr;
}

namespace {

// Hands the JSON subtree to protobuf's JSON parser as text; a parse failure becomes an error
// naming `what` and the parser's message.
template <class M>
ovrt::Error fromJSON(const nlohmann::json& j, M* m, const char* what) {
  auto status = google::protobuf::util::JsonStringToMessage(j.dump(), m);
  if (!status.ok()) {
    return ovrt::Errorf("scenario: bad %s: %s", what, std::string(status.message()).c_str());
  }
  return nullptr;
}

// Reads {"code": n, "message": "..."}. The code must be a JSON integer and is cast to
// grpc::StatusCode as it stands; a missing message becomes empty.
ovrt::Error statusFromJSON(const nlohmann::json& j, grpc::StatusCode* code, std::string* message) {
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) {
    return ovrt::New("scenario: a status needs an integer \"code\"");
  }
  *code = static_cast<grpc::StatusCode>(j["code"].get<int>());
  *message = j.value("message", "");
  return nullptr;
}

}  // namespace

ovrt::Result<Scenario> Scenario::FromJSON(const std::string& text) {
  Scenario s;
  // Parses without exceptions, so malformed text shows as a discarded value. The try block below
  // then catches the type errors nlohmann raises when json::value meets a field of the wrong type.
  // Every error return still carries the partly built scenario.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {s, ovrt::New("scenario: not a JSON object")};
  try {
    s.apiKey = j.value("apiKey", "");
    if (j.contains("clusters")) {
      // Each cluster is appended and then filled, so the order of the JSON array is the order
      // GetClusterInfo answers in.
      for (const auto& c : j["clusters"]) {
        if (auto err = fromJSON(c, &s.clusters.emplace_back(), "cluster")) return {s, err};
      }
    }
    if (j.contains("clustersError")) {
      std::pair<grpc::StatusCode, std::string> e;
      if (auto err = statusFromJSON(j["clustersError"], &e.first, &e.second)) return {s, err};
      s.clustersError = e;
    }
    if (j.contains("scripts")) {
      for (const auto& js : j["scripts"]) {
        ScriptRun& run = s.scripts.emplace_back();
        run.match = js.value("match", "");
        // An entry encrypts by default. "form" defaults to "compact", which leaves run.form at
        // ScriptRun's default; "json" selects the flattened JSON serialization.
        run.encrypt = js.value("encrypt", true);
        std::string form = js.value("form", "compact");
        if (form == "json") {
          run.form = JWEForm::FlattenedJSON;
        } else if (form != "compact") {
          return {s, ovrt::Errorf("scenario: unknown JWE form %s", form.c_str())};
        }
        // An entry without steps stays with an empty step list, so a matching call ends at once
        // with OK and no messages.
        if (!js.contains("steps")) continue;
        for (const auto& jstep : js["steps"]) {
          Step& step = run.steps.emplace_back();
          // The keys are tried in the order response, status, hang, so a step naming several takes
          // the first; "hang": false counts as absent and falls to the error.
          if (jstep.contains("response")) {
            step.kind = Step::Kind::Response;
            if (auto err = fromJSON(jstep["response"], &step.response, "response")) return {s, err};
          } else if (jstep.contains("status")) {
            step.kind = Step::Kind::Status;
            if (auto err = statusFromJSON(jstep["status"], &step.code, &step.message)) return {s, err};
          } else if (jstep.value("hang", false)) {
            step.kind = Step::Kind::Hang;
          } else {
            return {s, ovrt::New("scenario: a step needs \"response\", \"status\" or \"hang\"")};
          }
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return {s, ovrt::Errorf("scenario: %s", e.what())};
  }
  return {s, nullptr};
}

// Builds a cluster whose id is (high, low); its pretty name is the name prefixed with "pretty ".
stockcloud::ClusterInfo Cluster(uint64_t high, uint64_t low, const std::string& name,
                                stockcloud::ClusterStatus status, const std::string& version) {
  stockcloud::ClusterInfo c;
  c.mutable_id()->set_high_bits(high);
  c.mutable_id()->set_low_bits(low);
  c.set_cluster_name(name);
  c.set_pretty_cluster_name("pretty " + name);
  c.set_status(status);
  c.set_tamrik_version(version);
  return c;
}

// A response step carrying a table's metadata; each Col becomes one column described as "desc of
// <name>".
Step Meta(const std::string& id, const std::string& name, std::initializer_list<Col> cols) {
  Step s;
  auto* md = s.response.mutable_meta_data();
  md->set_id(id);
  md->set_name(name);
  auto* rel = md->mutable_relation();
  for (const Col& c : cols) {
    auto* ci = rel->add_columns();
    ci->set_column_name(c.name);
    ci->set_column_type(c.type);
    ci->set_column_semantic_type(c.semantic);
    ci->set_column_desc("desc of " + c.name);
  }
  return s;
}

// A response step with an empty row batch for table `id`; eow always mirrors eos.
Step Batch(const std::string& id, int64_t numRows, bool eos) {
  Step s;
  auto* b = s.response.mutable_data()->mutable_batch();
  b->set_table_id(id);
  b->set_num_rows(numRows);
  b->set_eos(eos);
  b->set_eow(eos);
  return s;
}

// Appends one column to the step's batch. Each Add* call adds a new column, so the calls must
// follow the order of the columns given to Meta.
stockpb::Column* AddCol(Step& batch) { return batch.response.mutable_data()->mutable_batch()->add_cols(); }

void AddBools(Step& batch, std::initializer_list<bool> v) {
  auto* d = AddCol(batch)->mutable_boolean_data();
  for (bool x : v) d->add_data(x);
}
void AddInt64s(Step& batch, std::initializer_list<int64_t> v) {
  auto* d = AddCol(batch)->mutable_int64_data();
  for (int64_t x : v) d->add_data(x);
}
// Each pair is the (high, low) halves of one 128-bit value.
void AddUInt128s(Step& batch, std::initializer_list<std::pair<uint64_t, uint64_t>> highLow) {
  auto* d = AddCol(batch)->mutable_uint128_data();
  for (auto [h, l] : highLow) {
    auto* u = d->add_data();
    u->set_high(h);
    u->set_low(l);
  }
}
void AddTimes(Step& batch, std::initializer_list<int64_t> ns) {
  auto* d = AddCol(batch)->mutable_time64ns_data();
  for (int64_t x : ns) d->add_data(x);
}
void AddFloats(Step& batch, std::initializer_list<double> v) {
  auto* d = AddCol(batch)->mutable_float64_data();
  for (double x : v) d->add_data(x);
}
void AddStrings(Step& batch, std::initializer_list<std::string> v) {
  auto* d = AddCol(batch)->mutable_string_data();
  for (const auto& x : v) d->add_data(x);
}

// A response step carrying only execution statistics: bytes and records processed, then execution
// and compilation times in nanoseconds.
Step Stats(int64_t bytes, int64_t records, int64_t execNs, int64_t compileNs) {
  Step s;
  auto* st = s.response.mutable_data()->mutable_execution_stats();
  st->set_bytes_processed(bytes);
  st->set_records_processed(records);
  st->mutable_timing()->set_execution_time_ns(execNs);
  st->mutable_timing()->set_compilation_time_ns(compileNs);
  return s;
}

// A response step whose message carries the Tamrik's own status, not a gRPC status, so the call
// itself still ends OK. Each tuple (line, column, message) becomes one compiler error detail.
Step TamrikStatus(int32_t code, const std::string& message,
                  std::initializer_list<std::tuple<uint64_t, uint64_t, std::string>> compilerErrors) {
  Step s;
  auto* st = s.response.mutable_status();
  st->set_code(code);
  st->set_message(message);
  for (const auto& [line, col, msg] : compilerErrors) {
    auto* ce = st->add_error_details()->mutable_compiler_error();
    ce->set_line(line);
    ce->set_column(col);
    ce->set_message(msg);
  }
  return s;
}

// Unlike TamrikStatus, this ends the gRPC call itself: ExecuteScript returns this status at this
// step, and later steps are not played.
Step EndWith(grpc::StatusCode code, const std::string& message) {
  Step s;
  s.kind = Step::Kind::Status;
  s.code = code;
  s.message = message;
  return s;
}

// A step at which ExecuteScript stops sending and waits until the call is cancelled, the cloud
// stops, or its time limit passes.
Step Hang() {
  Step s;
  s.kind = Step::Kind::Hang;
  return s;
}

}  // namespace standin
