// Never built into a program: the tests compile it once per DROP case and expect the compiler to
// refuse the dropped error. DROP=0 spells out every deliberate drop, and that must compile.
#include <functional>

#include "runtime/error.h"

namespace {

ovrt::Error Fails() { return ovrt::New("failed"); }
ovrt::Result<int> Counts() { return {1, nullptr}; }

struct Decoder {
  virtual ~Decoder() = default;
  virtual ovrt::Error Decode() = 0;
};

}  // namespace

void Caller(Decoder& d, const std::function<ovrt::Error()>& fn) {
#if DROP == 1
  Fails();
#elif DROP == 2
  Counts();
#elif DROP == 3
  d.Decode();
#elif DROP == 4
  fn();
#else
  ovrt::IgnoreError(Fails());
  ovrt::IgnoreError(Counts());
  static_cast<void>(d.Decode());
  if (ovrt::Error err = fn()) return;
#endif
}
