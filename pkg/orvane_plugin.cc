#include "pkg/orvane_plugin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "host/data/arrow.h"
#include "host/log/log.h"
#include "ovapi/opts.h"
#include "ovapi/tamrik.h"
#include "runtime/text.h"

namespace pkg {

namespace {

host::log::Logger& logger() { return host::log::DefaultLogger(); }

// ---------------------------------------------------------------------------------------------
// Query model decoding

// Folds a key for the case-insensitive match: ASCII letters to lower case, and the two non-ASCII
// characters whose simple case folding is an ASCII letter (KELVIN SIGN to k, LONG S to s).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
        static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      i += 1;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Which of `names` `key` selects: the exact match, or else the first match without regard to case.
int matchKey(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view name : names) {
    if (key == name) return i;
    ++i;
  }
  const std::string folded = foldKey(key);
  i = 0;
  for (std::string_view name : names) {
    if (folded == foldKey(name)) return i;
    ++i;
  }
  return -1;
}

// The deepest nesting of arrays and objects, counted together, that a document may have.
constexpr int kMaxDepth = 10000;

// A streaming decoder of the query model, so that a key given twice is decoded twice (a later body
// object changes only the keys it carries), as the model's JSON rules require.
class ModelDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ModelDecoder(queryModel& model) : model_(model) {}

  ovrt::Error Err() const { return err_; }

  bool null() override { return Scalar(Kind::Null, nullptr); }
  bool boolean(bool) override { return Scalar(Kind::Bool, nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(Kind::Number, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::Number, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::Number, nullptr); }
  bool string(string_t& val) override { return Scalar(Kind::String, &val); }
  bool binary(binary_t&) override { return Scalar(Kind::String, nullptr); }

  bool start_object(std::size_t) override {
    if (!Enter()) return false;
    if (skip_ > 0) return ++skip_, true;
    switch (Target()) {
      case Slot::Top: state_ = State::InModel; return true;
      case Slot::Body: state_ = State::InBody; return true;
      case Slot::Ignored: skip_ = 1; return true;
      default: TypeError("object"); skip_ = 1; return true;
    }
  }
  bool end_object() override {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    state_ = state_ == State::InBody ? State::InModel : State::Done;
    slot_ = Slot::None;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Enter()) return false;
    if (skip_ > 0) return ++skip_, true;
    if (Target() != Slot::Ignored) TypeError("array");
    skip_ = 1;
    return true;
  }
  bool end_array() override {
    --depth_;
    --skip_;
    if (skip_ == 0) slot_ = Slot::None;
    return true;
  }
  bool key(string_t& val) override {
    if (skip_ > 0) return true;
    if (state_ == State::InModel) {
      switch (matchKey(val, {"queryType", "queryBody"})) {
        case 0: slot_ = Slot::QueryType; break;
        case 1: slot_ = Slot::Body; break;
        default: slot_ = Slot::Ignored; break;
      }
    } else {
      switch (matchKey(val, {"OvlScript", "clusterID"})) {
        case 0: slot_ = Slot::OvlScript; break;
        case 1: slot_ = Slot::ClusterID; break;
        default: slot_ = Slot::Ignored; break;
      }
    }
    field_ = val;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastRead, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the reader's "[json.exception.parse_error.N] " prefix.
    if (size_t close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    syntax_ = SyntaxError{std::move(what), lastRead, position};
    return false;
  }

  // The reader's refusal of the text: its message, the excerpt of the bytes it last read (control
  // characters escaped) as the message quotes it, and where those bytes end.
  struct SyntaxError {
    std::string message;
    std::string lastRead;
    size_t position = 0;
  };
  const std::optional<SyntaxError>& SyntaxErr() const { return syntax_; }

  // Whether the reading stopped at an array or object nested deeper than kMaxDepth.
  bool TooDeep() const { return tooDeep_; }

 private:
  enum class Kind { Null, Bool, Number, String };
  enum class State { Start, InModel, InBody, Done };
  enum class Slot { None, Top, QueryType, Body, OvlScript, ClusterID, Ignored };

  // One level deeper; false, and the reading stops, beyond the limit.
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = true;
    return false;
  }

