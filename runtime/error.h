// The one error type of the system.
//
// An error is a shared, immutable value; a null Error means "no error". Predefined errors are
// made once and compared by identity (pointer equality), never by text. Wrapping keeps the cause,
// and Is() follows the chain of causes, so a caller can test for a predefined error however deep
// it was wrapped.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

namespace ovrt {

class ErrorValue;
using Error = std::shared_ptr<const ErrorValue>;

class ErrorValue {
 public:
  explicit ErrorValue(std::string message, Error cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorValue() = default;

  // The error's text, as "%v" / "%s" print it.
  virtual std::string Message() const { return message_; }
  // The wrapped cause, or null.
  const Error& Unwrap() const { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

// A new, distinct error value with the given text.
Error New(std::string message);

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list args);

// A new error whose text is formatted printf-style; it has no cause.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A new error whose text is formatted printf-style and whose cause is `cause` (the "%w" of a
// format: the caller formats the cause's text into the message where the format shows it).
Error Wrapf(Error cause, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when `err` or any of its causes is `target` (identity). Is(nullptr, nullptr) is true.
bool Is(const Error& err, const Error& target);

// The first error in err's chain whose dynamic type is T, or null.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  for (const ErrorValue* e = err.get(); e != nullptr; e = e->Unwrap().get()) {
    if (auto* t = dynamic_cast<const T*>(e)) {
      // Aliasing constructor: share ownership with the chain's head.
      return std::shared_ptr<const T>(err, t);
    }
  }
  return nullptr;
}

// The error's text, or "<nil>" for no error (as "%v" prints a nil error).
std::string Text(const Error& err);

}  // namespace ovrt
