// Key pairs and JSON Web Keys of result encryption.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <iterator>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ovapi/utils/crypto_internal.h"
#include "runtime/base64.h"
#include "runtime/json.h"
#include "runtime/thread_name.h"
#include "runtime/ssl/error_text.h"

namespace ovapi::utils {

namespace {

// The package's predefined errors, made together on first use (static initialisers elsewhere may
// name them) and compared by identity.
struct Predefined {
  ovrt::Error KeyGeneration = ovrt::New("key generation failed");
  ovrt::Error InvalidJWK = ovrt::New("invalid JSON Web Key");
  ovrt::Error UnsupportedAlgorithm = ovrt::New("unsupported JWE algorithm");
  ovrt::Error MalformedJWE = ovrt::New("malformed JWE");
  ovrt::Error DecryptionFailed = ovrt::New("JWE decryption failed");
  ovrt::Error InflatedTooLarge = ovrt::New("JWE payload inflates beyond the size limit");
};

// Never destroyed, as every predefined error (see runtime/error.h): threads that run on through
// the process's exit may still reach these.
const Predefined& P() {
  static const ovrt::NoDestructor<Predefined> p;
  return *p;
}

}  // namespace

const ovrt::Error& ErrKeyGeneration() { return P().KeyGeneration; }
const ovrt::Error& ErrInvalidJWK() { return P().InvalidJWK; }
const ovrt::Error& ErrUnsupportedAlgorithm() { return P().UnsupportedAlgorithm; }
const ovrt::Error& ErrMalformedJWE() { return P().MalformedJWE; }
const ovrt::Error& ErrDecryptionFailed() { return P().DecryptionFailed; }
const ovrt::Error& ErrInflatedTooLarge() { return P().InflatedTooLarge; }

ovrt::Error Fail(const ovrt::Error& base, std::string_view detail) {
  return ovrt::Wrapf(base, "%s: %.*s", base->Message().c_str(), static_cast<int>(detail.size()),
                     detail.data());
}

namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Wipes a string's bytes before it goes away.
struct Scrubbed {
  std::string s;
  ~Scrubbed() { OPENSSL_cleanse(s.data(), s.size()); }
};

// A key's JSON text is read strictly: well-formed UTF-8 and whole surrogate pairs in strings,
// numbers finite as doubles, no member name given twice in any object, and JSON's four blanks
// alone around the object (a byte-order mark is refused).
constexpr ovrt::json::Policy kKeyText{};

// The members of a key's JSON text that reading the key uses, taken from the reader's events: of
// the top object's members, each named one's value as a span of the text, or that it is not a
// string. Nothing is copied, so nothing of the key is left behind but what the caller holds.
class KeyMembers {
 public:
  // The names read, in the order of `Member`.
  static constexpr std::string_view kNames[] = {"kty", "oth", "n", "e", "d", "p", "q", "dp", "dq", "qi"};
  enum Member { kKty, kOth, kN };
  static constexpr size_t kCount = std::size(kNames);
  enum class Kind : uint8_t { kAbsent, kString, kOther };

  void StartObject(size_t) {
    if (depth_ == 0) object_ = true;
    Open();
  }
  void StartArray(size_t) {
    Top("an array");
    Open();
  }
  void EndObject(size_t) { --depth_; }
  void EndArray(size_t) { --depth_; }
  void Key(ovrt::json::StringSpan name) {
    if (depth_ != 1) return;
    member_ = -1;
    if (name.body.size() > 6 * 3) return;  // longer than any name with each character escaped
    std::string value;
    std::string_view key = name.body;
    if (name.escaped) {
      ovrt::json::Unescape(name, &value);
      key = value;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (key == kNames[i]) member_ = static_cast<int>(i);
    }
  }
  void String(ovrt::json::StringSpan s) {
    Top("a string");
    if (const int m = Taken(Kind::kString); m >= 0) values_[m] = s;
  }
  void Number(std::string_view) {
    Top("a number");
    Taken(Kind::kOther);
  }
  void Literal(ovrt::json::Word, size_t) {
    Top("true, false or null");
    Taken(Kind::kOther);
  }