  // The slot the next value goes to.
  Slot Target() const { return state_ == State::Start ? Slot::Top : slot_; }

  bool Scalar(Kind kind, string_t* text) {
    if (skip_ > 0) return true;
    const Slot target = Target();
    slot_ = Slot::None;
    if (kind == Kind::Null || target == Slot::Ignored) return true;
    std::string* dest = nullptr;
    switch (target) {
      case Slot::QueryType: dest = &model_.QueryType; break;
      case Slot::OvlScript: dest = &model_.QueryBody.OvlScript; break;
      case Slot::ClusterID: dest = &model_.QueryBody.ClusterID; break;
      default: break;
    }
    if (dest != nullptr && kind == Kind::String && text != nullptr) {
      *dest = std::move(*text);
      return true;
    }
    TypeError(kind == Kind::Bool ? "bool" : kind == Kind::Number ? "number" : "string", target);
    return true;
  }

  void TypeError(const char* what) { TypeError(what, Target()); }
  void TypeError(const char* what, Slot target) {
    if (err_) return;  // the first type error is the one reported
    if (target == Slot::Top) {
      err_ = ovrt::Errorf("json: cannot unmarshal %s into a query model", what);
    } else {
      const char* type = target == Slot::Body ? "object" : "string";
      err_ = ovrt::Errorf("json: cannot unmarshal %s into field %s of type %s", what, field_.c_str(), type);
    }
  }

  queryModel& model_;
  State state_ = State::Start;
  Slot slot_ = Slot::None;
  int skip_ = 0;  // depth of a value being skipped
  int depth_ = 0;  // arrays and objects open
  bool tooDeep_ = false;
  std::string field_;
  ovrt::Error err_;
  std::optional<SyntaxError> syntax_;
};

// Unicode's White_Space property.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The surrogate range of a \uXXXX escape at `at` (six characters): 1 high, 2 low, 0 neither or not
// an escape.
int surrogateAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return 0;
  unsigned v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return 0;
    }
    v = v << 4 | d;
  }
  if (v >= 0xD800 && v <= 0xDBFF) return 1;
  if (v >= 0xDC00 && v <= 0xDFFF) return 2;
  return 0;
}

