// Encrypted result streams for the tests of reading ahead: a test key, responses of one INT64,
// UINT128 or STRING table "a", their batches as JWE, and a muxer that counts its handlers' calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/results.h"
#include "ovapi/tests/list_stream.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/encryption.h"
#include "ovapi/utils/tests/jwe_encryptor.h"
#include "runtime/no_destructor.h"
#include "runtime/room.h"

namespace ovapi_testing {

using namespace tamrikpb;
using Resp = std::shared_ptr<ExecuteScriptResponse>;
using Item = ListStream::Item;

inline constexpr size_t kMiB = size_t{1} << 20;

// A 2048-bit key made by the test (a fresh RSA-4096 pair costs about a second). The process's
// decryption workers read it (a job's options), and a worker may still be finishing a job as the
// process exits: it lasts until the process ends.
struct TestKey {
  TestKey() : key(jwetest::MakeTestKey()) {
    dec = ovapi::utils::DecryptionOptions::New(key.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  }
  jwetest::TestKey key;
  std::shared_ptr<const ovapi::utils::DecryptionOptions> dec;
};
inline const TestKey& Key() {
  static const ovrt::NoDestructor<TestKey> k;
  return *k;
}

inline Resp WithData(std::shared_ptr<QueryData> d) {
  auto r = std::make_shared<ExecuteScriptResponse>();
  r->Result = std::make_shared<ExecuteScriptResponse_Data>(std::move(d));
  return r;
}

inline Resp Meta(DataType type) {
  auto md = std::make_shared<QueryMetadata>();
  md->ID = "a";
  md->Name = "tbl";
  md->Relation = std::make_shared<Relation>();
  md->Relation->Columns.emplace();
  auto ci = std::make_shared<Relation_ColumnInfo>();
  ci->ColumnName = "v";
  ci->ColumnType = type;
  md->Relation->Columns->push_back(ci);
  auto r = std::make_shared<ExecuteScriptResponse>();
  r->Result = std::make_shared<ExecuteScriptResponse_MetaData>(md);
  return r;
}

// The rows of table "a" with one column: `values` as the column's member `Member`.
template <class Member, class ColumnT, class T>
RowBatchData OneColumn(std::vector<T> values) {
  auto c = std::make_shared<ColumnT>();
  const auto rows = static_cast<int64_t>(values.size());
  c->Data = std::move(values);
  auto col = std::make_shared<Column>();
  col->ColData = std::make_shared<Member>(c);
  RowBatchData b;
  b.TableID = "a";
  b.NumRows = rows;
  b.Cols = std::vector<std::shared_ptr<Column>>{col};
  return b;
}

// Rows first .. first+rows-1 of table "a", one INT64 column.
inline RowBatchData Ints(int64_t first, int64_t rows) {
  std::vector<int64_t> values;
  for (int64_t i = 0; i < rows; ++i) values.push_back(first + i);
  return OneColumn<Column_Int64Data, Int64Column>(std::move(values));
}

// `rows` INT64 values below 100: one byte apiece when encoded, eight in memory.
inline RowBatchData SmallInts(int64_t rows) {
  std::vector<int64_t> values;
  for (int64_t i = 0; i < rows; ++i) values.push_back(i % 100);
  return OneColumn<Column_Int64Data, Int64Column>(std::move(values));
}

// `rows` UINT128 values, each a record of `low` (two bytes apiece encoded for 0).
inline RowBatchData UInt128s(int64_t rows, uint64_t low = 0) {
  std::vector<std::shared_ptr<UInt128>> values;
  for (int64_t i = 0; i < rows; ++i) {
    auto u = std::make_shared<UInt128>();
    u->Low = low;
    values.push_back(u);
  }
  return OneColumn<Column_Uint128Data, UInt128Column>(std::move(values));
}

inline std::string Jwe(const RowBatchData& b) {
  ovrt::Bytes raw = b.Marshal().first;
  return jwetest::Encrypt(Key().key.pkey, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))
      .Compact();
}

// What decrypting and decoding the batch takes at its peak, and what the decoded batch holds, as
// the decoder counts them (in the allocator's bytes).
struct Decoding {
  size_t need = 0;
  size_t held = 0;
};
inline Decoding DecodingOf(const std::string& jwe) {
  ovapi::utils::DecryptJob job;
  job.given.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  job.given.room = SIZE_MAX;
  static_cast<void>(job.Decode(Key().dec.get(), nullptr));
  return {job.need, job.made.held};
}

// What a response decoded from `wire` holds, as the decoder counts it, with its own record.
inline size_t HeldByResponse(std::span<const uint8_t> wire) {
  ovrt::Room room;
  ovrt::Room::Scope scope(room);
  ExecuteScriptResponse r;
  static_cast<void>(r.Unmarshal(wire));
  return room.Held() + ovrt::RecordBlock<ExecuteScriptResponse>();
}

inline Resp Encrypted(const std::string& jwe) {
  auto d = std::make_shared<QueryData>();
  d->EncryptedBatch = ovrt::Bytes(jwe.begin(), jwe.end());
  return WithData(d);
}

// Random letters, which DEFLATE barely shrinks.
inline std::string Letters(size_t n, uint32_t seed) {
  std::string out(n, ' ');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('A' + (seed >> 24) % 58);
  }
  return out;
}

