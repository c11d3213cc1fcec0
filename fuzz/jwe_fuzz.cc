// The readers of encrypted results: the JWE reader, the private JSON Web Key reader, inflation of
// the payload and the decoding of the row batch inside, which then goes through the result
// stream's table handling. The first byte picks what the rest of the input is:
//   0  a JWE text, decrypted with a fixed key;
//   1  a private JSON Web Key text; when it reads, it decrypts a fixed, valid JWE;
//   2  the protected header of a JWE that is otherwise valid for the fixed key;
//   3  the row batch payload of a valid JWE (compressed by the encrypter), whose decoded batch must
//      hold no more than the bound read off the payload;
//   4  the raw DEFLATE stream of a valid JWE whose header says "zip":"DEF".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/stream_fake.h"
#include "ovapi/proto/register.h"
#include "ovapi/utils/encryption.h"
#include "ovapi/utils/held_memory.h"
#include "ovapi/utils/rowbatch.h"
#include "ovapi/utils/tests/jwe_encryptor.h"

namespace {

struct Fixture {
  jwetest::TestKey key = jwetest::MakeTestKey(2048);
  std::shared_ptr<const ovapi::utils::DecryptionOptions> dec =
      ovapi::utils::DecryptionOptions::New(key.privateJwk, "RSA-OAEP-256", "A256GCM", "DEF");
  std::string validJWE = jwetest::Encrypt(key.pkey, "\x2a\x01t\x10\x01").Compact();
};

const Fixture& fixture() {
  static const Fixture* f = [] {
    ovproto::RegisterAll();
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
      // What the payload decodes to is never more than the bound read off it before decoding.
      const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      auto [batch, err] = ovapi::utils::UnmarshalRowBatch(payload);
      if (!err && ovapi::utils::HeldBytes(batch.get()) > ovapi::utils::DecodedBytesBound(payload)) std::abort();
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