// The length of the JSON number at the start of `text`, or 0 when it does not start with one.
size_t numberLength(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// U+FFFD, which the model reads in place of each byte of a string that does not start a
// well-formed UTF-8 character (a stray continuation byte, an overlong form, an encoded surrogate, a
// code point past U+10FFFF, a sequence cut short) and of each \uXXXX escape of half a surrogate pair.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
// Stands for an ill-formed byte where the mended text must keep the document's length.
constexpr std::string_view kIllFormedPlaceholder = "?";
// Skipped by the reader at the start of its input; no value starts with it in the model's rules.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The reader refuses three things that the model reads: a number beyond the range of a double and a
// \uXXXX escape of half a surrogate pair, both valid JSON, and a string holding bytes that are not
// well-formed UTF-8. The model reads the first as any other number (skipped under a key it does
// not name, a type error under one it does), the second as U+FFFD and each ill-formed byte as
// U+FFFD too. When `json` holds any of them, `out` becomes a copy of it with each such number
// written as a finite number of the same length and first character that ends in its exponent
// ("-1e400" as "-0e000", "25e999" as "2e0000"), each such escape as \ufffd and each ill-formed byte
// as `illFormed`; false when there is nothing to mend. The reader then splits the mended text into
// the same tokens as `json`, so a document is refused exactly when the text as sent is not JSON;
// with a one-byte `illFormed` the tokens also stand at the same places, so the reader refuses at
// the same position (a zero padded with blanks would join a number before it: "5-1e400" is two
// numbers, "50    " one).
bool mendValidJSON(std::string_view json, std::string_view illFormed, std::string& out) {
  bool mended = false;
  size_t copied = 0;  // json[0, copied) is in `out`, mended
  auto edit = [&](size_t at, size_t length, std::string_view with) {
    if (!mended) out.clear();
    mended = true;
    out.append(json.substr(copied, at - copied)).append(with);
    copied = at + length;
  };
  bool inString = false;
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        if (const int half = surrogateAt(json, i)) {
          if (half == 1 && surrogateAt(json, i + 6) == 2) {
            i += 12;
            continue;
          }
          edit(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        i += 2;  // the escaped character, whatever it is, is not the string's end
        continue;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const size_t length = ovrt::DecodeUTF8(json.substr(i)).len;
        if (length == 0) edit(i, 1, illFormed);
        i += std::max<size_t>(length, 1);
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t len = numberLength(json.substr(i));
      if (len == 0) break;  // not JSON from here on: the reader says where
      const std::string number(json.substr(i, len));
      if (!std::isfinite(std::strtod(number.c_str(), nullptr))) {
        // At least five characters ("1e309"), six with a sign. Ending in exponent digits, the
        // mended number is continued by no more characters than the number as sent (whose last
        // digits a further digit would continue): "1e4001e5" stays two numbers.
        std::string finite(len, '0');
        finite[0] = c;
        finite[c == '-' ? 2 : 1] = 'e';
        edit(i, len, finite);
      }
      i += len;
      continue;
    }
    ++i;
  }
  if (mended) out.append(json.substr(copied));
  return mended;
}

// The reader's control-character escape in its excerpts of the input.
std::string excerptOf(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      out += ovrt::Sprintf("<U+%.4X>", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The reader's message about the mended copy of `sent`, quoting `sent`: the bytes that the reader
// last read (`lastRead`, escaped) end at `position`, and both texts have the same length.
std::string quoteAsSent(std::string message, const std::string& lastRead, size_t position, std::string_view sent,
                        std::string_view mended) {
  const std::string quoted = "; last read: '" + lastRead + "'";
  const size_t at = message.find(quoted);
  if (at == std::string::npos) return message;
  // The bytes read end where the reader stopped (the end of the input is not one of them): walk
  // back over the mended bytes until their escaped form is the excerpt.
  const size_t end = std::min(position, mended.size());
  size_t start = end;
  size_t length = 0;
  while (start > 0 && length < lastRead.size()) {
    --start;
    length += static_cast<unsigned char>(mended[start]) <= 0x1F ? 8 : 1;
  }
  if (excerptOf(mended.substr(start, end - start)) != lastRead) return message;
  return message.replace(at, quoted.size(), "; last read: '" + excerptOf(sent.substr(start, end - start)) + "'");
}

void readJSON(std::string_view text, ModelDecoder& decoder) {
  nlohmann::json::sax_parse(text.begin(), text.end(), &decoder, nlohmann::json::input_format_t::json, true);
}

// The reader's refusal of `json`, read in a mended copy of the document's own length, so that its
// position and excerpt are those of the document as sent; a NUL byte at `nul` (npos: none), which
// the reader would take for the end of the input, is given to it as another control character.
// `otherwise` when the copy is read (not the case for a document that the reader refused).
ovrt::Error refusalAsSent(std::string_view json, size_t nul, ovrt::Error otherwise) {
  std::string copy;
  if (!mendValidJSON(json, kIllFormedPlaceholder, copy)) copy.assign(json);
  if (nul != std::string_view::npos) copy[nul] = '\x01';
  queryModel scratch;
  ModelDecoder decoder(scratch);
  readJSON(copy, decoder);
  const auto& syntax = decoder.SyntaxErr();
  if (!syntax) return otherwise;
  return ovrt::New(quoteAsSent(syntax->message, syntax->lastRead, syntax->position, json, copy));
}

// A refusal in the reader's form of a byte that the reader would take: `what` about the byte at
// `at`, with the line and column at which the reader has just read it.
ovrt::Error refusal(std::string_view json, size_t at, std::string_view what) {
  const std::string_view before = json.substr(0, at);
  const size_t newline = before.rfind('\n');
  const size_t column = at - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  return ovrt::Errorf("parse error at line %zu, column %zu: syntax error while parsing value - %.*s", line, column,
                      static_cast<int>(what.size()), what.data());
}

// Where the first array or object nested deeper than `limit` opens, in a document that is JSON up
// to there (its end when there is none).
size_t openingBeyond(std::string_view json, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return json.size();
}

}  // namespace

std::string trimSpace(std::string_view text) {
  // Bytes that are not valid UTF-8, overlong forms included, are no white space: they stop the
  // trimming at either end.
  while (!text.empty()) {
    const ovrt::UTF8Char c = ovrt::DecodeUTF8(text);
    if (c.len == 0 || !isSpace(c.code)) break;
    text.remove_prefix(c.len);
  }
  while (!text.empty()) {
    const ovrt::UTF8Char c = ovrt::DecodeLastUTF8(text);
    if (c.len == 0 || !isSpace(c.code)) break;
    text.remove_suffix(c.len);
  }
  return std::string(text);
}

ovrt::Error decodeQueryModel(std::string_view json, queryModel& model) {
  if (json.empty()) return ovrt::New("unexpected end of JSON input");
  // The reader skips a leading byte-order mark; to the model it is a byte that starts no value.
  if (json.starts_with(kByteOrderMark)) return refusal(json, 0, "invalid literal; last read: '\xEF'");
  std::string mended;
  const bool isMended = mendValidJSON(json, kReplacementChar, mended);
  const std::string_view read = isMended ? std::string_view(mended) : json;
  ModelDecoder decoder(model);
  readJSON(read, decoder);
  if (const auto& syntax = decoder.SyntaxErr()) {
    if (!isMended) return ovrt::New(syntax->message);
    if (read.size() == json.size()) {
      return ovrt::New(quoteAsSent(syntax->message, syntax->lastRead, syntax->position, json, mended));
    }
    return refusalAsSent(json, std::string_view::npos, ovrt::New(syntax->message));
  }
  if (decoder.TooDeep()) return refusal(json, openingBeyond(json, kMaxDepth), "exceeded max depth");
  // The reader takes a NUL byte for the end of the input. Having read a whole value, it met none
  // before the value's end, so the first NUL byte of the document stands after it.
  if (const size_t nul = json.find('\0'); nul != std::string_view::npos) {
    return refusalAsSent(json, nul,
                         refusal(json, nul, "invalid literal; last read: '<U+0000>'; expected end of input"));
  }
  return decoder.Err();
}

ovrt::Result<std::shared_ptr<ovapi::Client>> createClient(const ovrt::Context& ctx, std::string_view apiKey,
                                                          const std::string& cloudAddr) {
  std::string key = trimSpace(apiKey);
  std::vector<ovapi::ClientOpt> opts{ovapi::WithAPIKey(std::move(key))};
  if (!cloudAddr.empty()) opts.push_back(ovapi::WithCloudAddr(cloudAddr));
  return ovapi::NewClient(ctx, opts);
}

namespace {

std::string setting(const host::backend::StringMap& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace

ovrt::Result<DataResponse> OrvaneDatasource::query(const ovrt::Context& ctx, const host::backend::DataQuery& query,
                                                   const host::backend::StringMap& secureSettings) {
  const std::string apiKey = setting(secureSettings, "apiKey");
  const std::string cloudAddr = setting(secureSettings, "cloudAddr");
  const std::string defaultClusterID = setting(secureSettings, "clusterId");

  queryModel model;
  if (ovrt::Error err = decodeQueryModel(query.JSON, model)) {
    return {DataResponse{}, ovrt::Wrapf(err, "error unmarshalling JSON: %s", err->Message().c_str())};
  }

  auto [client, err] = createClient(ctx, apiKey, cloudAddr);
  if (err) return {DataResponse{}, ovrt::Wrapf(err, "error creating Orvane Client: %s", err->Message().c_str())};

  const std::string clusterID =
      trimSpace(!model.QueryBody.ClusterID.empty() ? model.QueryBody.ClusterID : defaultClusterID);
  if (model.QueryType != kGetClustersQuery && model.QueryBody.ClusterID.empty() && clusterID.empty()) {
    return {DataResponse{},
            ovrt::New("no clusterID present in the request or default clusterID configured. Please set "
                      "`orvaneCluster` dashboard variable to `Orvane Datasource`->`Clusters`")};
  }

  OrvaneQueryProcessor processor(client);
  const QueryType& type = model.QueryType;
  if (type == kGetPodsQuery) return processor.queryScript(ctx, kPodsQuery, query, clusterID);
  if (type == kGetNodesQuery) return processor.queryScript(ctx, kNodesQuery, query, clusterID);
  if (type == kGetServicesQuery) return processor.queryScript(ctx, kServicesQuery, query, clusterID);
  if (type == kGetNamespacesQuery) return processor.queryScript(ctx, kNamespacesQuery, query, clusterID);
  if (type == kRunScriptQuery) return processor.queryScript(ctx, model.QueryBody.OvlScript, query, clusterID);
  if (type == kGetClustersQuery) return processor.queryClusters(ctx);
  return {DataResponse{}, ovrt::Errorf("unknown query type: %s", type.c_str())};
}

ovrt::Result<host::backend::DataResponse> encodeDataResponse(DataResponse response, const std::string& refID) {
  host::backend::DataResponse out;
  out.Error = response.Error;
  out.Status = response.Error ? 0 : host::backend::kStatusOK;
  for (host::data::Frame& frame : response.Frames) {
    if (frame.RefID.empty()) frame.RefID = refID;
    if (auto err = host::data::MarshalArrow(frame, out.Frames.emplace_back())) {
      return {host::backend::DataResponse{}, err};
    }
    frame = host::data::Frame();  // encoded: its columns are not needed any more
  }
  return {std::move(out), nullptr};
}

ovrt::Result<host::backend::QueryDataResponse> OrvaneDatasource::QueryData(
    const ovrt::Context& ctx, const host::backend::QueryDataRequest& req) {
  host::backend::QueryDataResponse response;
  const host::backend::StringMap& secureSettings = host::backend::SecureSettings(req.PluginContext);
  for (const host::backend::DataQuery& q : req.Queries) {
    auto [result, err] = query(ctx, q, secureSettings);
    if (err) return {std::move(response), err};
    auto [encoded, encErr] = encodeDataResponse(std::move(result), q.RefID);
    if (encErr) return {std::move(response), encErr};
    response.Responses[q.RefID] = std::move(encoded);
  }
  return {std::move(response), nullptr};
}

ovrt::Result<host::backend::CheckHealthResult> OrvaneDatasource::CheckHealth(
    const ovrt::Context& ctx, const host::backend::CheckHealthRequest& req) {
  const host::backend::StringMap& secureSettings = host::backend::SecureSettings(req.PluginContext);
  host::backend::CheckHealthResult result;
  result.Status = host::backend::HealthStatus::Ok;
  result.Message = "Connection to Orvane cluster successfully configured";

  auto [client, err] = createClient(ctx, setting(secureSettings, "apiKey"), setting(secureSettings, "cloudAddr"));
  if (err) {
    result.Status = host::backend::HealthStatus::Error;
    result.Message = ovrt::Sprintf("Error connecting Orvane client: %s", err->Message().c_str());
  }
  const std::string clusterID = setting(secureSettings, "clusterId");
  if (result.Status == host::backend::HealthStatus::Ok && !clusterID.empty()) {
    auto [tamrik, tkErr] = client->NewTamrikClient(ctx, clusterID);
    if (tkErr) {
      result.Status = host::backend::HealthStatus::Error;
      result.Message = ovrt::Sprintf("Unable to create Tamrik Client: %s, clusterID: '%s'",
                                     tkErr->Message().c_str(), clusterID.c_str());
    }
  }
  logger().Warn(result.Message);
  return {std::move(result), nullptr};
}

}  // namespace pkg
