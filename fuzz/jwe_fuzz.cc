// The readers of encrypted results: the JWE reader, the private JSON Web Key reader, inflation of
// the payload and the decoding of the row batch inside, which then goes through the result
// stream's table handling. The first byte picks what the rest of the input is:
//   0  a JWE text, decrypted with a fixed key;
//   1  a private JSON Web Key text; when it reads, it decrypts a fixed, valid JWE;
//   2  the protected header of a JWE that is otherwise valid for the fixed key;
//   3  the row batch payload of a valid JWE (compressed by the encrypter); decoded first on its
//      own, where every block the sanitizer's allocator hands out on the thread is metered: the
//      decoder's room must count at least what the decoded batch holds and the most held at once,
//      and under a room of half that peak the decode must hold no more than the room;
//   4  the raw DEFLATE stream of a valid JWE whose header says "zip":"DEF".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/stream_fake.h"
#include "ovapi/proto/register.h"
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

// The bytes the sanitizer's allocator hands out on this thread while metering, now and at most.
thread_local bool metering = false;
thread_local int64_t meteredNow = 0;
thread_local int64_t meteredPeak = 0;

void OnMalloc(const volatile void*, size_t n) {
  if (!metering) return;
  meteredNow += static_cast<int64_t>(n);
  if (meteredNow > meteredPeak) meteredPeak = meteredNow;
}
void OnFree(const volatile void* p) {
  if (metering && p != nullptr) meteredNow -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}

// Decodes the payload under `room`, metered: what the decoder counted against what was handed out.
void DecodeMetered(std::span<const uint8_t> payload, ovrt::Room& room) {
  meteredNow = meteredPeak = 0;
  ovrt::Room::Scope scope(room);
  metering = true;
  auto [batch, err] = ovapi::utils::UnmarshalRowBatch(payload);
  const int64_t heldByBatch = meteredNow;
  batch.reset();
  metering = false;
  // A decode that fails makes its error's text, which no room counts.
  const int64_t errorText = err ? 1024 : 0;
  const size_t peak = static_cast<size_t>(std::max<int64_t>(0, meteredPeak - errorText));
  if (peak > room.Peak() || peak > room.Limit()) std::abort();
  if (!err && heldByBatch > static_cast<int64_t>(room.Held())) std::abort();
  if (err && err.get() == ovrt::ErrNoRoom.get() && room.Need() <= room.Limit()) std::abort();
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
    return new Fixture();
  }();
  return *f;
}

void decodeAndStream(const ovapi::utils::DecryptionOptions* dec, std::string_view jwe) {
  auto [batch, err] = ovapi::utils::DecodeRowBatch(
      dec, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size()));
  if (!err) fuzzing::streamBatch(batch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      decodeAndStream(f.dec.get(), rest);
      break;
    case 1: {
      auto opts = ovapi::utils::DecryptionOptions::New(std::string(rest), "RSA-OAEP-256", "A256GCM", "DEF");
      // Bounded so that a key made of huge numbers does not turn one run into seconds of RSA.
      if (rest.size() <= 2048) {
        const std::string& jwe = f.validJWE;
        (void)ovapi::utils::DecryptJWE(
            opts.get(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jwe.data()), jwe.size()));
      }
      break;
    }
    case 2: {
      jwetest::Options o;
      o.header = std::string(rest);
      decodeAndStream(f.dec.get(), jwetest::Encrypt(f.key.pkey, "\x2a\x01t\x10\x01", o).Compact());
      break;
    }
    case 3: {
      const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      ovrt::Room whole;
      DecodeMetered(payload, whole);
      ovrt::Room half(whole.Peak() / 2);
      DecodeMetered(payload, half);
      decodeAndStream(f.dec.get(), jwetest::Encrypt(f.key.pkey, rest).Compact());
      break;
    }
    case 4: {
      jwetest::Options o;
      o.compress = false;
      decodeAndStream(f.dec.get(), jwetest::Encrypt(f.key.pkey, rest, o).Compact());
      break;
    }
  }
  return 0;
}
