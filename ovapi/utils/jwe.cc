// Decryption of JSON Web Encryption objects (compact and JSON serialisation) with RSA-OAEP-256
// key management, A256GCM content encryption and optional raw-DEFLATE compression.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/base64.h"
#include "runtime/room.h"

namespace ovapi::utils {
namespace {

using nlohmann::json;

constexpr size_t kCEKBytes = 32;  // A256GCM
constexpr size_t kIVBytes = 12;
constexpr size_t kTagBytes = 16;

// One recipient of the JWE: its per-recipient header (may be null) and its encrypted key.
struct Recipient {
  const json* header = nullptr;
  std::string_view encryptedKey;  // base64url
};

// The parts of a JWE in either serialisation, still base64url-encoded; the views point into the
// input or into `doc`.
struct Parsed {
  json doc;                    // the JSON serialisation's document
  std::string_view protected64;  // the protected header as sent (part of the AAD)
  json protectedHeader = json::object();
  const json* shared = nullptr;  // the shared unprotected header
  std::vector<Recipient> recipients;
  bool hasAAD = false;
  std::string_view aad64;
  std::string_view iv64, ciphertext64, tag64;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

ovrt::Error Malformed(std::string_view detail) { return Fail(ErrMalformedJWE(), detail); }

ovrt::Error ParseProtected(std::string_view b64, json* out) {
  ovrt::Bytes raw;
  if (!ovrt::base64::Decode(b64, ovrt::base64::Alphabet::URL, &raw)) {
    return Malformed("protected header is not base64url");
  }
  auto header = ParseJSONObject(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!header) return Malformed("protected header is not a JSON object");
  *out = std::move(*header);
  return nullptr;
}

ovrt::Error ParseCompact(std::string_view text, Parsed* p) {
  std::string_view parts[5];
  size_t n = 0, start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (n == 5) return Malformed("compact serialisation needs exactly 5 parts");
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 5) return Malformed("compact serialisation needs exactly 5 parts");
  if (parts[0].empty()) return Malformed("missing protected header");
  p->protected64 = parts[0];
  if (ovrt::Error err = ParseProtected(parts[0], &p->protectedHeader)) return err;
  p->recipients.push_back(Recipient{nullptr, parts[1]});
  p->iv64 = parts[2];
  p->ciphertext64 = parts[3];
  p->tag64 = parts[4];
  return nullptr;
}

// A string member of the JSON serialisation; absent is allowed when `required` is false.
ovrt::Error StringMember(const json& obj, const char* name, bool required, std::string_view* out,
                         bool* present = nullptr) {
  auto it = obj.find(name);
  if (present) *present = it != obj.end();
  if (it == obj.end()) {
    if (required) return Malformed(std::string("missing member \"") + name + "\"");
    return nullptr;
  }
  if (!it->is_string()) return Malformed(std::string("member \"") + name + "\" is not a string");
  *out = it->get_ref<const std::string&>();
  return nullptr;
}

ovrt::Error ObjectMember(const json& obj, const char* name, const json** out) {
  auto it = obj.find(name);
  if (it == obj.end()) return nullptr;
  if (!it->is_object()) return Malformed(std::string("member \"") + name + "\" is not an object");
  *out = &*it;
  return nullptr;
}

ovrt::Error ParseJSON(std::string_view text, Parsed* p) {
  auto doc = ParseJSONObject(text);
  if (!doc) return Malformed("not a JSON object");
  p->doc = std::move(*doc);
  const json& d = p->doc;

  bool hasProtected = false;
  if (ovrt::Error err = StringMember(d, "protected", false, &p->protected64, &hasProtected)) return err;
  if (hasProtected) {
    if (p->protected64.empty()) return Malformed("empty protected header");
    if (ovrt::Error err = ParseProtected(p->protected64, &p->protectedHeader)) return err;
  }
  if (ovrt::Error err = ObjectMember(d, "unprotected", &p->shared)) return err;
  if (ovrt::Error err = StringMember(d, "aad", false, &p->aad64, &p->hasAAD)) return err;
  if (ovrt::Error err = StringMember(d, "iv", true, &p->iv64)) return err;
  if (ovrt::Error err = StringMember(d, "ciphertext", true, &p->ciphertext64)) return err;
  if (ovrt::Error err = StringMember(d, "tag", true, &p->tag64)) return err;

  auto recipients = d.find("recipients");
  if (recipients != d.end()) {
    // General serialisation.
    if (d.contains("header") || d.contains("encrypted_key")) {
      return Malformed("\"recipients\" together with \"header\" or \"encrypted_key\"");
    }
    if (!recipients->is_array() || recipients->empty()) return Malformed("\"recipients\" is not a non-empty array");
    for (const json& r : *recipients) {
      if (!r.is_object()) return Malformed("a recipient is not an object");
      Recipient rec;
      if (ovrt::Error err = ObjectMember(r, "header", &rec.header)) return err;
      if (ovrt::Error err = StringMember(r, "encrypted_key", false, &rec.encryptedKey)) return err;
      p->recipients.push_back(rec);
    }
  } else {
    // Flattened serialisation.
    Recipient rec;
    if (ovrt::Error err = ObjectMember(d, "header", &rec.header)) return err;
    if (ovrt::Error err = StringMember(d, "encrypted_key", false, &rec.encryptedKey)) return err;
    p->recipients.push_back(rec);
  }
  return nullptr;
}

// The value of one header parameter from the union of the three headers (whose names must be
// disjoint); null when absent.
ovrt::Result<const json*> HeaderParam(const Parsed& p, const Recipient& r, const char* name) {
  const json* found = nullptr;
  int count = 0;
  for (const json* h : {&p.protectedHeader, p.shared, r.header}) {
    if (h == nullptr) continue;
    auto it = h->find(name);
    if (it != h->end()) {
      found = &*it;
      ++count;
    }
  }
  if (count > 1) return {nullptr, Malformed(std::string("header parameter \"") + name + "\" occurs twice")};
  return {found, nullptr};
}

// Header names must be disjoint across the three headers (not only the ones we read).
ovrt::Error CheckDisjoint(const Parsed& p, const Recipient& r) {
  const json* headers[] = {&p.protectedHeader, p.shared, r.header};
  for (int i = 0; i < 3; ++i) {
    if (headers[i] == nullptr) continue;
    for (int k = i + 1; k < 3; ++k) {
      if (headers[k] == nullptr) continue;
      for (auto it = headers[i]->begin(); it != headers[i]->end(); ++it) {
        if (headers[k]->contains(it.key())) {
          return Malformed("header parameter \"" + it.key() + "\" occurs twice");
        }
      }
    }
  }
  return nullptr;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// RSAES-OAEP with SHA-256 and MGF1-SHA-256. False on any failure.
bool UnwrapKey(EVP_PKEY* pkey, const ovrt::Bytes& encrypted, std::array<uint8_t, kCEKBytes>* cek) {
  size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (encrypted.size() != modulus) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  std::vector<uint8_t> out(modulus);
  size_t outLen = out.size();
  bool ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, encrypted.data(), encrypted.size()) == 1 &&
            outLen == kCEKBytes;
  if (ok) std::copy_n(out.begin(), kCEKBytes, cek->begin());
  OPENSSL_cleanse(out.data(), out.size());
  ERR_clear_error();
  return ok;
}

// AES-256-GCM decryption with tag check. False when the tag does not verify.
bool OpenGCM(const std::array<uint8_t, kCEKBytes>& cek, const ovrt::Bytes& iv, std::string_view aad,
             const ovrt::Bytes& ciphertext, const ovrt::Bytes& tag, ovrt::Bytes* plain) {
  constexpr size_t kChunk = size_t{1} << 30;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), iv.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  int len = 0;
  for (size_t off = 0; off < aad.size(); off += kChunk) {
    size_t n = std::min(kChunk, aad.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()) + off,
                          static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  plain->resize(ciphertext.size());
  size_t written = 0;
  for (size_t off = 0; off < ciphertext.size(); off += kChunk) {
    size_t n = std::min(kChunk, ciphertext.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), plain->data() + written, &len, ciphertext.data() + off,
                          static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return false;
    }
    written += static_cast<size_t>(len);
  }
  uint8_t tagCopy[kTagBytes];
  std::copy(tag.begin(), tag.end(), tagCopy);
  uint8_t final[16];
  bool ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tagCopy) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), final, &len) == 1 && written == ciphertext.size();
  if (!ok) {
    OPENSSL_cleanse(plain->data(), plain->size());
    plain->clear();
  }
  ERR_clear_error();
  return ok;
}

