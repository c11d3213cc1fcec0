// The one error type of the system.
//
// An error is an immutable value; a null Error means "no error". An error made while the program
// runs is shared by every Error that holds it and freed with the last. A predefined error is
// constant data (a ConstantErrorValue named by a `constexpr Error`): it exists before any
// initialiser of any file runs, nothing is registered to destroy it at exit, and it is compared by
// identity (pointer equality), never by text. Wrapping keeps the cause, and Is() follows the chain
// of causes, so a caller can test for a predefined error however deep it was wrapped.
//
// Error and Result<T> are [[nodiscard]] types: a call whose error is dropped does not compile
// (the build turns the warning into an error). An error that may be ignored is dropped visibly,
// with IgnoreError() and a comment that says why.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/no_destructor.h"  // for the values kept to the end beside the errors

namespace ovrt {

class ErrorValue;
class ConstantErrorValue;

// Room for a T that only code running at run time makes. Constant data (a constexpr object) leaves
// it unmade, as no compiler this project supports can make a library type such as a shared_ptr or
// a std::string in a constant expression and leave it there; the holder knows whether it made it.
template <class T>
class RunTimeSlot {
 public:
  constexpr RunTimeSlot() noexcept = default;
  RunTimeSlot(const RunTimeSlot&) = delete;
  RunTimeSlot& operator=(const RunTimeSlot&) = delete;

  template <class... A>
  void Make(A&&... args) {
    ::new (static_cast<void*>(bytes_)) T(std::forward<A>(args)...);
  }
  void Destroy() noexcept { std::destroy_at(&get()); }
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(bytes_)); }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)]{};
};

// A nullable handle on an ErrorValue. It behaves as a shared pointer: null means no error,
// `if (err)`, `err->Message()`, `err.get()`, and == compares identity. Any std::shared_ptr to an
// ErrorValue or a type derived from it converts to an Error, which then shares it; an Error made
// from a ConstantErrorValue (constant data) refers to it without owning it.
class [[nodiscard]] Error {
 public:
  constexpr Error() noexcept = default;
  constexpr Error(std::nullptr_t) noexcept {}  // NOLINT: `return nullptr;` means no error
  template <class E>
    requires std::is_convertible_v<E*, const ErrorValue*>
  Error(std::shared_ptr<E> value) noexcept  // NOLINT: implicit
      : value_(value.get()) {
    if (value_ != nullptr) owner_.Make(std::move(value));
  }
  // A predefined error: `value` is constant data of static storage (see ConstantErrorValue).
  constexpr explicit Error(const ConstantErrorValue& value) noexcept;
  Error(const ConstantErrorValue&&) = delete;

  constexpr Error(const Error& other) noexcept : value_(other.value_) {
    if (!std::is_constant_evaluated() && other.Owns()) owner_.Make(other.owner_.get());
  }
  constexpr Error(Error&& other) noexcept : value_(other.value_) {
    if (!std::is_constant_evaluated() && other.Owns()) {
      owner_.Make(std::move(other.owner_.get()));
      other.owner_.Destroy();
    }
    other.value_ = nullptr;
  }
  // `other` may be kept alive only by this error's value (as its cause): it is taken before the
  // value is let go.
  Error& operator=(const Error& other) noexcept {
    Error taken(other);
    Swap(taken);
    return *this;
  }
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      Error taken(std::move(other));
      Swap(taken);
    }
    return *this;
  }
  // A `constexpr Error` owns nothing (make_shared is not constexpr), so its destruction is
  // constant: it does nothing and registers nothing to run at exit.
  constexpr ~Error() {
    if (!std::is_constant_evaluated() && Owns()) owner_.Destroy();
  }

  const ErrorValue* get() const noexcept { return value_; }
  const ErrorValue* operator->() const noexcept { return value_; }
  const ErrorValue& operator*() const noexcept { return *value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  // A shared pointer to the value, for code that shares ownership of it (As() aliases it); for a
  // predefined error it owns nothing, as the value is never freed.
  std::shared_ptr<const ErrorValue> Shared() const noexcept {
    if (!Owns()) return {std::shared_ptr<const ErrorValue>(), value_};
    return owner_.get();
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.value_ == b.value_; }
  friend bool operator==(const Error& a, std::nullptr_t) noexcept { return a.value_ == nullptr; }

 private:
  // Whether owner_ holds the value: every value but a predefined one is shared.
  bool Owns() const noexcept;
  void Swap(Error& other) noexcept;

  const ErrorValue* value_ = nullptr;
  // The owner of a value made while the program runs; unmade for null and for a predefined error.
  RunTimeSlot<std::shared_ptr<const ErrorValue>> owner_;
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
  explicit ErrorValue(std::string message, Error cause = nullptr) : cause_(std::move(cause)) {
    message_.Make(std::move(message));
  }
  constexpr virtual ~ErrorValue() {
    if (!constant_) message_.Destroy();
  }

  // The error's text, as "%v" / "%s" print it.
  virtual std::string Message() const { return message_.get(); }
  // The wrapped cause, or null.
  const Error& Unwrap() const { return cause_; }

 private:
  friend class Error;
  friend class ConstantErrorValue;
  // A ConstantErrorValue's: no text here (it keeps its own), no cause.
  constexpr ErrorValue() noexcept : constant_(true) {}

  RunTimeSlot<std::string> message_;  // made unless constant_
  Error cause_;
  const bool constant_ = false;
};

// A predefined error's value: constant data, a fixed text and no cause. It is made only where a
// constant is (its constructor is consteval), neither copied nor moved, and kept in a `constexpr`
// variable of static storage, named by a `constexpr Error`, which the header declares `extern`:
//   extern const Error ErrUnexpectedEnd;                       // the header
//   namespace { constexpr ConstantErrorValue unexpectedEnd("unexpected EOF"); }
//   constexpr Error ErrUnexpectedEnd(unexpectedEnd);           // the source file
// Both are made at compile time, so they exist before any initialiser of any file runs, and
// `&ErrUnexpectedEnd` is a link-time constant that another file's constant table may hold. Their
// destruction is constant (it does nothing), so nothing is registered to run at exit: threads
// that run on through the process's exit may reach them to the end. (`constinit` in place of
// `constexpr` would register the Error's destructor at exit.) In a function:
//   const Error& ContextCanceled() {
//     static constexpr ConstantErrorValue text("context canceled");
//     static constexpr Error err(text);
//     return err;
//   }
class ConstantErrorValue final : public ErrorValue {
 public:
  consteval explicit ConstantErrorValue(const char* text) noexcept : text_(text) {}
  ConstantErrorValue(const ConstantErrorValue&) = delete;
  ConstantErrorValue& operator=(const ConstantErrorValue&) = delete;
  constexpr ~ConstantErrorValue() override {}

  std::string Message() const override { return text_; }

 private:
  const char* text_;
};

constexpr Error::Error(const ConstantErrorValue& value) noexcept : value_(&value) {}

inline bool Error::Owns() const noexcept { return value_ != nullptr && !value_->constant_; }

inline void Error::Swap(Error& other) noexcept {
  const bool mine = Owns(), theirs = other.Owns();
  if (mine && theirs) {
    owner_.get().swap(other.owner_.get());
  } else if (mine) {
    other.owner_.Make(std::move(owner_.get()));
    owner_.Destroy();
  } else if (theirs) {
    owner_.Make(std::move(other.owner_.get()));
    other.owner_.Destroy();
  }
  std::swap(value_, other.value_);
}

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
      // Aliasing constructor: share ownership with the chain's head (none for a predefined error).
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
