// OpenSSL's failures as text, for the code that calls OpenSSL directly (the plugin's TLS
// certificate, result encryption).
#pragma once

#include <string>

namespace ovrt::ssl {

// The text of the oldest error on OpenSSL's error queue of this thread ("unknown error" when the
// queue is empty). The queue is cleared, so a later failure does not report a stale cause.
std::string ErrorText();

}  // namespace ovrt::ssl
