/*
 * Turns the oldest OpenSSL error queued on this thread into text, and empties the queue so later
 * failures start fresh.
 */
#include "runtime/ssl/error_text.h"

#include <openssl/err.h>

namespace ovrt::ssl {

std::string ErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace ovrt::ssl