// Rows of table "a", one STRING column.
inline RowBatchData Strings(std::vector<std::string> values) {
  return OneColumn<Column_StringData, StringColumn>(std::move(values));
}

// One column of eight 1 MiB strings of one letter, which DEFLATE shrinks to almost nothing.
inline RowBatchData RepeatedText() { return Strings(std::vector<std::string>(8, std::string(kMiB, 'x'))); }

// A batch of each column type, of every kind of value the decoder stores apart: small and large
// varints, UINT128 zeros and values, short strings, strings just past the inline room, long and
// empty ones.
struct ColumnTypeCase {
  const char* name;
  RowBatchData batch;
};
inline std::vector<ColumnTypeCase> EveryColumnType() {
  constexpr int kN = 50000;
  std::vector<int64_t> small(kN, 7), large(kN, int64_t{1} << 60);
  std::vector<std::string> shortText(kN, "short"), mediumText(kN, std::string(17, 'm')),
      longText(kN / 10, std::string(100, 'x')), empty(kN, "");
  std::vector<ColumnTypeCase> cases;
  cases.push_back({"booleans", OneColumn<Column_BooleanData, BooleanColumn>(std::vector<bool>(kN, true))});
  cases.push_back({"INT64 of small values", OneColumn<Column_Int64Data, Int64Column>(small)});
  cases.push_back({"INT64 of large values", OneColumn<Column_Int64Data, Int64Column>(large)});
  cases.push_back({"TIME64NS", OneColumn<Column_Time64NsData, Time64NSColumn>(large)});
  cases.push_back({"FLOAT64", OneColumn<Column_Float64Data, Float64Column>(std::vector<double>(kN, 1.5))});
  cases.push_back({"UINT128 of zeros", UInt128s(kN)});
  cases.push_back({"UINT128 of values", UInt128s(kN, ~uint64_t{0})});
  cases.push_back({"short strings", OneColumn<Column_StringData, StringColumn>(shortText)});
  cases.push_back({"strings just past the inline room", OneColumn<Column_StringData, StringColumn>(mediumText)});
  cases.push_back({"long strings", OneColumn<Column_StringData, StringColumn>(longText)});
  cases.push_back({"empty strings", OneColumn<Column_StringData, StringColumn>(empty)});
  return cases;
}

// Counts the muxer's and handlers' calls; a handler throws std::bad_alloc at row `throwAtRow`.
class CountingMuxer final : public ovapi::TableMuxer {
 public:
  class Handler final : public ovapi::TableRecordHandler {
   public:
    explicit Handler(CountingMuxer* m) : m_(m) {}
    ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override { return m_->Note(); }
    ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record&) override {
      const int64_t row = m_->rows++;
      if (row == m_->throwAtRow) throw std::bad_alloc();
      if (m_->onRow) m_->onRow(row);
      return m_->Note();
    }
    ovrt::Error HandleDone(const ovrt::Context&) override { return m_->Note(); }

   private:
    CountingMuxer* m_;
  };

  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&,
                                                                       ovapi::types::TableMetadata) override {
    return {std::make_shared<Handler>(this), Note()};
  }
  ovrt::Error Note() {
    calls++;
    return nullptr;
  }

  std::atomic<size_t> calls{0};
  int64_t rows = 0;
  int64_t throwAtRow = -1;
  std::function<void(int64_t row)> onRow;  // called at every row, on the handler's thread
};

}  // namespace ovapi_testing
