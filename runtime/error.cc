/*
 * Makes errors as shared ErrorValue objects, formats their text printf-style and follows chains of
 * causes. Sprintf, Errorf and Wrapf all format through VSprintf.
 */
#include "runtime/error.h"

#include <cstdio>
#include <ostream>
#include <vector>

namespace ovrt {

Error New(std::string message) { return std::make_shared<const ErrorValue>(std::move(message)); }

std::string VSprintf(const char* fmt, va_list args) {
  va_list copy;
  // A va_list can be walked only once, so the first pass uses a copy and the second pass reuses
  // `args`.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  // A formatting failure gives empty text.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte leaves room for vsnprintf's terminating NUL, which the resize then drops.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = VSprintf(fmt, args);
  va_end(args);
  return out;
}

Error Errorf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = VSprintf(fmt, args);
  va_end(args);
  return std::make_shared<const ErrorValue>(std::move(text));
}

Error Wrapf(Error cause, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = VSprintf(fmt, args);
  va_end(args);
  return std::make_shared<const ErrorValue>(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // Causes match by pointer identity only, never by text.
  for (const ErrorValue* e = err.get(); e != nullptr; e = e->Unwrap().get()) {
    if (e == target.get()) return true;
  }
  return false;
}

std::string Text(const Error& err) { return err ? err->Message() : std::string("<nil>"); }

void PrintTo(const Error& err, std::ostream* os) { *os << Text(err); }

}  // namespace ovrt
