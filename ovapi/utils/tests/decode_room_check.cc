// What decoding holds is what the decoder counts: against every block the program allocates on
// the decoding thread, the room's count covers what a decoded batch holds and the most held at
// once, and a room of less than that stops the decode before it takes more.
//
// A test binary of its own: it replaces the C library's malloc, calloc, realloc, free and their
// aligned forms (which operator new and delete, zlib and OpenSSL all reach) to meter each block on
// the thread that decodes, at the C library's block for the bytes asked, the unit the room counts
// in, worked out by the C library's own rule (heapcount::CLibraryBlock), never by the room's
// ovrt::AllocatorBlock, with which the meter would fall short as the room does. Under
// AddressSanitizer, whose allocator cannot be replaced, its malloc and free hooks meter the same
// blocks at the same size, for the bytes the sanitizer says each block holds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovapi/proto/register.h"
#include "ovapi/tests/read_ahead_fixtures.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/rowbatch.h"
#include "ovapi/utils/tests/allocated.h"
#include "runtime/room.h"
#include "runtime/tests/heap_count.h"

namespace {

// The blocks handed out on this thread while metering, at the allocator's size for each block's
// bytes, now and at most.
thread_local bool metering = false;
thread_local int64_t meteredNow = 0;
thread_local int64_t meteredPeak = 0;

void Metered(size_t n, int sign) noexcept {
  if (!metering) return;
  meteredNow += sign * static_cast<int64_t>(heapcount::CLibraryBlock(n));
  if (meteredNow > meteredPeak) meteredPeak = meteredNow;
}

}  // namespace

