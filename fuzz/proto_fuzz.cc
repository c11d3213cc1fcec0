// Every message type of the schema packages: the first two bytes of the input pick a registered
// type, the rest is decoded as that type. What decodes must encode to exactly Size() bytes, decode
// again from that encoding and encode to the same bytes (also through the generic merge), and give
// both text forms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "ovapi/proto/register.h"
#include "runtime/registry.h"

namespace {

[[noreturn]] void fail(const ovrt::MessageType& type, const char* what) {
  std::fprintf(stderr, "%s: %s\n", type.name.c_str(), what);
  std::abort();
}

ovrt::Bytes encode(const ovrt::MessageType& type, const ovrt::Message& m) {
  auto [bytes, err] = m.Marshal();
  if (err) fail(type, "Marshal failed");
  if (static_cast<int64_t>(bytes.size()) != m.Size()) fail(type, "Size differs from the encoding's length");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const ovrt::MessageType*> types = [] {
    ovproto::RegisterAll();
    return ovrt::AllMessageTypes();
  }();
  if (size < 2 || types.empty()) return 0;
  const ovrt::MessageType& type = *types[((size_t{data[0]} << 8) | data[1]) % types.size()];
  std::span<const uint8_t> input(data + 2, size - 2);

  std::unique_ptr<ovrt::Message> m = type.make();
  if (ovrt::Unmarshal(input, m.get())) return 0;
  (void)m->String();
  (void)m->SourceString();

  const ovrt::Bytes first = encode(type, *m);
  std::unique_ptr<ovrt::Message> again = type.make();
  if (ovrt::Unmarshal(first, again.get())) fail(type, "its own encoding does not decode");
  if (encode(type, *again) != first) fail(type, "a second round trip changes the encoding");

  std::unique_ptr<ovrt::Message> merged = type.make();
  merged->XXX_Merge(*m);
  if (encode(type, *merged) != first) fail(type, "merging into an empty record changes the encoding");
  return 0;
}
