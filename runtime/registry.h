// The process-wide registry of schema types, and the generic entry points over any record.
//
// Each schema package registers at start-up (ovproto::RegisterAll, in the fixed package order):
// its enums with their two name tables, its message types and map-entry types under their full
// names, and its gzip-compressed file descriptor under the schema's file name. Afterwards the
// registry is only read. Rules for names registered twice:
//   - an enum: the program stops with "proto: duplicate enum registered: <name>";
//   - a message or map type: the warning "proto: duplicate proto type registered: <name>" goes to
//     standard error and the first registration stays;
//   - a file: the later descriptor replaces the earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/message.h"

namespace ovrt {

using EnumValueToName = std::map<int32_t, std::string>;
using EnumNameToValue = std::map<std::string, int32_t>;

// The field tag of one record field (keys "protobuf", "json", "protobuf_oneof", "protobuf_key",
// "protobuf_val"); empty texts are absent keys.
struct FieldTag {
  const char* field;
  const char* protobuf;
  const char* json;
  const char* protobuf_oneof;
  const char* protobuf_key;
  const char* protobuf_val;
};

// A compressed file descriptor and the index path of one message or enum in it.
struct DescriptorRef {
  std::span<const uint8_t> file;
  std::vector<int> path;
};

struct MessageType {
  std::string name;                    // full name, e.g. "ov.api.tamrikpb.Relation.ColumnInfo"
  const std::type_info* type;          // the record type
  std::unique_ptr<Message> (*make)();  // a new, empty record
  DescriptorRef (*descriptor)();
  std::span<const FieldTag> (*field_tags)();
  std::vector<const std::type_info*> (*oneof_wrappers)();  // null when the type has no oneof
};

enum class MapValueKind { kString, kMessage };
struct MapType {
  std::string name;                       // the entry's full name
  MapValueKind value_kind;                // the key is always a string
  const std::type_info* value_type;       // the value record type, for a map to messages
  const std::type_info* type = nullptr;   // the record member's map type (std::map<std::string, V>)
};

void RegisterEnum(const std::string& name, const EnumValueToName* value_to_name,
                  const EnumNameToValue* name_to_value);
void RegisterType(MessageType type);
void RegisterMapType(MapType type);
void RegisterFile(const std::string& name, std::span<const uint8_t> compressed);

const EnumValueToName* FindEnumNames(std::string_view name);
const EnumNameToValue* FindEnumValues(std::string_view name);
const MessageType* FindMessageType(std::string_view name);
const MessageType* FindMessageType(const std::type_info& type);
const MapType* FindMapType(std::string_view name);
// The name last registered for a map type of C++ type `type` (as the name under the type); empty
// when none.
std::string_view FindMapTypeName(const std::type_info& type);
const std::span<const uint8_t>* FindFile(std::string_view name);
// Every registered message type, in registration order.
std::vector<const MessageType*> AllMessageTypes();
std::vector<const MapType*> AllMapTypes();
std::vector<std::string> AllEnumNames();

// ---- generic entry points -------------------------------------------------------------------

// Decodes `data` into `m` after clearing it (Reset, then Unmarshal).
Error Unmarshal(std::span<const uint8_t> data, Message* m);
// Encodes `m` into a new buffer of exactly its size.
Result<Bytes> Marshal(const Message& m);
// Merges `src` into `dst`, as decoding the encoding of `src` into `dst` would, with one difference:
// when both hold the same record member of a oneof, `src`'s record is merged into `dst`'s, where
// decoding replaces it. Both must be records of the same type: a null `dst` or records of two
// types give ErrMergeMismatch and change nothing.
Error Merge(Message* dst, const Message& src);
extern const Error ErrMergeMismatch;  // "proto: merge of records of different types"
// Drops kept undeclared fields through the whole record tree.
void DiscardUnknown(Message* m);

// The serialized DescriptorProto that the index path of `ref` leads to in its (inflated) file
// descriptor: the path's first number picks a top-level message, each further number a nested
// message. The inflated files are kept for the life of the process.
Result<std::span<const uint8_t>> MessageDescriptorProto(const DescriptorRef& ref);
// The inflated serialized FileDescriptorProto of a compressed descriptor.
Result<std::span<const uint8_t>> InflateFileDescriptor(std::span<const uint8_t> compressed);

}  // namespace ovrt
