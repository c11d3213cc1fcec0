// The readers of encrypted results: the JWE reader, the private JSON Web Key reader, inflation of
// the payload and the decoding of the row batch inside, which then goes through the result
// stream's table handling. The first byte picks what the rest of the input is (its value modulo
// 5), and for 2 to 4 the JWE's form (its value divided by 5: even compact, odd flattened JSON):
//   0  a JWE text, decrypted with a fixed key, with a room and without (the same outcome);
//   1  a private JSON Web Key text; when it reads, it decrypts a fixed, valid JWE;
//   2  the protected header of a JWE that is otherwise valid for the fixed key;
//   3  the row batch payload of a valid JWE (compressed by the encrypter); decoded first on its
//      own under a room, metered: the decoder's room must count at least what the decoded batch
//      holds and the most held at once, and under a room of half that peak the decode must hold
//      no more than the room;
//   4  the raw DEFLATE stream of a valid JWE whose header says "zip":"DEF" (a seed of zeros
//      reaches the inflater's limit of 16 MiB from about 16 KiB: scripts/fuzz.sh runs this target
//      with -max_len=20480).
// Every JWE of 0, 2, 3 and 4 goes through a decryption job (DecryptJob, as a worker decodes it),
// metered: decoded, the job's need covers the most it held at once and its `held` what the batch
// holds, and with one byte less of room it stops, having held no more than that; failed, it fails
// under half the room it used (or stops for want of it) holding no more than that room.
//
// Metering: every block the sanitizer's allocator hands out on the thread, counted at the size
// the room counts it in (ovrt::AllocatorBlock of the bytes asked, which is what the sanitizer's
// allocator gives), so that the two counts compare like with like. An error is not in any room: a
// failed decode's metered peak leaves out what making its error takes (ErrorBlocks).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/stream_fake.h"
#include "ovapi/proto/register.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/encryption.h"
#include "ovapi/utils/rowbatch.h"
#include "ovapi/utils/tests/jwe_encryptor.h"
#include "runtime/room.h"

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

// The blocks the sanitizer's allocator hands out on this thread while metering, at the room's
// size for each, now and at most.
thread_local bool metering = false;
thread_local int64_t meteredNow = 0;
thread_local int64_t meteredPeak = 0;

void OnMalloc(const volatile void*, size_t n) {
  if (!metering) return;
  meteredNow += static_cast<int64_t>(ovrt::AllocatorBlock(n));
  if (meteredNow > meteredPeak) meteredPeak = meteredNow;
}
void OnFree(const volatile void* p) {
  if (metering && p != nullptr) meteredNow -= static_cast<int64_t>(ovrt::AllocatorBlock(__sanitizer_get_allocated_size(p)));
}