  // Whether the text is an object, and what it is when it is not.
  bool Object() const { return object_; }
  const char* TopWords() const { return top_; }
  Kind KindOf(size_t m) const { return kinds_[m]; }
  const ovrt::json::StringSpan& Value(size_t m) const { return values_[m]; }

 private:
  void Open() {
    Taken(Kind::kOther);
    ++depth_;
  }
  void Top(const char* words) {
    if (depth_ == 0) top_ = words;
  }
  // Notes the kind of a value: the member it is the value of, at the top object's level, or -1.
  int Taken(Kind kind) {
    const int m = member_;
    if (depth_ != 1 || m < 0) return -1;
    kinds_[m] = kind;
    member_ = -1;
    return m;
  }

  int depth_ = 0;
  bool object_ = false;
  const char* top_ = "nothing";
  int member_ = -1;
  Kind kinds_[kCount] = {};
  ovrt::json::StringSpan values_[kCount];
};

// Base64urlUInt of one RSA parameter of the key: the unsigned big-endian bytes without leading
// zero bytes (a single zero byte for 0), unpadded base64url.
ovrt::Error AppendParam(const EVP_PKEY* pkey, const char* param, std::string* out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1 || raw == nullptr) {
    return Fail(ErrKeyGeneration(), std::string("cannot read key parameter ") + param);
  }
  BN bn(raw);
  std::vector<uint8_t> bytes(std::max(1, BN_num_bytes(bn.get())), 0);
  if (!BN_is_zero(bn.get())) BN_bn2bin(bn.get(), bytes.data());
  Scrubbed text{ovrt::base64::Encode(bytes, ovrt::base64::Alphabet::URL)};
  OPENSSL_cleanse(bytes.data(), bytes.size());
  out->append(text.s);
  return nullptr;
}

struct Member {
  const char* name;
  const char* param;  // null for "kty"
};

ovrt::Result<std::string> WriteJWK(const EVP_PKEY* pkey, std::span<const Member> members) {
  std::string out;
  out.reserve(4096);  // room for a 4096-bit private key, so the secret is not copied on growth
  out.push_back('{');
  bool first = true;
  for (const Member& m : members) {
    if (!first) out.push_back(',');
    first = false;
    out.append("\"").append(m.name).append("\":\"");
    if (m.param == nullptr) {
      out.append("RSA");
    } else if (ovrt::Error err = AppendParam(pkey, m.param, &out)) {
      OPENSSL_cleanse(out.data(), out.size());
      return {std::string(), err};
    }
    out.push_back('"');
  }
  out.push_back('}');
  return {std::move(out), nullptr};
}

}  // namespace

ovrt::Result<std::string> WritePublicJWK(const EVP_PKEY* pkey) {
  static constexpr Member kMembers[] = {
      {"e", OSSL_PKEY_PARAM_RSA_E}, {"kty", nullptr}, {"n", OSSL_PKEY_PARAM_RSA_N}};
  return WriteJWK(pkey, kMembers);
}