#if defined(OV_ADDRESS_SANITIZER)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
namespace {
void OnMalloc(const volatile void* p, size_t) {
  if (metering && p != nullptr) Metered(__sanitizer_get_allocated_size(p), +1);
}
void OnFree(const volatile void* p) {
  if (metering && p != nullptr) Metered(__sanitizer_get_allocated_size(p), -1);
}
// The sanitizer's allocator says how many bytes each block holds (the bytes asked): the hooks meter
// those.
const int hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
// Each block carries the bytes asked for and where the C library's block begins in a header of
// its own, so that its freeing is metered at the same size.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}
namespace {
constexpr size_t kHeader = 16;
struct Header {
  size_t n;
  void* base;
};
Header* HeaderOf(void* q) { return static_cast<Header*>(static_cast<void*>(static_cast<unsigned char*>(q) - kHeader)); }
void* Finish(void* base, unsigned char* user, size_t n) {
  *HeaderOf(user) = Header{n, base};
  Metered(n, +1);
  return user;
}
void* Aligned(size_t align, size_t n) {
  align = std::max(align, kHeader);
  if (n > SIZE_MAX - align) return nullptr;
  void* base = __libc_memalign(align, n + align);
  return base == nullptr ? nullptr : Finish(base, static_cast<unsigned char*>(base) + align, n);
}
}  // namespace
extern "C" {
void* malloc(size_t n) noexcept {
  if (n > SIZE_MAX - kHeader) return nullptr;
  void* base = __libc_malloc(n + kHeader);
  return base == nullptr ? nullptr : Finish(base, static_cast<unsigned char*>(base) + kHeader, n);
}
void free(void* q) noexcept {
  if (q == nullptr) return;
  const Header h = *HeaderOf(q);
  Metered(h.n, -1);
  __libc_free(h.base);
}
void* calloc(size_t count, size_t size) noexcept {
  if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
  void* base = __libc_calloc(1, count * size + kHeader);
  return base == nullptr ? nullptr : Finish(base, static_cast<unsigned char*>(base) + kHeader, count * size);
}
void* realloc(void* q, size_t n) noexcept {
  if (q == nullptr) return malloc(n);
  if (n == 0) {
    free(q);
    return nullptr;
  }
  const Header h = *HeaderOf(q);
  if (h.base != static_cast<unsigned char*>(q) - kHeader) {  // an aligned block: moved by hand
    void* next = malloc(n);
    if (next == nullptr) return nullptr;
    std::memcpy(next, q, std::min(n, h.n));
    free(q);
    return next;
  }
  if (n > SIZE_MAX - kHeader) return nullptr;
  void* base = __libc_realloc(h.base, n + kHeader);
  if (base == nullptr) return nullptr;
  Metered(h.n, -1);
  return Finish(base, static_cast<unsigned char*>(base) + kHeader, n);
}
void* memalign(size_t align, size_t n) noexcept { return Aligned(align, n); }
void* aligned_alloc(size_t align, size_t n) noexcept { return Aligned(align, n); }
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  void* p = Aligned(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) noexcept { return Aligned(4096, n); }
void* pvalloc(size_t n) noexcept { return Aligned(4096, (n + 4095) / 4096 * 4096); }
size_t malloc_usable_size(void* q) noexcept { return q == nullptr ? 0 : HeaderOf(q)->n; }
}
#endif

namespace {

using namespace tamrikpb;
using namespace ovapi_testing;

// Meters what runs on this thread from its making to Stop.
struct Meter {
  Meter() {
    meteredNow = meteredPeak = 0;
    metering = true;
  }
  ~Meter() { metering = false; }
  void Stop() { metering = false; }
  int64_t Now() const { return meteredNow; }
  int64_t Peak() const { return meteredPeak; }
};

// ---- encodings written by hand, keys as the decoder reads them ----

void Varint(ovrt::Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}
// A key whose field number is `field` + alias * 2^32: the decoder keeps the low 32 bits, so it
// reads it as `field`.
void PutKey(ovrt::Bytes& b, uint64_t field, int wt, uint64_t alias) { Varint(b, ((field + (alias << 32)) << 3) | wt); }
ovrt::Bytes Delimited(uint64_t field, uint64_t alias, const ovrt::Bytes& payload) {
  ovrt::Bytes b;
  PutKey(b, field, 2, alias);
  Varint(b, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
ovrt::Bytes Join(std::initializer_list<ovrt::Bytes> parts) {
  ovrt::Bytes b;
  for (const ovrt::Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Where a key is aliased: the batch's columns, its table ID, the column's member, the member's
// data.
enum Site : uint8_t { kNone = 0, kCols = 1, kTableID = 2, kMember = 4, kData = 8 };
uint64_t At(int sites, Site s) { return (sites & s) != 0 ? 1 : 0; }

// The data of column member `member` (1 to 6), n values, packed where the member's list is.
ovrt::Bytes MemberData(int member, int n, int sites) {
  const uint64_t a = At(sites, kData);
  ovrt::Bytes run;
  switch (member) {
    case 1:  // booleans
    case 2:  // INT64
    case 4:  // TIME64NS
      run.assign(static_cast<size_t>(n), 1);
      return Delimited(1, a, run);
    case 5:  // FLOAT64
      run.assign(static_cast<size_t>(8 * n), 0x3f);
      return Delimited(1, a, run);
    case 3: {  // UINT128: one record per value
      ovrt::Bytes out;
      for (int i = 0; i < n; ++i) {
        const ovrt::Bytes out1 = Delimited(1, a, {0x08, 0x07});
        out.insert(out.end(), out1.begin(), out1.end());
      }
      return out;
    }
    default: {  // strings of 20 bytes, past the string's inline room
      ovrt::Bytes out;
      for (int i = 0; i < n; ++i) {
        const ovrt::Bytes out1 = Delimited(1, a, ovrt::Bytes(20, 's'));
        out.insert(out.end(), out1.begin(), out1.end());
      }
      return out;
    }
  }
}

ovrt::Bytes Batch(int member, int n, int sites) {
  const ovrt::Bytes column = Delimited(static_cast<uint64_t>(member), At(sites, kMember), MemberData(member, n, sites));
  return Join({Delimited(5, At(sites, kTableID), ovrt::Bytes(40, 't')), Delimited(1, At(sites, kCols), column),
               Delimited(1, At(sites, kCols), column)});
}

// Decoded under a room without limit, the batch holds what the room counts, and it held no more
// at once than the room's peak; under a room just below that peak it stops, having held no more
// than the room.
void Check(std::span<const uint8_t> payload) {
  ovrt::Room room;
  std::shared_ptr<RowBatchData> batch;
  {
    Meter meter;
    ovrt::Room::Scope scope(room);
    auto [decoded, err] = ovapi::utils::UnmarshalRowBatch(payload);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    batch = std::move(decoded);
    meter.Stop();
    EXPECT_LE(meter.Peak(), static_cast<int64_t>(room.Peak()));
    EXPECT_LE(meter.Now(), static_cast<int64_t>(room.Held()));
    // Not more either, but for a string field given again, whose old buffer the count keeps.
    EXPECT_NEAR(static_cast<double>(room.Held()), static_cast<double>(meter.Now()), 0.05 * meter.Now() + 512);
  }
  batch.reset();
  ovrt::Room less(room.Peak() - 1);
  Meter meter;
  ovrt::Room::Scope scope(less);
  EXPECT_EQ(ovapi::utils::UnmarshalRowBatch(payload).second, ovrt::ErrNoRoom);
  meter.Stop();
  EXPECT_LE(meter.Peak(), static_cast<int64_t>(less.Limit()));
  EXPECT_GT(less.Need(), less.Limit());
}

TEST(DecodeRoom, EveryKeyTheDecoderReadsIsCountedWhereverItIsAliased) {
  ovproto::RegisterAll();
  const char* members[] = {"", "booleans", "INT64", "UINT128", "TIME64NS", "FLOAT64", "strings"};
  struct Sites {
    const char* name;
    int sites;
  } const sites[] = {
      {"plain keys", kNone},       {"columns aliased", kCols},   {"table ID aliased", kTableID},
      {"member aliased", kMember}, {"data aliased", kData},      {"every key aliased", kCols | kTableID | kMember | kData},
  };
  for (int member = 1; member <= 6; ++member) {
    for (const Sites& s : sites) {
      SCOPED_TRACE(std::string(members[member]) + ", " + s.name);
      const ovrt::Bytes payload = Batch(member, 1000, s.sites);
      Check(payload);
      // The aliased keys are read as the plain ones: the same batch.
      auto [aliased, err] = ovapi::utils::UnmarshalRowBatch(payload);
      ASSERT_EQ(err, nullptr);
      EXPECT_TRUE(Equal(aliased.get(), ovapi::utils::UnmarshalRowBatch(Batch(member, 1000, kNone)).first.get()));
    }
  }
}

TEST(DecodeRoom, ListsGrownOneElementAtATimeAndPaddedKeysAreCountedAtTheirPeak) {
  ovproto::RegisterAll();
  struct Case {
    const char* name;
    ovrt::Bytes payload;
  };
  // An INT64 column of one varint field per value: its list doubles, old and new held at once.
  ovrt::Bytes oneByOne;
  for (int i = 0; i < 5000; ++i) {
    PutKey(oneByOne, 1, 0, 0);
    Varint(oneByOne, 7);
  }
  // A key padded to ten bytes (0x80 continuation bytes): the same field.
  ovrt::Bytes padded = {0x8a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  const ovrt::Bytes column = Delimited(2, 0, Delimited(1, 0, ovrt::Bytes(3000, 1)));
  Varint(padded, column.size());
  padded.insert(padded.end(), column.begin(), column.end());
  // The table's ID given twice, long and then longer: the string's buffer grows, the old one goes.
  const Case cases[] = {
      {"INT64 one value per field", Delimited(1, 0, Delimited(2, 0, oneByOne))},
      {"a key padded to ten bytes", padded},
      {"table ID assigned again", Join({Delimited(5, 0, ovrt::Bytes(18, 'a')), Delimited(5, 0, ovrt::Bytes(1, 'b')),
                                        Delimited(5, 0, ovrt::Bytes(300, 'c'))})},
      {"a string column without values", Delimited(1, 0, Delimited(6, 0, MemberData(6, 0, kNone)))},
      {"an unknown field kept nowhere", Join({{0x78, 0x05}, Delimited(1, 0, Delimited(2, 0, Delimited(1, 0, {1, 2, 3})))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c.payload);
  }
  // Many empty strings: the list of strings grows with nothing else allocated.
  ovrt::Bytes empties;
  for (int i = 0; i < 65636; ++i) {
    const ovrt::Bytes e = Delimited(1, 0, {});
    empties.insert(empties.end(), e.begin(), e.end());
  }
  SCOPED_TRACE("65,636 empty strings");
  Check(Delimited(1, 0, Delimited(6, 0, empties)));
}

// The elements of a repeated string or record field written one after another make their list grow
// once, to their number, with nothing held beside it at its peak; a run broken by another field, or
// by the same field under an aliased key, still gives every element, in order.
TEST(DecodeRoom, ARunOfElementsGrowsItsListOnce) {
  ovproto::RegisterAll();
  constexpr int kValues = 100003;
  for (int member : {3, 6}) {
    SCOPED_TRACE(member == 3 ? "UINT128 records" : "strings");
    const ovrt::Bytes payload = Batch(member, kValues, kNone);
    ovrt::Room room;
    std::shared_ptr<RowBatchData> batch;
    {
      ovrt::Room::Scope scope(room);
      auto [decoded, err] = ovapi::utils::UnmarshalRowBatch(payload);
      ASSERT_EQ(err, nullptr) << ovrt::Text(err);
      batch = std::move(decoded);
    }
    ASSERT_EQ(batch->Cols->size(), 2u);
    const Column* col = batch->Cols->front().get();
    const size_t capacity =
        member == 3 ? GetUint128Data(col)->Data->capacity() : GetStringData(col)->Data->capacity();
    EXPECT_EQ(capacity, static_cast<size_t>(kValues));
    // The second column's list is the last thing made: the peak is what the batch holds.
    EXPECT_EQ(room.Peak(), room.Held());

    // Every 1,000th element under an aliased key, and an unknown field after every 4,096th.
    ovrt::Bytes broken;
    const ovrt::Bytes plain = MemberData(member, kValues, kNone);
    const ovrt::Bytes aliased = MemberData(member, 1, kData);
    const size_t one = plain.size() / kValues;
    for (int i = 0; i < kValues; ++i) {
      if (i % 1000 == 999) {
        broken.insert(broken.end(), aliased.begin(), aliased.end());
      } else {
        broken.insert(broken.end(), plain.begin() + static_cast<ptrdiff_t>(i * one),
                      plain.begin() + static_cast<ptrdiff_t>((i + 1) * one));
      }
      if (i % 4096 == 4095) broken.insert(broken.end(), {0x78, 0x05});
    }
    const ovrt::Bytes column = Delimited(static_cast<uint64_t>(member), 0, broken);
    const ovrt::Bytes brokenBatch = Join({Delimited(5, 0, ovrt::Bytes(40, 't')), Delimited(1, 0, column), Delimited(1, 0, column)});
    Check(brokenBatch);
    auto [decoded, err] = ovapi::utils::UnmarshalRowBatch(brokenBatch);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    EXPECT_TRUE(Equal(decoded.get(), batch.get()));
  }
}

// What OpenSSL keeps once the key has served this thread (the key's blinding values, the thread's
// error and random states) is made before anything is metered.
void WarmUp() {
  static thread_local bool done = false;
  if (done) return;
  done = true;
  const std::string jwe = Jwe(Strings({"warm"}));
  jwetest::Parts bad = jwetest::Encrypt(Key().key.pkey, "warm");
  bad.key64[0] = bad.key64[0] == 'A' ? 'B' : 'A';
  for (const std::string& text : {jwe, bad.Compact()}) {
    (void)ovapi::utils::DecryptJWE(Key().dec.get(),
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A protected header {"alg","enc","zip","x":[{},{},…]} whose encoding is at most `encoded` bytes.
std::string PaddedHeader(size_t encoded) {
  std::string h = R"({"alg":"RSA-OAEP-256","enc":"A256GCM","zip":"DEF","x":[{})";
  while ((h.size() + 5) / 3 * 4 + 4 <= encoded) h += ",{}";
  return h + "]}";
}

// A decryption job holds no more than its room at any moment, opening and inflating included, in
// every form a batch may come in: decoded, its need is the most it held, a room one byte smaller
// stops it before it takes more, and it decodes with that room when asked again; a batch that
// cannot be opened fails within a room far below its size.
TEST(DecodeRoom, ADecryptionJobHoldsNoMoreThanItsRoomAtItsPeak) {
  ovproto::RegisterAll();
  WarmUp();
  std::vector<std::string> text;
  for (int i = 0; i < 20000; ++i) text.push_back("value " + std::to_string(i * 7919));
  std::vector<double> doubles;
  for (int i = 0; i < 20000; ++i) doubles.push_back(i * 1.000001);
  const RowBatchData shortStrings = Strings(text);
  const auto raw = [](const RowBatchData& b) {
    const ovrt::Bytes m = b.Marshal().first;
    return std::string(m.begin(), m.end());
  };
  const auto encrypt = [&](const RowBatchData& b, const jwetest::Options& o = jwetest::Options()) {
    return jwetest::Encrypt(Key().key.pkey, raw(b), o);
  };
  jwetest::Options largeHeader, headerPastTheBound, withAAD;
  largeHeader.header = PaddedHeader(16384);
  headerPastTheBound.header = PaddedHeader(16390);
  withAAD.aad64 = jwetest::B64(Random(4 << 20, 1));
  jwetest::Parts largeKey = encrypt(shortStrings);
  largeKey.key64 = jwetest::B64(Random(4 << 20, 2));
  nlohmann::json empties = nlohmann::json::array();
  for (int i = 0; i < 300000; ++i) empties.push_back(nlohmann::json::object());
  // Random bytes and then zeros, to between half the inflate limit and the limit: the inflater's
  // last growth is capped by the limit.
  std::string nearTheLimit = Random(48000, 3);
  nearTheLimit.resize(16'600'000, '\0');
  const RowBatchData nearTheLimitBatch = Strings({nearTheLimit});

  struct Case {
    const char* name;
    std::string jwe;
    const RowBatchData* want;  // null: the batch fails
    ovrt::Error err;           // ... with this error
    size_t room;               // ... under this room
  };
  std::vector<Case> cases;
  const auto decodes = [&](const char* name, std::string jwe, const RowBatchData& want) {
    cases.push_back(Case{name, std::move(jwe), &want, nullptr, 0});
  };
  decodes("short strings", encrypt(shortStrings).Compact(), shortStrings);
  decodes("short strings, flattened", encrypt(shortStrings).Flattened(), shortStrings);
  const RowBatchData pastInline = Strings(std::vector<std::string>(20000, std::string(24, 'q')));
  decodes("strings past the inline room", encrypt(pastInline).Compact(), pastInline);
  const RowBatchData zeros128 = UInt128s(20000);
  decodes("UINT128 of zeros", encrypt(zeros128).Compact(), zeros128);
  const RowBatchData smallInts = SmallInts(200000);
  decodes("INT64 of small values", encrypt(smallInts).Compact(), smallInts);
  const RowBatchData floats = OneColumn<Column_Float64Data, Float64Column>(doubles);
  decodes("FLOAT64", encrypt(floats).Compact(), floats);
  // Zeros inflate many times over: the inflater's buffer doubles several times.
  const RowBatchData zeros64 = OneColumn<Column_Int64Data, Int64Column>(std::vector<int64_t>(1 << 20, 0));
  decodes("INT64 of zeros", encrypt(zeros64).Compact(), zeros64);
  decodes("inflated to near the limit", encrypt(nearTheLimitBatch).Compact(), nearTheLimitBatch);
  decodes("a protected header just within its bound", encrypt(shortStrings, largeHeader).Compact(), shortStrings);
  decodes("a large aad, flattened", encrypt(shortStrings, withAAD).Flattened(nlohmann::json::object(), withAAD.aad64),
          shortStrings);
  decodes("a member of 300,000 empty objects, flattened", encrypt(shortStrings).Flattened({{"x", empties}}),
          shortStrings);
  cases.push_back(Case{"a protected header past its bound", encrypt(shortStrings, headerPastTheBound).Compact(),
                       nullptr, ovapi::utils::ErrMalformedJWE(), 64 << 10});
  cases.push_back(Case{"a header of 300,000 empty objects",
                       encrypt(shortStrings, [&] {
                         jwetest::Options o;
                         o.header = nlohmann::json{{"alg", "RSA-OAEP-256"}, {"enc", "A256GCM"}, {"x", empties}}.dump();
                         return o;
                       }()).Compact(),
                       nullptr, ovapi::utils::ErrMalformedJWE(), 64 << 10});
  cases.push_back(Case{"an encrypted key of 4 MiB", largeKey.Compact(), nullptr, ovapi::utils::ErrDecryptionFailed(),
                       encrypt(shortStrings).ciphertext64.size() + (256 << 10)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.jwe.data()), c.jwe.size());
    if (c.want == nullptr) {
      ovapi::utils::DecryptJob job;
      job.given.data = data;
      job.given.room = c.room;
      Meter meter;
      ASSERT_TRUE(job.Decode(Key().dec.get(), nullptr));
      meter.Stop();
      EXPECT_TRUE(ovrt::Is(job.made.err, c.err)) << ovrt::Text(job.made.err);
      EXPECT_LE(meter.Peak(), static_cast<int64_t>(c.room));
      continue;
    }
    ovapi::utils::DecryptJob whole;
    whole.given.data = data;
    whole.given.room = SIZE_MAX;
    {
      // The metered peak up to the plaintext (before decoding begins), against the room's peak
      // at the same moment: what the room counted opening and inflating holding at once.
      int64_t toPlaintext = -1;
      size_t roomToPlaintext = 0;
      const ovapi::utils::DecryptJob::Look look = [&](ovapi::utils::DecryptJob::Stage stage) {
        if (stage == ovapi::utils::DecryptJob::Stage::Decode) {
          toPlaintext = meteredPeak;
          roomToPlaintext = ovrt::Room::Current()->Peak();
        }
        return true;
      };
      Meter meter;
      ASSERT_TRUE(whole.Decode(Key().dec.get(), nullptr, nullptr, look));
      meter.Stop();
      ASSERT_EQ(whole.made.err, nullptr) << ovrt::Text(whole.made.err);
      ASSERT_TRUE(whole.needExact);
      EXPECT_LE(meter.Peak(), static_cast<int64_t>(whole.need));
      ASSERT_GE(toPlaintext, 0);
      EXPECT_LE(toPlaintext, static_cast<int64_t>(roomToPlaintext))
          << "opening and inflating held more at once than the room counted for them";
      EXPECT_LE(meter.Now(), static_cast<int64_t>(whole.made.held));
      EXPECT_TRUE(Equal(whole.made.batch.get(), c.want));
    }
    whole.made.batch.reset();

    ovapi::utils::DecryptJob job;
    job.given.data = data;
    job.given.room = whole.need - 1;
    {
      Meter meter;
      EXPECT_FALSE(job.Decode(Key().dec.get(), nullptr));
      meter.Stop();
      EXPECT_LE(meter.Peak(), static_cast<int64_t>(whole.need - 1));
      EXPECT_GE(job.need, whole.need - 1);
      EXPECT_FALSE(job.needExact);
    }
    // Asked again with the whole need, it decodes from what it kept.
    job.given.room = whole.need;
    {
      const auto kept = static_cast<int64_t>(job.Kept());
      Meter meter;
      ASSERT_TRUE(job.Decode(Key().dec.get(), nullptr));
      meter.Stop();
      EXPECT_LE(kept + meter.Peak(), static_cast<int64_t>(whole.need));
    }
    EXPECT_EQ(job.made.err, nullptr);
    EXPECT_TRUE(Equal(job.made.batch.get(), c.want));
  }
}

// Read in turn, the calling thread holds at most one batch's need at once beside the batch before
// it, whatever the batches before it inflated to: a few KiB that inflate to 3 MiB, then ordinary batches (about 400 KiB of
// random letters, about once their size in plaintext), in periods of 2 to 5. The inflater's first
// buffer of an ordinary batch is sized from what batches like it filled, never from what the
// compressible one did.
TEST(DecodeRoom, ReadInTurnABatchHoldsNoMoreThanTheLargestNeedWhateverCameBefore) {
  ovproto::RegisterAll();
  WarmUp();
  const std::string compressible = Jwe(Strings(std::vector<std::string>(8, std::string(384 << 10, 'y'))));
  std::vector<std::string> ordinary;
  for (uint32_t i = 0; i < 4; ++i) {
    std::vector<std::string> values;
    for (uint32_t r = 0; r < 8; ++r) values.push_back(Letters(64 << 10, i * 8 + r));
    ordinary.push_back(Jwe(Strings(std::move(values))));
  }
  const Decoding a = DecodingOf(ordinary[0]);
  const Decoding b = DecodingOf(compressible);
  // The batch decoded, and the one before it still held while its last row is handed on.
  const size_t bound = std::max(a.need, b.need) + std::max(a.held, b.held);
  for (size_t period = 2; period <= 5; ++period) {
    SCOPED_TRACE("period " + std::to_string(period));
    std::deque<ovapi_testing::Item> items{{Meta(DataType::STRING), nullptr}};
    for (size_t i = 0; i < 2 * period; ++i) {
      items.push_back({Encrypted(i % period == 0 ? compressible : ordinary[i % ordinary.size()]), nullptr});
    }
    auto [call, cancel] = ovrt::WithCancel(ovrt::Context());
    CountingMuxer mux;
    ovapi::ScriptResults res(std::make_shared<ovapi_testing::ListStream>(call, std::move(items)), call, cancel, &mux,
                             Key().dec);
    res.SetDecryptWorkers(0);
    {
      Meter meter;
      EXPECT_EQ(res.Stream(), nullptr);
      meter.Stop();
      // Beside the batches: the handler's row, the queue's node and what the stream's end makes.
      EXPECT_LE(meter.Peak(), static_cast<int64_t>(bound + (256 << 10)));
    }
    EXPECT_EQ(mux.rows, static_cast<int64_t>(16 * period));
    EXPECT_EQ(res.Close(), nullptr);
  }
}

// The room's peak covers what the allocator handed out at once, for every column type.
TEST(DecodeRoom, TheRoomsPeakCoversTheMeteredPeakForEveryColumnType) {
  ovproto::RegisterAll();
  for (const ColumnTypeCase& c : EveryColumnType()) {
    SCOPED_TRACE(c.name);
    Check(c.batch.Marshal().first);
  }
}

// A job given room for opening alone asks for the whole once it has the plaintext, before it
// decodes it: refused, it stops there, having held no more than its room, with the plaintext kept
// and nothing learned of its need; granted, it decodes from what it kept, within the whole. It says
// once that it is opened, and reads its encrypted bytes no more from then on.
TEST(DecodeRoom, AJobGivenRoomToOpenAloneAsksForTheWholeBeforeItDecodes) {
  ovproto::RegisterAll();
  std::vector<std::string> text;
  for (int i = 0; i < 20000; ++i) text.push_back("value " + std::to_string(i * 7919));
  struct Case {
    const char* name;
    RowBatchData batch;
  } cases[] = {
      {"short strings", Strings(text)},
      {"INT64 of zeros", OneColumn<Column_Int64Data, Int64Column>(std::vector<int64_t>(1 << 20, 0))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jwe = Jwe(c.batch);
    const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
    ovapi::utils::DecryptJob whole;
    whole.given.data = data;
    whole.given.room = SIZE_MAX;
    // What opening and inflating held, as the room counted it until the plaintext.
    size_t openNeed = 0;
    const ovapi::utils::DecryptJob::Look untilPlaintext = [&](ovapi::utils::DecryptJob::Stage stage) {
      if (stage == ovapi::utils::DecryptJob::Stage::Decode) openNeed = ovrt::Room::Current()->Peak();
      return true;
    };
    ASSERT_TRUE(whole.Decode(Key().dec.get(), nullptr, nullptr, untilPlaintext));
    ASSERT_EQ(whole.made.err, nullptr) << ovrt::Text(whole.made.err);
    ASSERT_GT(openNeed, 0u);
    ASSERT_LT(openNeed, whole.need);
    whole.made.batch.reset();

    ovapi::utils::DecryptJob job;
    job.given.data = data;
    job.given.room = openNeed;
    job.given.whole = whole.need;
    std::vector<size_t> asked;
    asked.reserve(4);  // the test's own list, made before anything is metered
    bool grant = false;
    const ovapi::utils::DecryptJob::Admit admit = [&](size_t total) {
      asked.push_back(total);
      return grant || total <= openNeed ? total : size_t{0};
    };
    // Once opened, the encrypted bytes are overwritten: nothing after reads them.
    int opened = 0;
    const ovapi::utils::DecryptJob::Opened overwrite = [&] {
      ++opened;
      std::fill(jwe.begin(), jwe.end(), '!');
    };
    {
      Meter meter;
      const ovapi::utils::DecryptJob::Outcome outcome = job.Decode(Key().dec.get(), admit, overwrite);
      meter.Stop();
      EXPECT_LE(meter.Peak(), static_cast<int64_t>(openNeed));
      EXPECT_EQ(outcome.kind, ovapi::utils::DecryptJob::Outcome::Kind::Deferred);
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(job.need, 0u);
    EXPECT_GT(job.Kept(), 0u);
    // Only the whole, once it has the plaintext.
    EXPECT_EQ(asked, (std::vector<size_t>{whole.need}));

    asked.clear();
    grant = true;
    {
      Meter meter;
      ASSERT_TRUE(job.Decode(Key().dec.get(), admit, overwrite));
      meter.Stop();
      EXPECT_LE(meter.Peak(), static_cast<int64_t>(whole.need));
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(asked, (std::vector<size_t>{whole.need}));
    EXPECT_EQ(job.made.err, nullptr);
    EXPECT_EQ(job.need, whole.need);
    EXPECT_TRUE(Equal(job.made.batch.get(), &c.batch));
  }
}

}  // namespace

// A value given again replaces the one before and gives back what that one was counted: a oneof's
// member (the same member or another, a record with lists and strings or a string), a map's key
// with its value. The decode then holds exactly what it holds when only the last is given. A run
// of records whose first element is malformed fails there, having reserved nothing for the rest.
TEST(DecodeRoom, AReplacedValueGivesItsBytesBackAndAFailingRunReservesNothing) {
  ovproto::RegisterAll();
  // Decoded under a room without limit: the count against every block metered, now and at the peak.
  struct Decoded {
    ovrt::Error err;
    int64_t metered = 0, meteredPeak = 0;
    size_t held = 0, peak = 0, need = 0;
  };
  auto decode = [](ovrt::Message& m, const ovrt::Bytes& b, size_t limit = SIZE_MAX) {
    ovrt::Room room(limit);
    Decoded d;
    Meter meter;
    ovrt::Room::Scope scope(room);
    d.err = m.Unmarshal(b);
    meter.Stop();
    d.metered = meter.Now();
    d.meteredPeak = meter.Peak();
    d.held = room.Held();
    d.peak = room.Peak();
    d.need = room.Need();
    return d;
  };
  auto times = [](int n, std::initializer_list<ovrt::Bytes> parts) {
    ovrt::Bytes b;
    for (int i = 0; i < n; ++i) {
      for (const ovrt::Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    }
    return b;
  };
  const ovrt::Bytes strings = Delimited(6, 0, Delimited(1, 0, ovrt::Bytes(20, 's')));  // Column: a string
  const ovrt::Bytes ints = Delimited(2, 0, Delimited(1, 0, {1, 2, 3}));                  // Column: INT64
  const ovrt::Bytes emptyInts = Delimited(2, 0, {});
  const ovrt::Bytes text = Delimited(5, 0, ovrt::Bytes(40, 'v'));                        // ScalarValue: a string
  const ovrt::Bytes wide = Delimited(7, 0, {0x08, 0x07});                                // ScalarValue: UINT128
  const ovrt::Bytes header = Delimited(2, 0, Join({Delimited(1, 0, ovrt::Bytes(80, 'k')), Delimited(2, 0, ovrt::Bytes(40, 'h'))}));
  const ovrt::Bytes otherHeader = Delimited(2, 0, Join({Delimited(1, 0, ovrt::Bytes(80, 'j')), Delimited(2, 0, {'x'})}));
  // M: the type decoded; `all` gives the value again and again, `last` only what stays of it.
  auto check = [&](auto* type, const char* name, const ovrt::Bytes& all, const ovrt::Bytes& last) {
    using M = std::remove_pointer_t<decltype(type)>;
    SCOPED_TRACE(name);
    M m, once;
    const Decoded d = decode(m, all);
    ASSERT_EQ(d.err, nullptr) << ovrt::Text(d.err);
    EXPECT_EQ(static_cast<int64_t>(d.held), d.metered);
    EXPECT_LE(d.meteredPeak, static_cast<int64_t>(d.peak));
    const Decoded lastOnly = decode(once, last);
    ASSERT_EQ(lastOnly.err, nullptr);
    EXPECT_EQ(d.held, lastOnly.held);
    EXPECT_TRUE(Equal(&m, &once)) << m.String() << " / " << once.String();
  };
  auto* column = static_cast<tamrikpb::Column*>(nullptr);
  auto* scalar = static_cast<tamrikpb::ScalarValue*>(nullptr);
  auto* endpoint = static_cast<tamrikpb::Configs_OTelEndpointConfig*>(nullptr);
  check(column, "a oneof's empty record member 1,000 times", times(1000, {emptyInts}), emptyInts);
  check(column, "a oneof's record member with a string 1,000 times", times(1000, {strings}), strings);
  check(column, "a oneof's two record members in turn", times(500, {strings, ints}), ints);
  check(scalar, "a oneof's string and record members in turn", times(500, {wide, text}), text);
  check(endpoint, "a map's key 1,000 times", times(1000, {header}), header);
  check(endpoint, "a map's two keys in turn", times(500, {header, otherHeader}), Join({header, otherHeader}));

  // 16 MiB of empty UINT128 records, the first of them cut inside its field: the decode fails on
  // it, as it does without a room, having taken a record and a one-element list, and a room of
  // 1 KiB refuses nothing.
  ovrt::Bytes run = Delimited(1, 0, {0x08});
  for (int i = 0; i < (8 << 20); ++i) run.insert(run.end(), {0x0a, 0x00});
  tamrikpb::UInt128Column plain;
  const ovrt::Error plainErr = plain.Unmarshal(run);
  ASSERT_NE(plainErr, nullptr);
  for (size_t limit : {SIZE_MAX, size_t{1} << 10}) {
    SCOPED_TRACE(limit);
    tamrikpb::UInt128Column decoded;
    const Decoded d = decode(decoded, run, limit);
    EXPECT_EQ(ovrt::Text(d.err), ovrt::Text(plainErr));
    EXPECT_EQ(d.need, 0u);
    EXPECT_LE(d.peak, 256u);
    EXPECT_LE(d.meteredPeak, static_cast<int64_t>(d.peak));
    ASSERT_TRUE(decoded.Data.has_value());
    EXPECT_EQ(decoded.Data->size(), 1u);
    EXPECT_TRUE(Equal(&decoded, &plain));
  }
}

// The first batch a decoding thread opens, in the plugin's order: the key pair is made as the key
// supply makes it (GenerateEncryptionOptions, whose set-up of the key is the process's first RSA
// operation), and threads that have run no OpenSSL operation yet open a batch each: the room covers
// every block the allocator handed out, what OpenSSL makes for a new thread included, for the
// thread's first batch and its second. So it does with the same key read from its JWK text, which
// has not been prepared for any thread.
TEST(DecodeRoom, TheFirstBatchOfANewDecodingThreadIsWithinItsRoom) {
  auto [pair, err] = ovapi::utils::GenerateEncryptionOptions();
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  EVP_PKEY* pub = jwetest::PublicKeyFromJWK(pair.EncOpts.JwkKey);
  const std::string jwe = jwetest::Encrypt(pub, std::string(1000, 'r')).Compact();
  EVP_PKEY_free(pub);
  const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size());
  const auto read = ovapi::utils::DecryptionOptions::New(pair.DecOpts->PrivateJwk(), "RSA-OAEP-256", "A256GCM", "DEF");
  for (const auto& [name, key] : {std::pair{"a key from the supply", pair.DecOpts.get()},
                                  std::pair{"a key read from its text", read.get()}}) {
    SCOPED_TRACE(name);
    std::thread decoder([&] {
      for (const char* which : {"first batch", "second batch"}) {
        SCOPED_TRACE(which);
        ovrt::Room room;
        Meter meter;
        ovrt::Room::Scope scope(room);
        auto [opened, openErr] = ovapi::utils::OpenJWE(key, data);
        meter.Stop();
        ASSERT_EQ(openErr, nullptr) << ovrt::Text(openErr);
        EXPECT_LE(meter.Peak(), static_cast<int64_t>(room.Peak()));
      }
    });
    decoder.join();
  }
}