// What a step of opening holds while it runs, asked of the thread's room (if any) before it is
// taken and given back when the step's scope ends.
class Holding {
 public:
  Holding() : room_(ovrt::Room::Current()) {}
  ~Holding() {
    if (room_ != nullptr) room_->Give(held_);
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

  // A block of n bytes; false when the room refuses it.
  bool Take(size_t n) {
    if (room_ == nullptr) return true;
    const size_t block = ovrt::AllocatorBlock(n);
    if (!room_->Take(block)) return false;
    held_ += block;
    return true;
  }
  // The last block taken stays held after the scope (it became the caller's).
  void Keep(size_t n) { held_ -= std::min(held_, ovrt::AllocatorBlock(n)); }

 private:
  ovrt::Room* room_;
  size_t held_ = 0;
};

// The inflater's own state and window, asked of the room (`opaque`, null for none) as zlib
// allocates them; each block keeps its size in a header for its freeing.
constexpr size_t kZHeader = 16;
voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  const size_t n = static_cast<size_t>(items) * size;
  auto* room = static_cast<ovrt::Room*>(opaque);
  if (room != nullptr && !room->Take(ovrt::AllocatorBlock(n + kZHeader))) return Z_NULL;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kZHeader));
  if (p == nullptr) {
    if (room != nullptr) room->Give(ovrt::AllocatorBlock(n + kZHeader));
    return Z_NULL;
  }
  std::memcpy(p, &n, sizeof n);
  return p + kZHeader;
}
void ZFree(voidpf opaque, voidpf address) {
  if (address == nullptr) return;
  auto* p = static_cast<unsigned char*>(address) - kZHeader;
  size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  if (auto* room = static_cast<ovrt::Room*>(opaque)) room->Give(ovrt::AllocatorBlock(n + kZHeader));
  std::free(p);
}