ovrt::Result<std::string> WritePrivateJWK(const EVP_PKEY* pkey) {
  static constexpr Member kMembers[] = {
      {"d", OSSL_PKEY_PARAM_RSA_D},
      {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {"e", OSSL_PKEY_PARAM_RSA_E},
      {"kty", nullptr},
      {"n", OSSL_PKEY_PARAM_RSA_N},
      {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
      {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  };
  return WriteJWK(pkey, kMembers);
}

namespace {

// A member's value, escapes resolved: a view of the text, or of `copy` (wiped when it goes).
std::string_view ValueText(const KeyMembers& j, size_t m, Scrubbed* copy) {
  const ovrt::json::StringSpan& s = j.Value(m);
  if (!s.escaped) return s.body;
  ovrt::json::Unescape(s, &copy->s);  // sized once: the value is never longer than the span
  return copy->s;
}

// Reads a key's JSON text into its members: one object, "kty" "RSA", no "oth". A text the JSON
// reader refuses is said to be no object, with the reader's reason (which quotes none of the key).
ovrt::Error ReadKeyText(std::string_view jwk, KeyMembers* j) {
  ovrt::json::Refusal refusal;
  if (ovrt::json::Read(jwk, kKeyText, *j, &refusal) != ovrt::json::Status::kRead) {
    return Fail(ErrInvalidJWK(), "not a JSON object: " + ovrt::json::Describe(jwk, refusal));
  }
  if (!j->Object()) return Fail(ErrInvalidJWK(), std::string("not a JSON object: it is ") + j->TopWords());
  {
    Scrubbed copy;
    if (j->KindOf(KeyMembers::kKty) != KeyMembers::Kind::kString || ValueText(*j, KeyMembers::kKty, &copy) != "RSA") {
      return Fail(ErrInvalidJWK(), "kty is not \"RSA\"");
    }
  }
  if (j->KindOf(KeyMembers::kOth) != KeyMembers::Kind::kAbsent) {
    return Fail(ErrInvalidJWK(), "multi-prime keys are not supported");
  }
  return nullptr;
}

// One integer member: a base64url string; absent gives null with no error.
ovrt::Error ReadInteger(const KeyMembers& j, size_t m, BN* out) {
  const std::string name(KeyMembers::kNames[m]);
  if (j.KindOf(m) == KeyMembers::Kind::kAbsent) return nullptr;
  if (j.KindOf(m) != KeyMembers::Kind::kString) return Fail(ErrInvalidJWK(), name + " is not a string");
  Scrubbed copy;
  ovrt::Bytes bytes;
  bool ok = ovrt::base64::Decode(ValueText(j, m, &copy), ovrt::base64::Alphabet::URL, &bytes);
  if (!ok || bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Fail(ErrInvalidJWK(), name + " is not a base64url integer");
  }
  out->reset(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!*out) return Fail(ErrInvalidJWK(), ovrt::ssl::ErrorText());
  return nullptr;
}

// The key's integers in the order of their OpenSSL parameters below (n, e, d, p, q, dp, dq, qi),
// checked: n, e and d given, and either all of the other five or none (*crt: all).
constexpr size_t kIntegers = 8;
using Integers = BN[kIntegers];
ovrt::Error ReadIntegers(const KeyMembers& j, Integers& v, bool* crt) {
  for (size_t i = 0; i < kIntegers; ++i) {
    if (ovrt::Error err = ReadInteger(j, KeyMembers::kN + i, &v[i])) return err;
  }
  if (!v[0] || !v[1] || !v[2]) return Fail(ErrInvalidJWK(), "n, e and d are required");
  size_t given = 0;
  for (size_t i = 3; i < kIntegers; ++i) given += v[i] ? 1 : 0;
  if (given != 0 && given != 5) return Fail(ErrInvalidJWK(), "p, q, dp, dq and qi must be given together");
  *crt = given == 5;
  if (BN_num_bits(v[0].get()) < 2048) return Fail(ErrInvalidJWK(), "modulus shorter than 2048 bits");
  if (!BN_is_odd(v[1].get()) || BN_is_one(v[1].get())) return Fail(ErrInvalidJWK(), "invalid public exponent");
  if (BN_is_zero(v[2].get())) return Fail(ErrInvalidJWK(), "invalid private exponent");
  return nullptr;
}

// The RSA private key of checked integers (the first three alone unless `crt`).
ovrt::Result<EVP_PKEY*> KeyOf(const Integers& v, bool crt) {
  static constexpr const char* kParams[kIntegers] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      &OSSL_PARAM_BLD_free);
  if (!bld) return {nullptr, Fail(ErrInvalidJWK(), ovrt::ssl::ErrorText())};
  for (size_t i = 0; i < (crt ? kIntegers : 3); ++i) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), kParams[i], v[i].get()) != 1) {
      return {nullptr, Fail(ErrInvalidJWK(), ovrt::ssl::ErrorText())};
    }
  }
  // Parameters hold copies of the private integers: wipe them before they are freed.
  auto clearFree = [](OSSL_PARAM* ps) {
    for (OSSL_PARAM* q = ps; q != nullptr && q->key != nullptr; ++q) {
      if (q->data != nullptr) OPENSSL_cleanse(q->data, q->data_size);
    }
    OSSL_PARAM_free(ps);
  };
  std::unique_ptr<OSSL_PARAM, decltype(clearFree)> params(OSSL_PARAM_BLD_to_param(bld.get()), clearFree);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return {nullptr, Fail(ErrInvalidJWK(), ovrt::ssl::ErrorText())};
  }
  return {pkey, nullptr};
}

}  // namespace