void StartMetering() {
  meteredNow = meteredPeak = 0;
  metering = true;
}

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What making an error holds at once, at most: the blocks it holds at the end (`heldAtEnd`, all
// that is left of a failed decode) and two pieces of its text beside them (a text being built,
// and the one formatted from it).
int64_t ErrorBlocks(const ovrt::Error& err, int64_t heldAtEnd) {
  return heldAtEnd + 2 * static_cast<int64_t>(ovrt::AllocatorBlock(ovrt::Text(err).size() + 1));
}

// Decodes the payload under `room`, metered: what the decoder counted against what was handed out.
void DecodeMetered(std::span<const uint8_t> payload, ovrt::Room& room) {
  ovrt::Room::Scope scope(room);
  StartMetering();
  auto [batch, err] = ovapi::utils::UnmarshalRowBatch(payload);
  const int64_t heldByBatch = meteredNow;
  batch.reset();
  const int64_t left = meteredNow;
  metering = false;
  const int64_t errorText = err ? ErrorBlocks(err, left) : 0;
  const size_t peak = static_cast<size_t>(std::max<int64_t>(0, meteredPeak - errorText));
  if (peak > room.Peak() || peak > room.Limit()) std::abort();
  if (!err && heldByBatch > static_cast<int64_t>(room.Held())) std::abort();
  if (err && err.get() == ovrt::ErrNoRoom.get() && room.Need() <= room.Limit()) std::abort();
}

// Decodes a JWE as a decryption worker does, metered as the file's head says; the decoded batch,
// or null.
std::shared_ptr<tamrikpb::RowBatchData> JobMetered(const ovapi::utils::DecryptionOptions* dec, std::string_view jwe) {
  ovapi::utils::DecryptJob whole;
  whole.given.data = Span(jwe);
  whole.given.room = SIZE_MAX;
  StartMetering();
  if (!whole.Decode(dec, nullptr)) std::abort();  // a room without limit refuses nothing
  metering = false;
  if (whole.made.err) {
    const int64_t peak = meteredPeak - ErrorBlocks(whole.made.err, meteredNow);
    ovapi::utils::DecryptJob half;
    half.given.data = whole.given.data;
    half.given.room = static_cast<size_t>(std::max<int64_t>(1, peak / 2));
    StartMetering();
    const bool done = static_cast<bool>(half.Decode(dec, nullptr));
    metering = false;
    const int64_t errorText = done ? ErrorBlocks(half.made.err, meteredNow) : 0;
    if (meteredPeak - errorText > static_cast<int64_t>(half.given.room)) std::abort();
    if (done && !half.made.err) std::abort();  // what fails with room fails with less
    return nullptr;
  }
  if (meteredPeak > static_cast<int64_t>(whole.need) || meteredNow > static_cast<int64_t>(whole.made.held)) std::abort();
  if (whole.need > 1) {
    ovapi::utils::DecryptJob less;
    less.given.data = whole.given.data;
    less.given.room = whole.need - 1;
    StartMetering();
    const bool done = static_cast<bool>(less.Decode(dec, nullptr));
    metering = false;
    if (done || meteredPeak > static_cast<int64_t>(less.given.room) || less.need <= less.given.room) std::abort();
  }
  return std::move(whole.made.batch);
}

struct Fixture {
  jwetest::TestKey key = jwetest::MakeTestKey(2048);
  std::shared_ptr<const ovapi::utils::DecryptionOptions> dec =
      ovapi::utils::DecryptionOptions::New(key.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  std::string validJWE = jwetest::Encrypt(key.pkey, "\x2a\x01t\x10\x01").Compact();
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    ovproto::RegisterAll();
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    auto* made = new Fixture();
    // What OpenSSL keeps once the key has served this thread (its blinding values, the thread's
    // error and random states) is made before anything is metered.
    jwetest::Parts bad = jwetest::Encrypt(made->key.pkey, "x");
    bad.key64[0] = bad.key64[0] == 'A' ? 'B' : 'A';
    (void)ovapi::utils::DecryptJWE(made->dec.get(), Span(made->validJWE));
    (void)ovapi::utils::DecryptJWE(made->dec.get(), Span(bad.Compact()));
    return made;
  }();
  return *f;
}

// A JWE of the parts, in the form the input's first byte picks.
std::string Form(const jwetest::Parts& parts, uint8_t selector) {
  return (selector / 5) % 2 == 0 ? parts.Compact() : parts.Flattened();
}

void decodeAndStream(const ovapi::utils::DecryptionOptions* dec, std::string_view jwe) {
  if (auto batch = JobMetered(dec, jwe)) fuzzing::streamBatch(batch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto batch = JobMetered(f.dec.get(), rest);
      // Without a room, the same outcome.
      auto [plain, err] = ovapi::utils::DecodeRowBatch(f.dec.get(), Span(rest));
      if ((batch == nullptr) != (err != nullptr)) std::abort();
      if (batch) fuzzing::streamBatch(batch);
      break;
    }
    case 1: {
      auto opts = ovapi::utils::DecryptionOptions::New(std::string(rest), "RSA-OAEP-256", "A256GCM", "DEF");
      // Bounded so that a key made of huge numbers does not turn one run into seconds of RSA.
      if (rest.size() <= 2048) (void)ovapi::utils::DecryptJWE(opts.get(), Span(f.validJWE));
      break;
    }
    case 2: {
      jwetest::Options o;
      o.header = std::string(rest);
      decodeAndStream(f.dec.get(), Form(jwetest::Encrypt(f.key.pkey, "\x2a\x01t\x10\x01", o), data[0]));
      break;
    }
    case 3: {
      const std::span<const uint8_t> payload = Span(rest);
      ovrt::Room whole;
      DecodeMetered(payload, whole);
      ovrt::Room half(whole.Peak() / 2);
      DecodeMetered(payload, half);
      decodeAndStream(f.dec.get(), Form(jwetest::Encrypt(f.key.pkey, rest), data[0]));
      break;
    }
    case 4: {
      jwetest::Options o;
      o.compress = false;
      decodeAndStream(f.dec.get(), Form(jwetest::Encrypt(f.key.pkey, rest, o), data[0]));
      break;
    }
  }
  return 0;
}
