// A value that lasts until the process ends, at an address fixed before any initialiser runs.
//
// Threads that run on through the process's exit (the key supply's generators, a caller still
// waiting on them, the decryption workers) may reach a static after static destruction has begun;
// so every static that such a thread may reach, predefined errors included, is kept in a
// NoDestructor, the one way the project keeps a value to the end:
//
//   namespace { ovrt::NoDestructor<ovrt::Error> unexpectedEnd(ovrt::New("unexpected EOF")); }
//   constinit const ovrt::Error& ErrUnexpectedEnd = *unexpectedEnd;
//
//   const Metadata& EmptyMetadata() { static const ovrt::NoDestructor<Metadata> empty; return *empty; }
//
// The wrapper has static storage, so its address (and the value's, which is its first byte) is a
// link-time constant: a reference bound to it with `constinit` is bound before any initialiser of
// any file runs, and a table of pointers to it in another file, initialised before this one, holds
// the right addresses (`const ovrt::Error* t[] = {&ErrUnexpectedEnd};`). The value itself is made
// by the wrapper's initialiser (before main at namespace scope; on first use in a function) and is
// never destroyed: the wrapper's destructor does nothing, so nothing of it changes at exit.
//
// Public API (namespace ovrt):
//
//   template <class T> class NoDestructor
//       explicit NoDestructor(Args&&... args)    makes the value from `args`
//       T& operator*(), T* operator->(), T* get() (and their const forms): the value
//       Neither copied nor moved. A class whose only instance is kept so makes its constructor
//       private and befriends NoDestructor<itself>.
#pragma once

#include <new>
#include <utility>

namespace ovrt {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // The value is a member of an anonymous union, so it is not destroyed with the wrapper.
  ~NoDestructor() {}

  constexpr T& operator*() noexcept { return value_; }
  constexpr const T& operator*() const noexcept { return value_; }
  constexpr T* operator->() noexcept { return &value_; }
  constexpr const T* operator->() const noexcept { return &value_; }
  constexpr T* get() noexcept { return &value_; }
  constexpr const T* get() const noexcept { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace ovrt
