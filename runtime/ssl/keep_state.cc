/*
 * Turns off OpenSSL's clean-up at exit by initialising its crypto state with
 * OPENSSL_INIT_NO_ATEXIT.
 */
#include "runtime/ssl/keep_state.h"

#include <openssl/crypto.h>

namespace ovrt::ssl {

void KeepStateUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace ovrt::ssl