ovrt::Result<EVP_PKEY*> ReadPrivateJWK(std::string_view jwk) {
  KeyMembers j;
  if (ovrt::Error err = ReadKeyText(jwk, &j)) return {nullptr, err};
  Integers v;
  bool crt = false;
  if (ovrt::Error err = ReadIntegers(j, v, &crt)) return {nullptr, err};
  return KeyOf(v, crt);
}

// Builds DecryptionOptions, whose constructor is private.
struct KeyPairFactory {
  static std::shared_ptr<DecryptionOptions> Make(std::string jwk, std::string keyAlg, std::string contentAlg,
                                                 std::string compressionAlg) {
    std::shared_ptr<DecryptionOptions> d(new DecryptionOptions());
    d->jwk_ = std::move(jwk);
    d->keyAlg_ = std::move(keyAlg);
    d->contentAlg_ = std::move(contentAlg);
    d->compressionAlg_ = std::move(compressionAlg);
    return d;
  }
  static void SetKey(DecryptionOptions* d, std::shared_ptr<const DecryptionOptions::Key> key, ovrt::Error err) {
    d->key_ = std::move(key);
    d->keyErr_ = std::move(err);
  }
};

DecryptionOptions::~DecryptionOptions() { OPENSSL_cleanse(jwk_.data(), jwk_.size()); }

std::shared_ptr<const DecryptionOptions> DecryptionOptions::New(std::string privateJwk, std::string keyAlg,
                                                                std::string contentAlg,
                                                                std::string compressionAlg) {
  auto [pkey, err] = ReadPrivateJWK(privateJwk);
  auto d = KeyPairFactory::Make(std::move(privateJwk), std::move(keyAlg), std::move(contentAlg),
                                std::move(compressionAlg));
  if (err) {
    KeyPairFactory::SetKey(d.get(), nullptr, err);
  } else {
    KeyPairFactory::SetKey(d.get(), std::make_shared<const Key>(pkey), nullptr);
  }
  return d;
}

namespace {

// An RSA-OAEP-256 context of `pkey` for encryption or decryption.
PkeyCtx OAEPContext(EVP_PKEY* pkey, bool decrypt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// Encrypts a random content key to the public half and unwraps it with the private half, as a
// query does: true when the unwrapped key is the one encrypted.
bool UnwrapsWhatItWraps(EVP_PKEY* pkey) {
  std::array<uint8_t, 32> secret{};
  // OpenSSL wants room for a whole modulus for the unwrapped key as well.
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  std::vector<uint8_t> wrapped(modulus), back(modulus);
  size_t wrappedLen = wrapped.size(), backLen = back.size();
  PkeyCtx enc = OAEPContext(pkey, false), dec = OAEPContext(pkey, true);
  const bool ok = enc && dec && RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) == 1 &&
                  EVP_PKEY_encrypt(enc.get(), wrapped.data(), &wrappedLen, secret.data(), secret.size()) == 1 &&
                  EVP_PKEY_decrypt(dec.get(), back.data(), &backLen, wrapped.data(), wrappedLen) == 1 &&
                  backLen == secret.size() && CRYPTO_memcmp(secret.data(), back.data(), secret.size()) == 0;
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(back.data(), back.size());
  return ok;
}

// Does the one-time set-up of a new key's private-key operations on this thread, so that the
// query that first decrypts with the key pays only for the operation, and checks the pair.
//
// The first private-key operation of an RSA key computes and keeps with the key the Montgomery
// contexts of the modulus and of both primes, which serve every thread, and a set of blinding
// values that serves only the thread that made it; the first operation on any other thread makes
// a second set, shared by all other threads behind a lock (about a millisecond for 4096 bits, most
// of it a constant-time modular inverse). One operation here and one on a helper thread (the key
// supply's, or one started for it) make both sets, so whichever thread decrypts next finds
// everything made.
ovrt::Error PrepareKey(EVP_PKEY* pkey) {
  if (!UnwrapsWhatItWraps(pkey)) return Fail(ErrKeyGeneration(), "the new key pair failed its check");
  bool shared = true;
  // Without a thread to be had, the set shared by other threads is made by the first of them.
  (void)RunOnHelperThread([&] { shared = UnwrapsWhatItWraps(pkey); });
  if (!shared) return Fail(ErrKeyGeneration(), "the new key pair failed its check");
  return nullptr;
}

// OpenSSL calls this at every step of the prime search; returning 0 abandons the generation.
int keygenProgress(EVP_PKEY_CTX* ctx) {
  const auto* stop = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return stop != nullptr && stop->load(std::memory_order_relaxed) ? 0 : 1;
}

}  // namespace