// Raw DEFLATE (RFC 1951), inflated to at most `limit` bytes; the stream must end exactly at the
// end of the input. The buffer starts at twice the input's size and doubles, each growth asked
// of the thread's room with the old buffer still held.
ovrt::Result<ovrt::Bytes> Inflate(std::span<const uint8_t> in, size_t limit) {
  ovrt::Room* counter = ovrt::Room::Current();
  z_stream zs{};
  zs.zalloc = ZAlloc;
  zs.zfree = ZFree;
  zs.opaque = counter;
  if (const int rc = inflateInit2(&zs, -15); rc != Z_OK) {
    if (rc == Z_MEM_ERROR && counter != nullptr && counter->Need() != 0) return {{}, ovrt::ErrNoRoom};
    return {{}, Malformed("cannot start decompression")};
  }
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  constexpr size_t kChunk = size_t{1} << 30;
  ovrt::Bytes out;
  size_t counted = 0;  // the buffer's block, as the room counts it
  struct GiveBack {
    ovrt::Room* counter;
    const size_t& counted;
    bool kept = false;
    ~GiveBack() {
      if (counter != nullptr && !kept) counter->Give(counted);
    }
  } giveBack{counter, counted};
  auto grow = [&](size_t n) {
    if (counter == nullptr) {
      out.resize(n);
      return true;
    }
    const size_t asked = ovrt::AllocatorBlock(n);
    if (!counter->Take(asked)) return false;
    out.resize(n);
    counter->Settle(asked, ovrt::AllocatorBlock(out.capacity()));
    counter->Give(counted);
    counted = ovrt::AllocatorBlock(out.capacity());
    return true;
  };
  if (!grow(std::min(limit + 1, std::max<size_t>(in.size() * 2, 4096)))) return {{}, ovrt::ErrNoRoom};
  size_t inPos = 0, outPos = 0;
  for (;;) {
    if (zs.avail_in == 0 && inPos < in.size()) {
      size_t n = std::min(kChunk, in.size() - inPos);
      zs.next_in = const_cast<Bytef*>(in.data() + inPos);
      zs.avail_in = static_cast<uInt>(n);
      inPos += n;
    }
    if (outPos == out.size()) {
      if (out.size() > limit) {
        return {{}, Fail(ErrInflatedTooLarge(), std::to_string(limit) + " bytes")};
      }
      if (!grow(std::min(limit + 1, out.size() * 2))) return {{}, ovrt::ErrNoRoom};
    }
    size_t room = std::min(kChunk, out.size() - outPos);
    zs.next_out = out.data() + outPos;
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    outPos += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR && counter != nullptr && counter->Need() != 0) return {{}, ovrt::ErrNoRoom};
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inPos == in.size() && zs.avail_out != 0) {
      return {{}, Malformed("compressed payload is truncated")};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {{}, Malformed("compressed payload is not raw DEFLATE")};
  }
  if (outPos > limit) {
    return {{}, Fail(ErrInflatedTooLarge(), std::to_string(limit) + " bytes")};
  }
  if (zs.avail_in != 0 || inPos != in.size()) return {{}, Malformed("data after the compressed payload")};
  out.resize(outPos);
  giveBack.kept = true;
  return {std::move(out), nullptr};
}

