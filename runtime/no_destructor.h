// A value that lasts until the process ends, at an address fixed before any initialiser runs.
//
// Threads that run on through the process's exit (the key supply's generators, a caller still
// waiting on them, the decryption workers, the kept threads, the call workers that may outlive
// serving) may reach a static after static destruction has begun; so every static that such a
// thread may reach is kept in a NoDestructor, the one way the project keeps a value to the end:
//
//   constinit ovrt::NoDestructor<std::atomic<bool>> stopping(false);      // constant, at compile time
//   const Metadata& EmptyMetadata() { static const ovrt::NoDestructor<Metadata> empty; return *empty; }
//
// The wrapper is trivially destructible, so a static one registers nothing to run at exit and
// nothing of it changes there. Its address (and the value's, which is its first byte) is a
// link-time constant. How the value is made depends on its type:
//   - a trivially destructible T is held as it is: the constructor is constexpr where T's is, so a
//     constant one is made at compile time (`constinit`), before any initialiser of any file runs;
//   - any other T is made in raw storage by the wrapper's initialiser (before main at namespace
//     scope, on first use in a function) and never destroyed.
// The predefined errors are constant data of their own kind (runtime/error.h), not kept here: an
// Error may own a shared value, so it is not trivially destructible and a NoDestructor<Error>
// could not be constant.
//
// Public API (namespace ovrt):
//
//   template <class T> class NoDestructor
//       explicit NoDestructor(Args&&... args)    makes the value from `args` (constexpr where T is
//                                                trivially destructible and its constructor is)
//       T& operator*(), T* operator->(), T* get() (and their const forms): the value
//       Neither copied nor moved; always trivially destructible. A class whose only instance is
//       kept so makes its constructor private and befriends NoDestructor<itself>.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace ovrt {

template <class T>
class NoDestructor {
  static constexpr bool kHeld = std::is_trivially_destructible_v<T>;
  // Room for a T that must never be destroyed.
  struct Raw {
    alignas(T) unsigned char bytes[sizeof(T)];
  };

 public:
  template <class... Args>
    requires kHeld
  constexpr explicit NoDestructor(Args&&... args) : slot_(std::forward<Args>(args)...) {}
  template <class... Args>
    requires(!kHeld)
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(slot_.bytes)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  constexpr T& operator*() noexcept { return *get(); }
  constexpr const T& operator*() const noexcept { return *get(); }
  constexpr T* operator->() noexcept { return get(); }
  constexpr const T* operator->() const noexcept { return get(); }
  constexpr T* get() noexcept {
    if constexpr (kHeld) {
      return &slot_;
    } else {
      return std::launder(reinterpret_cast<T*>(slot_.bytes));
    }
  }
  constexpr const T* get() const noexcept {
    if constexpr (kHeld) {
      return &slot_;
    } else {
      return std::launder(reinterpret_cast<const T*>(slot_.bytes));
    }
  }

 private:
  std::conditional_t<kHeld, T, Raw> slot_;
};

}  // namespace ovrt
