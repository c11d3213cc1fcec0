// What the writers of one schema file's generated code share: the file's messages and enums, each
// message's field generators in the orders its operations need, and the loop that prints one
// operation over a record's fields.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gen/fields.h"
#include "gen/generator.h"
#include "gen/printer.h"

namespace ovgen {

// The generators of one message, in the orders that its operations need.
struct MessageInfo {
  const pb::Descriptor* d;
  std::string name;       // record type
  std::string full;       // registered name
  std::string qualified;  // ::pkg::Record
  // Per field, in declaration order.
  std::vector<std::unique_ptr<FieldGenerator>> fields;
  // Oneof members' generators (wrapper role), per oneof.
  std::map<const pb::OneofDescriptor*, std::vector<std::unique_ptr<FieldGenerator>>> members;

  // An item is a plain field or a oneof (standing for all its members).
  struct Item {
    const FieldGenerator* field = nullptr;
    const pb::OneofDescriptor* oneof = nullptr;
  };
  std::vector<Item> declaration;  // the record's order: a oneof where its first member is declared
  std::vector<Item> by_number;    // compact text: a oneof at its lowest-numbered member
  std::vector<Item> descending;   // writing: a oneof at its highest-numbered member

  // The generator of a field of the message, plain or oneof member.
  const FieldGenerator& Generator(const pb::FieldDescriptor* f) const;
};

// One schema file: its package, its messages depth first (map entries left out) and its enums.
struct FileInfo {
  FileInfo(const pb::FileDescriptor* file, const Options& opts);

  const pb::FileDescriptor* file;
  Options opts;
  std::string pkg;  // type package (namespace)
  std::string sfx;  // routine suffix
  std::vector<const pb::EnumDescriptor*> enums;
  std::vector<MessageInfo> infos;
  std::string compressed_descriptor;  // Gzip(EmbeddedDescriptor(file))

  // Whether some service of the file gets a client stub or server code.
  bool HasServices() const;
  // Calls `fn` for every service of the file that gets a client stub or server code, saying which.
  void ForEachService(const std::function<void(const pb::ServiceDescriptor*, bool client, bool server)>& fn) const;
  // The variables of a record's templates: name, full, q, pkg, short, sfx, path.
  Vars RecordVars(const MessageInfo& info) const;
};

using Order = std::vector<MessageInfo::Item> MessageInfo::*;

// How an operation too long for one function hands parts of its fields to helpers: the helpers'
// name, head and tail, and the operation's call of one ($part$ names the helper); head and tail
// are raw-string blocks, the call one line.
struct RecordPart {
  const char* name;
  const char* head;
  const char* call;
  const char* tail;
};

// A record operation that is one loop over the fields: the function's head, the order of the
// fields, each field's template, a oneof's template ($o$ its member, $iface$ its interface), and
// the function's tail. Head, oneof template and tail are raw-string blocks. With `part`, a record
// with many fields has its later fields' code in helpers.
struct RecordOp {
  const char* head;
  Order order;
  Operation op;
  const char* oneof;
  const char* tail;
  const RecordPart* part = nullptr;
};

// Blocks of generated code (one per field) gathered into the parts of a split function.
using Parts = std::vector<std::pair<size_t, size_t>>;
// The parts of `blocks`: one when they fit in `max_lines`, else parts of at most `part_lines`.
Parts SplitParts(const std::vector<std::string>& blocks, size_t max_lines, size_t part_lines);
// The helper functions of parts 1.. (part 0 stays in the split function), in an unnamed
// namespace: each `head`, the part's blocks `depth` levels in, then `tail`; $part$ is the helper's
// name, PartName(base, i).
void PrintPartHelpers(Printer& p, const Vars& v, const std::string& base, const std::vector<std::string>& blocks,
                      const Parts& parts, const char* head, const char* tail, int depth);
std::string PartName(const std::string& base, size_t part);

// Prints `head`, then the operation's code of every item one level in, then `tail`.
void PrintOperation(Printer& p, const Vars& v, const char* head, const std::vector<MessageInfo::Item>& items,
                    Operation op, const char* oneof, const char* tail);
void PrintOperation(Printer& p, const Vars& v, const MessageInfo& info, const RecordOp& op);
// Whether the record has kept undeclared fields to drop below it.
bool HasDiscard(const MessageInfo& info);

// Per record, in file order: a heading, `wrapper` for each oneof member, then `record`.
void PerRecord(Printer& p, const FileInfo& fi, const std::function<void(const FieldGenerator&)>& wrapper,
               const std::function<void(const MessageInfo&)>& record);

std::string Join(const std::vector<int>& v);

// The writers, one per part of the generated code.
void WriteHeader(const FileInfo& fi, Printer& p);
void WriteCodecSource(const FileInfo& fi, Printer& p);  // <base>.ov.cc
void WriteColdSource(const FileInfo& fi, Printer& p);   // <base>.ov.cold.cc
// Enums: the declaration and the name tables with String and EnumDescriptor.
void EnumDecl(Printer& p, const pb::EnumDescriptor* e);
void EnumDefs(Printer& p, const pb::EnumDescriptor* e);
// Oneofs: the case enum, the interface, and per member its wrapper's declaration and definitions.
void OneofDecls(Printer& p, const MessageInfo& info);
void WrapperCodecDefs(Printer& p, const FieldGenerator& g);
void WrapperDefs(Printer& p, const FileInfo& fi, const FieldGenerator& g);
// Register(): enums, message types, map types and the file descriptor.
void Registration(Printer& p, const FileInfo& fi);
// The compressed file descriptor's bytes (kFileDescriptor).
void DescriptorBytes(Printer& p, const std::string& gz);

}  // namespace ovgen
