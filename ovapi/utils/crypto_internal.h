// Internal to ovapi/utils: the parsed private key behind DecryptionOptions, the JWK reader and
// writer, and the error helpers that encryption.cc and the JWE reader (jwe.cc, jose.cc,
// inflate.cc) share. Every JSON text of a key or a JWE is read by the run time's JSON reader
// (runtime/json.h), whose refusals ovrt::json::Describe words. Not for use outside this directory.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ovapi/utils/encryption.h"

namespace ovapi::utils {

struct DecryptionOptions::Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

// The RSA private key of a JSON Web Key text (strict JSON, one object: kty "RSA", members n, e, d
// and either all or none of p, q, dp, dq, qi; modulus of at least 2048 bits). Errors wrap
// ErrInvalidJWK; a text that is no such object reads "not a JSON object: " and why.
ovrt::Result<EVP_PKEY*> ReadPrivateJWK(std::string_view jwk);

// JSON Web Key texts of an RSA key, members in ascending name order, no white space.
ovrt::Result<std::string> WritePublicJWK(const EVP_PKEY* pkey);
ovrt::Result<std::string> WritePrivateJWK(const EVP_PKEY* pkey);

// A thread that runs, one at a time, what other threads hand it, and returns each to its caller
// when done. The key supply starts one with its generators, at the process's priority, so that a
// generation (at a lowered priority) never starts a thread: a thread is born at its parent's.
class HelperThread {
 public:
  // Starts the thread; where none can be had, Run refuses.
  HelperThread();
  // Lets the thread end once what it was handed has run, and joins it.
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Runs `fn` on the thread and waits for its end; an exception it throws is thrown here. False
  // when there is no thread (`fn` has not run then).
  bool Run(const std::function<void()>& fn);

  // Makes `helper` the one that RunOnHelperThread uses on the calling thread, for the scope's life.
  class Use {
   public:
    explicit Use(HelperThread* helper);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    HelperThread* previous_;
  };

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs `fn` on another thread and waits for its end; false when no thread could be had (`fn` has
// not run then). On a thread that uses a HelperThread (the key supply's generators), that helper;
// elsewhere a new thread, which starts at the caller's priority.
bool RunOnHelperThread(const std::function<void()>& fn);

// An error whose cause is `base` and whose text is base's text, ": " and `detail`.
ovrt::Error Fail(const ovrt::Error& base, std::string_view detail);

// An ErrMalformedJWE error with `detail`.
inline ovrt::Error Malformed(std::string_view detail) { return Fail(ErrMalformedJWE(), detail); }

}  // namespace ovapi::utils
