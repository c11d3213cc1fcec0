// The one error type of the system.
//
// An error is a shared, immutable value; a null Error means "no error". Predefined errors are
// made once, never destroyed, and compared by identity (pointer equality), never by text.
// Wrapping keeps the cause, and Is() follows the chain of causes, so a caller can test for a
// predefined error however deep it was wrapped.
//
// Error and Result<T> are [[nodiscard]] types: a call whose error is dropped does not compile
// (the build turns the warning into an error). An error that may be ignored is dropped visibly,
// with IgnoreError() and a comment that says why.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/no_destructor.h"

namespace ovrt {

class ErrorValue;

// A nullable handle on a shared ErrorValue. It behaves as the shared pointer it holds: null means
// no error, `if (err)`, `err->Message()`, `err.get()`, and == compares identity. Any
// std::shared_ptr to an ErrorValue or a type derived from it converts to an Error.
class [[nodiscard]] Error {
 public:
  constexpr Error() noexcept = default;
  constexpr Error(std::nullptr_t) noexcept {}  // NOLINT: `return nullptr;` means no error
  template <class E>
    requires std::is_convertible_v<E*, const ErrorValue*>
  Error(std::shared_ptr<E> value) noexcept : value_(std::move(value)) {}  // NOLINT: implicit

  const ErrorValue* get() const noexcept { return value_.get(); }
  const ErrorValue* operator->() const noexcept { return value_.get(); }
  const ErrorValue& operator*() const noexcept { return *value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  // The shared value itself, for code that shares ownership of it (As() aliases it).
  const std::shared_ptr<const ErrorValue>& Shared() const noexcept { return value_; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.value_ == b.value_; }
  friend bool operator==(const Error& a, std::nullptr_t) noexcept { return a.value_ == nullptr; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// Go-shaped (value, error) pair: `auto [n, err] = m.MarshalTo(buf);`, `return {n, nullptr};`,
// `return {{}, err};`. It is a std::pair, so `.first`, `.second` and `std::tie` work as well.
template <class T>
struct [[nodiscard]] Result : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
  Result() = default;
  Result(std::pair<T, Error> p) : std::pair<T, Error>(std::move(p)) {}  // NOLINT: implicit
};

// Drops an error on purpose. Every call says, in a comment, why the error may be ignored there.
inline void IgnoreError(const Error&) noexcept {}
template <class T>
void IgnoreError(const Result<T>&) noexcept {}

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

// A predefined error is a new error value kept in an ovrt::NoDestructor (runtime/no_destructor.h),
// never destroyed, and named by a reference bound to it before any initialiser runs: threads that
// run on through the process's exit (key generators, decryption workers, a caller still waiting on
// them) may reach it after static destruction has begun, and a static table of another file may
// hold its address from the start. At namespace scope, or in a function (made on first use):
//   namespace { NoDestructor<Error> unexpectedEnd(New("unexpected EOF")); }
//   constinit const Error& ErrUnexpectedEnd = *unexpectedEnd;
//   const Error& ContextCanceled() { static NoDestructor<Error> err(New("context canceled")); return *err; }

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
      return std::shared_ptr<const T>(err.Shared(), t);
    }
  }
  return nullptr;
}

// The error's text, or "<nil>" for no error (as "%v" prints a nil error).
std::string Text(const Error& err);

// Test frameworks print an error by its text.
void PrintTo(const Error& err, std::ostream* os);

}  // namespace ovrt
