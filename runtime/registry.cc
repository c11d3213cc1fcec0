/*
 * Keeps the process-wide tables of enums, message types, map-entry types and compressed file
 * descriptors in one Registry, which the Register functions fill and the Find and All functions
 * read. The generic Unmarshal, Marshal, Merge and DiscardUnknown forward to a record's virtual
 * methods, and Merge works by encoding the source and decoding it into the destination.
 * MessageDescriptorProto inflates a descriptor once, caches it, and walks its wire format down an
 * index path with NthField.
 */
#include "runtime/registry.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "runtime/wire.h"

namespace ovrt {
namespace {

// The types and maps vectors own every entry through unique_ptr, so the pointers kept in the
// lookup maps stay valid as the vectors grow. enum_order keeps registration order for
// AllEnumNames. The std::less<> comparators let the Find functions look up a string_view without
// building a string.
struct Registry {
  std::map<std::string, const EnumValueToName*, std::less<>> enum_names;
  std::map<std::string, const EnumNameToValue*, std::less<>> enum_values;
  std::vector<std::string> enum_order;
  std::vector<std::unique_ptr<MessageType>> types;
  std::map<std::string, const MessageType*, std::less<>> type_by_name;
  std::unordered_map<std::type_index, const MessageType*> type_by_type;
  std::vector<std::unique_ptr<MapType>> maps;
  std::map<std::string, const MapType*, std::less<>> map_by_name;
  std::unordered_map<std::type_index, std::string> map_name_by_type;
  std::map<std::string, std::span<const uint8_t>, std::less<>> files;
};

// Made by the first call and never destroyed, so registration and lookups work whatever the order
// of static initialisation and destruction.
Registry& R() {
  static NoDestructor<Registry> r;
  return *r;
}

// A full name names one message type or one map-entry type; a second registration under it is
// reported and dropped.
bool NameTaken(const Registry& r, const std::string& name) {
  // Both tables are checked, so a message type and a map-entry type cannot share a full name
  // either.
  if (r.type_by_name.count(name) == 0 && r.map_by_name.count(name) == 0) return false;
  std::fprintf(stderr, "proto: duplicate proto type registered: %s\n", name.c_str());
  return true;
}

}  // namespace

void RegisterEnum(const std::string& name, const EnumValueToName* value_to_name,
                  const EnumNameToValue* name_to_value) {
  Registry& r = R();
  // A duplicate enum ends the process with status 2 through _Exit, which runs no exit handlers.
  // Standard error is flushed first so the message is not lost.
  if (r.enum_values.count(name) != 0 || r.enum_names.count(name) != 0) {
    std::fprintf(stderr, "proto: duplicate enum registered: %s\n", name.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  r.enum_values[name] = name_to_value;
  r.enum_names[name] = value_to_name;
  r.enum_order.push_back(name);
}

void RegisterType(MessageType type) {
  Registry& r = R();
  if (NameTaken(r, type.name)) return;
  // Moved into heap storage, so t stays valid when the vector reallocates.
  r.types.push_back(std::make_unique<MessageType>(std::move(type)));
  const MessageType* t = r.types.back().get();
  r.type_by_name[t->name] = t;
  // Assigned rather than inserted: a later type registered under another name but with the same
  // C++ type replaces this lookup by type.
  r.type_by_type[std::type_index(*t->type)] = t;
}

void RegisterMapType(MapType type) {
  Registry& r = R();
  if (NameTaken(r, type.name)) return;
  r.maps.push_back(std::make_unique<MapType>(std::move(type)));
  const MapType* t = r.maps.back().get();
  r.map_by_name[t->name] = t;
  if (t->type != nullptr) r.map_name_by_type[std::type_index(*t->type)] = t->name;
}

void RegisterFile(const std::string& name, std::span<const uint8_t> compressed) { R().files[name] = compressed; }

const EnumValueToName* FindEnumNames(std::string_view name) {
  auto it = R().enum_names.find(name);
  return it == R().enum_names.end() ? nullptr : it->second;
}
const EnumNameToValue* FindEnumValues(std::string_view name) {
  auto it = R().enum_values.find(name);
  return it == R().enum_values.end() ? nullptr : it->second;
}
const MessageType* FindMessageType(std::string_view name) {
  auto it = R().type_by_name.find(name);
  return it == R().type_by_name.end() ? nullptr : it->second;
}
const MessageType* FindMessageType(const std::type_info& type) {
  auto it = R().type_by_type.find(std::type_index(type));
  return it == R().type_by_type.end() ? nullptr : it->second;
}
const MapType* FindMapType(std::string_view name) {
  auto it = R().map_by_name.find(name);
  return it == R().map_by_name.end() ? nullptr : it->second;
}
std::string_view FindMapTypeName(const std::type_info& type) {
  auto it = R().map_name_by_type.find(std::type_index(type));
  return it == R().map_name_by_type.end() ? std::string_view() : it->second;
}
const std::span<const uint8_t>* FindFile(std::string_view name) {
  auto it = R().files.find(name);
  return it == R().files.end() ? nullptr : &it->second;
}
std::vector<const MessageType*> AllMessageTypes() {
  std::vector<const MessageType*> out;
  for (auto& t : R().types) out.push_back(t.get());
  return out;
}
std::vector<const MapType*> AllMapTypes() {
  std::vector<const MapType*> out;
  for (auto& t : R().maps) out.push_back(t.get());
  return out;
}
std::vector<std::string> AllEnumNames() { return R().enum_order; }

Error Unmarshal(std::span<const uint8_t> data, Message* m) {
  // Reset comes first because the record's own Unmarshal merges into whatever it already holds.
  m->Reset();
  return m->Unmarshal(data);
}
Result<Bytes> Marshal(const Message& m) { return m.Marshal(); }
void Message::XXX_Merge(const Message& src) {
  if (typeid(*this) != typeid(src)) return;  // ovrt::Merge reports the mismatch
  // The merge encodes src and decodes those bytes into this record. If the encoding fails, this
  // record is left unchanged.
  auto [bytes, err] = src.Marshal();
  if (err) return;
  wire::MergeMode merging;
  // The bytes are the encoding of a record of this very type, so decoding them cannot fail.
  IgnoreError(Unmarshal(bytes));
}
namespace {
constexpr ConstantErrorValue mergeMismatch("proto: merge of records of different types");
}  // namespace
constexpr Error ErrMergeMismatch(mergeMismatch);
Error Merge(Message* dst, const Message& src) {
  if (dst == nullptr || typeid(*dst) != typeid(src)) return ErrMergeMismatch;
  dst->XXX_Merge(src);
  return nullptr;
}
void DiscardUnknown(Message* m) { m->XXX_DiscardUnknown(); }

namespace {

const Error& ErrBadDescriptor() {
  static constexpr ConstantErrorValue text("proto: malformed compressed file descriptor");
  static constexpr Error err(text);
  return err;
}

// The value bytes of the `index`-th occurrence of length-delimited field `field` in `msg`.
bool NthField(std::span<const uint8_t> msg, uint64_t field, int index, std::span<const uint8_t>* out) {
  // Skips varints (wire type 0), 8-byte and 4-byte fixed values (types 1 and 5) and
  // length-delimited values (type 2). Any other wire type, a bad varint, an overrun length or
  // running out of fields gives false. Occurrences are counted from 0: for index 1, the first
  // match compares 0 and only the second match is returned.
  const int64_t size = static_cast<int64_t>(msg.size());
  int64_t pos = 0;
  auto varint = [&](uint64_t& v) { return wire::ReadVarint(msg.data(), pos, size, v) == wire::VarintStatus::kOk; };
  int seen = 0;
  while (pos < size) {
    uint64_t key, v;
    if (!varint(key)) return false;
    switch (key & 7) {
      case 0:
        if (!varint(v)) return false;
        break;
      case 1:
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2:
        // The length is checked against the bytes left, so the subspan never reaches past msg.
        if (!varint(v) || v > static_cast<uint64_t>(size - pos)) return false;
        if ((key >> 3) == field && seen++ == index) {
          *out = msg.subspan(static_cast<size_t>(pos), static_cast<size_t>(v));
          return true;
        }
        pos += static_cast<int64_t>(v);
        break;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

Result<std::span<const uint8_t>> InflateFileDescriptor(std::span<const uint8_t> compressed) {
  // Keyed by the compressed buffer's address, so each descriptor is inflated once. Entries are
  // never erased, so the returned spans stay valid for the process's life. The mutex covers both
  // lookup and inflation.
  static NoDestructor<std::mutex> mu;
  static NoDestructor<std::map<const uint8_t*, std::vector<uint8_t>>> cache;
  std::lock_guard<std::mutex> lock(*mu);
  auto it = cache->find(compressed.data());
  if (it != cache->end()) return {std::span<const uint8_t>(it->second), nullptr};
  std::vector<uint8_t> out;
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {{}, ErrBadDescriptor()};
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  uint8_t chunk[16384];
  int rc;
  // Inflates 16 KiB at a time, appending what each call produced, until the end of the stream.
  do {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return {{}, ErrBadDescriptor()};
    }
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  // Only a successful inflation is cached, so a malformed descriptor is retried on each call.
  auto& kept = (*cache)[compressed.data()] = std::move(out);
  return {std::span<const uint8_t>(kept), nullptr};
}

Result<std::span<const uint8_t>> MessageDescriptorProto(const DescriptorRef& ref) {
  auto [file, err] = InflateFileDescriptor(ref.file);
  if (err) return {{}, err};
  std::span<const uint8_t> cur = file;
  // Path {2, 0} takes the file's third message_type, then that message's first nested_type. An
  // empty path gives the whole file.
  for (size_t i = 0; i < ref.path.size(); i++) {
    // FileDescriptorProto.message_type = 4; DescriptorProto.nested_type = 3.
    if (!NthField(cur, i == 0 ? 4 : 3, ref.path[i], &cur)) return {{}, ErrBadDescriptor()};
  }
  return {cur, nullptr};
}

}  // namespace ovrt
