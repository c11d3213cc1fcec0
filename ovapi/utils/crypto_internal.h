// Internal to ovapi/utils: the parsed private key behind DecryptionOptions, the JWK reader and
// writer, and the error helpers that encryption.cc and the JWE reader (jwe.cc, jose.cc,
// inflate.cc) share. Every JSON text of a key or a JWE is read by the run time's JSON reader
// (runtime/json.h), whose refusals ovrt::json::Describe words. Not for use outside this directory.
#pragma once

#include <openssl/evp.h>

#include <functional>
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

// Runs `fn` on a new thread and waits for its end; false when no thread could be had (`fn` has not
// run then). The thread has the caller's nice value and scheduling class, except that a caller in
// the idle class gets a thread of the normal class (where the process may move it there) before
// `fn` runs: whoever lifts the caller out of the idle class, to have it end soon on a busy
// machine, would otherwise wait for a helper that such a machine may leave waiting for seconds.
bool RunOnHelperThread(const std::function<void()>& fn);

// An error whose cause is `base` and whose text is base's text, ": " and `detail`.
ovrt::Error Fail(const ovrt::Error& base, std::string_view detail);

// An ErrMalformedJWE error with `detail`.
inline ovrt::Error Malformed(std::string_view detail) { return Fail(ErrMalformedJWE(), detail); }

}  // namespace ovapi::utils