ovrt::Error Decode(std::string_view b64, const char* what, ovrt::Bytes* out) {
  if (!ovrt::base64::Decode(b64, ovrt::base64::Alphabet::URL, out)) {
    return Malformed(std::string(what) + " is not base64url");
  }
  return nullptr;
}

// The header checks of one recipient, made before anything is decrypted: *ours tells whether it
// uses the key management algorithm `keyAlg`, and *compressed is set when its content is.
ovrt::Error CheckRecipient(const Parsed& p, const Recipient& r, const std::string& keyAlg, bool* ours,
                           bool* compressed) {
  *ours = false;
  if (ovrt::Error e = CheckDisjoint(p, r)) return e;
  auto [alg, aerr] = HeaderParam(p, r, "alg");
  if (aerr) return aerr;
  if (alg == nullptr || !alg->is_string()) return Malformed("missing or invalid \"alg\"");
  if (alg->get_ref<const std::string&>() != keyAlg) return nullptr;

  auto [enc, eerr] = HeaderParam(p, r, "enc");
  if (eerr) return eerr;
  if (enc == nullptr || !enc->is_string()) return Malformed("missing or invalid \"enc\"");
  if (enc->get_ref<const std::string&>() != kContentAlg) {
    return Fail(ErrUnsupportedAlgorithm(), "content encryption \"" + enc->get_ref<const std::string&>() + "\"");
  }
  auto [zip, zerr] = HeaderParam(p, r, "zip");
  if (zerr) return zerr;
  if (zip != nullptr) {
    if (!p.protectedHeader.contains("zip")) return Malformed("\"zip\" outside the protected header");
    if (!zip->is_string() || zip->get_ref<const std::string&>() != kCompressionAlg) {
      return Fail(ErrUnsupportedAlgorithm(), "compression " + zip->dump());
    }
    *compressed = true;
  }
  auto [crit, cerr] = HeaderParam(p, r, "crit");
  if (cerr) return cerr;
  if (crit != nullptr) return Malformed("critical header extensions are not supported");
  *ours = true;
  return nullptr;
}

// What every recipient shares: the IV, the tag and the ciphertext, decoded and checked, and the
// additional authenticated data.
struct Content {
  ovrt::Bytes iv, tag, ciphertext;
  std::string aad;
};

ovrt::Error DecodeContent(const Parsed& p, Content* c) {
  ovrt::Error err;
  if ((err = Decode(p.iv64, "iv", &c->iv))) return err;
  if ((err = Decode(p.tag64, "tag", &c->tag))) return err;
  if (c->iv.size() != kIVBytes) return Malformed("iv is not 96 bits");
  if (c->tag.size() != kTagBytes) return Malformed("authentication tag is not 128 bits");
  if ((err = Decode(p.ciphertext64, "ciphertext", &c->ciphertext))) return err;
  c->aad = p.protected64;
  if (p.hasAAD) {
    ovrt::Bytes ignored;
    if ((err = Decode(p.aad64, "aad", &ignored))) return err;
    c->aad.push_back('.');
    c->aad.append(p.aad64);
  }
  return nullptr;
}