struct HelperThread::State {
  std::mutex mu;
  std::condition_variable changed;  // a job was handed over or done, or the thread is to end
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr thrown;
    bool done = false;
  };
  std::deque<Job*> jobs;  // oldest first
  bool ending = false;
  std::thread thread;

  void Loop() {
    ovrt::NameThisThread("ov-keygen");
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return ending || !jobs.empty(); });
      if (jobs.empty()) return;
      Job* job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      try {
        (*job->fn)();
      } catch (...) {
        job->thrown = std::current_exception();
      }
      // What OpenSSL keeps for this thread (its random generators, its error queue) goes with each
      // job: the thread sleeps for most of its life.
      OPENSSL_thread_stop();
      lock.lock();
      job->done = true;
      changed.notify_all();
    }
  }
};

namespace {
thread_local HelperThread* helperOfThisThread = nullptr;
}  // namespace

HelperThread::HelperThread() : state_(std::make_unique<State>()) {
  try {
    state_->thread = std::thread([s = state_.get()] { s->Loop(); });
  } catch (const std::system_error&) {
    // No thread: Run refuses, and the key's second set of blinding values is made by the first
    // other thread that uses it.
  }
}

HelperThread::~HelperThread() {
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
}

bool HelperThread::Run(const std::function<void()>& fn) {
  if (!state_->thread.joinable()) return false;
  State::Job job{&fn};
  {
    std::unique_lock lock(state_->mu);
    state_->jobs.push_back(&job);
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return job.done; });
  }
  if (job.thrown) std::rethrow_exception(job.thrown);
  return true;
}

HelperThread::Use::Use(HelperThread* helper) : previous_(helperOfThisThread) { helperOfThisThread = helper; }

HelperThread::Use::~Use() { helperOfThisThread = previous_; }

bool RunOnHelperThread(const std::function<void()>& fn) {
  if (helperOfThisThread != nullptr) return helperOfThisThread->Run(fn);
  std::thread helper;
  try {
    helper = std::thread(fn);
  } catch (const std::system_error&) {
    return false;
  }
  helper.join();
  return true;
}

ovrt::Result<KeyPairOptions> GenerateEncryptionOptions(const std::atomic<bool>* stop) {
  ERR_clear_error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BN e(BN_new());
  EVP_PKEY* raw = nullptr;
  if (ctx && stop != nullptr) {
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::atomic<bool>*>(stop));
    EVP_PKEY_CTX_set_cb(ctx.get(), keygenProgress);
  }
  if (!ctx || !e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRSAKeyBits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    if (stop != nullptr && stop->load()) {
      ERR_clear_error();
      return {KeyPairOptions{}, Fail(ErrKeyGeneration(), "stopped")};
    }
    return {KeyPairOptions{}, Fail(ErrKeyGeneration(), ovrt::ssl::ErrorText())};
  }
  auto key = std::make_shared<const DecryptionOptions::Key>(raw);
  if (ovrt::Error err = PrepareKey(key->pkey)) {
    ERR_clear_error();
    return {KeyPairOptions{}, err};
  }

  auto [pub, perr] = WritePublicJWK(key->pkey);
  if (perr) return {KeyPairOptions{}, perr};
  auto [priv, serr] = WritePrivateJWK(key->pkey);
  if (serr) return {KeyPairOptions{}, serr};

  KeyPairOptions out;
  out.EncOpts = EncryptionOptions{std::move(pub), std::string(kKeyAlg), std::string(kContentAlg),
                                  std::string(kCompressionAlg)};
  auto d = KeyPairFactory::Make(std::move(priv), std::string(kKeyAlg), std::string(kContentAlg),
                                std::string(kCompressionAlg));
  KeyPairFactory::SetKey(d.get(), std::move(key), nullptr);
  out.DecOpts = std::move(d);
  return {std::move(out), nullptr};
}

}  // namespace ovapi::utils