// Tries the candidates' encrypted keys in turn; *opened tells whether one of them opened the
// content into *plain.
ovrt::Error OpenContent(EVP_PKEY* pkey, const std::vector<const Recipient*>& candidates, const Content& c,
                        ovrt::Bytes* plain, bool* opened) {
  *opened = false;
  for (const Recipient* r : candidates) {
    ovrt::Bytes encryptedKey;
    if (ovrt::Error err = Decode(r->encryptedKey, "encrypted_key", &encryptedKey)) return err;
    // A key that does not unwrap is replaced by a random one, so that a bad key and a bad tag
    // fail alike and at the same point (no padding oracle).
    std::array<uint8_t, kCEKBytes> cek{};
    if (!UnwrapKey(pkey, encryptedKey, &cek)) {
      if (RAND_bytes(cek.data(), static_cast<int>(cek.size())) != 1) {
        ERR_clear_error();
        cek.fill(0);
      }
    }
    *opened = OpenGCM(cek, c.iv, c.aad, c.ciphertext, c.tag, plain);
    OPENSSL_cleanse(cek.data(), cek.size());
    if (*opened) break;
  }
  return nullptr;
}

}  // namespace

ovrt::Result<OpenedJWE> OpenJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data) {
  if (decOpts == nullptr) return {{}, Fail(ErrInvalidJWK(), "no decryption key")};
  if (decOpts->keyErr_) return {{}, decOpts->keyErr_};
  if (decOpts->KeyAlg() != kKeyAlg) {
    return {{}, Fail(ErrUnsupportedAlgorithm(), "key management algorithm \"" + decOpts->KeyAlg() + "\"")};
  }

  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return {{}, Malformed("empty input")};

  // What opening holds is asked before it is taken: the parsed document of the JSON
  // serialisation (about the text's size), then the ciphertext and the content it opens to, both
  // before the RSA operation. Only the content stays.
  Holding holding;
  if (text.front() == '{' && !holding.Take(text.size())) return {{}, ovrt::ErrNoRoom};
  Parsed p;
  ovrt::Error err = text.front() == '{' ? ParseJSON(text, &p) : ParseCompact(text, &p);
  if (err) return {{}, err};

  // Recipients whose key management algorithm is ours; every header check is made before any
  // decryption.
  std::vector<const Recipient*> candidates;
  bool compressed = false;
  for (const Recipient& r : p.recipients) {
    bool ours = false;
    if ((err = CheckRecipient(p, r, decOpts->KeyAlg(), &ours, &compressed))) return {{}, err};
    if (ours) candidates.push_back(&r);
  }
  if (candidates.empty()) {
    return {{}, Fail(ErrUnsupportedAlgorithm(), "no recipient uses \"" + decOpts->KeyAlg() + "\"")};
  }

  if (!holding.Take(p.ciphertext64.size() / 4 * 3 + 3)) return {{}, ovrt::ErrNoRoom};
  Content content;
  if ((err = DecodeContent(p, &content))) return {{}, err};
  if (!holding.Take(content.ciphertext.size())) return {{}, ovrt::ErrNoRoom};
  ovrt::Bytes plain;
  bool opened = false;
  if ((err = OpenContent(decOpts->key_->pkey, candidates, content, &plain, &opened))) return {{}, err};
  if (!opened) return {{}, Fail(ErrDecryptionFailed(), "the content does not decrypt with this key")};
  holding.Keep(content.ciphertext.size());
  return {OpenedJWE{std::move(plain), compressed}, nullptr};
}

ovrt::Result<ovrt::Bytes> InflateJWE(std::span<const uint8_t> content, size_t maxInflatedSize) {
  return Inflate(content, std::min(maxInflatedSize, kMaxInflatedSize));
}

ovrt::Result<ovrt::Bytes> DecryptJWE(const DecryptionOptions* decOpts, std::span<const uint8_t> data,
                                     size_t maxInflatedSize) {
  auto [opened, err] = OpenJWE(decOpts, data);
  if (err) return {{}, err};
  if (!opened.compressed) return {std::move(opened.content), nullptr};
  return InflateJWE(opened.content, maxInflatedSize);
}

}  // namespace ovapi::utils
