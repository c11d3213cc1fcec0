/*
 * Builds the tables that the code writers share for one schema file and prints record operations
 * from them. The FileInfo constructor collects messages depth first and enums, then MakeInfo
 * builds one generator per field. Oneof members go into `members`, and the message's items are
 * kept in declaration, ascending and descending number order. PrintOperation prints a head, each
 * item's template one level in, and a tail. The RecordOp form prints each item as its own block
 * and, when the blocks run long, moves later parts into helper functions called in order.
 * PerRecord drives the per-record loop, printing wrappers before each record.
 */
#include "gen/records.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

// Every message of the file, depth first (a message before its nested messages), map entries left out.
void CollectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  // Returning early also skips anything nested inside a map entry.
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); i++) CollectMessages(d->nested_type(i), out);
}
// Each message's enums come before those of its nested messages, depth first.
void CollectEnums(const pb::Descriptor* d, std::vector<const pb::EnumDescriptor*>* out) {
  for (int i = 0; i < d->enum_type_count(); i++) out->push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); i++) CollectEnums(d->nested_type(i), out);
}

// The items of `info.declaration` by field number: ascending by a oneof's lowest member, and
// descending by its highest.
void OrderByNumber(MessageInfo& info) {
  struct Ranked {
    int low, high;
    MessageInfo::Item item;
  };
  std::vector<Ranked> ranked;
  for (const auto& item : info.declaration) {
    if (item.field) {
      int n = item.field->field()->number();
      ranked.push_back({n, n, item});
      continue;
    }
    // The start values lie outside the protobuf field number range (1 to 2^29-1), so the first
    // member always replaces both.
    int low = 1 << 30, high = 0;
    for (int i = 0; i < item.oneof->field_count(); i++) {
      low = std::min(low, item.oneof->field(i)->number());
      high = std::max(high, item.oneof->field(i)->number());
    }
    ranked.push_back({low, high, item});
  }
  // Field numbers are unique, so no two items share a `low` or a `high`, and the unstable sort
  // still gives one fixed order. For example, fields 1 and 5 plus a oneof of 2 and 9 give
  // by_number 1, oneof, 5 and descending oneof, 5, 1.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.low < b.low; });
  for (auto& r : ranked) info.by_number.push_back(r.item);
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.high > b.high; });
  for (auto& r : ranked) info.descending.push_back(r.item);
}

MessageInfo MakeInfo(const pb::Descriptor* d) {
  MessageInfo info;
  info.d = d;
  info.name = RecordName(d);
  info.full = d->full_name();
  info.qualified = QualifiedType(d);
  // `seen` records one declaration item per oneof, placed where its first member is declared.
  // real_containing_oneof leaves out the synthetic oneofs of proto3 optional fields, so those
  // fields become plain fields.
  std::set<const pb::OneofDescriptor*> seen;
  for (int i = 0; i < d->field_count(); i++) {
    const FD* f = d->field(i);
    const pb::OneofDescriptor* o = f->real_containing_oneof();
    if (o != nullptr) {
      info.members[o].push_back(MakeFieldGenerator(f, true));
      if (seen.insert(o).second) info.declaration.push_back({nullptr, o});
      continue;
    }
    info.fields.push_back(MakeFieldGenerator(f, false));
    // The pointer is to the heap-owned generator, so it stays valid when `info` and its vectors
    // are moved into FileInfo::infos.
    info.declaration.push_back({info.fields.back().get(), nullptr});
  }
  // This runs only after `declaration` is complete, because it builds the two numbered orders from
  // it.
  OrderByNumber(info);
  return info;
}

// Prints the operation's field and oneof templates for every item of `items`.
void PrintItems(Printer& p, const std::vector<MessageInfo::Item>& items, Operation op, const char* oneof) {
  // When `oneof` is null, oneof items print nothing. Otherwise each oneof gets a marker comment
  // followed by the template, with $o$, $iface$ and $oneof$ bound.
  for (const auto& item : items) {
    if (item.field) {
      item.field->Print(p, op);
    } else if (oneof != nullptr) {
      Vars v{{"o", OneofName(item.oneof)}, {"iface", OneofInterface(item.oneof)}, {"oneof", item.oneof->name()}};
      p.Print(v, "// oneof $oneof$\n");
      p.Emit(v, oneof);
    }
  }
}

}  // namespace

const FieldGenerator& MessageInfo::Generator(const FD* f) const {
  // `members.at` throws if the oneof has no entry. The loop is a linear search, and a field that
  // is not found aborts.
  const auto& list = f->real_containing_oneof() ? members.at(f->real_containing_oneof()) : fields;
  for (const auto& g : list) {
    if (g->field() == f) return *g;
  }
  std::abort();  // every field of the message has its generator
}

FileInfo::FileInfo(const pb::FileDescriptor* f, const Options& o)
    : file(f), opts(o), pkg(TypePackage(f)), sfx(FileSuffix(f)) {
  std::vector<const pb::Descriptor*> messages;
  for (int i = 0; i < f->message_type_count(); i++) CollectMessages(f->message_type(i), &messages);
  // Top-level enums come first, then nested enums message by message.
  for (int i = 0; i < f->enum_type_count(); i++) enums.push_back(f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); i++) CollectEnums(f->message_type(i), &enums);
  for (const auto* d : messages) infos.push_back(MakeInfo(d));
}

bool FileInfo::HasServices() const {
  bool any = false;
  ForEachService([&](const pb::ServiceDescriptor*, bool, bool) { any = true; });
  return any;
}

void FileInfo::ForEachService(const std::function<void(const pb::ServiceDescriptor*, bool, bool)>& fn) const {
  for (int i = 0; i < file->service_count(); i++) {
    const pb::ServiceDescriptor* s = file->service(i);
    // A service gets code only if its name appears in the client or server option set.
    bool client = opts.client_services.count(s->name()) != 0;
    bool server = opts.server_services.count(s->name()) != 0;
    if (client || server) fn(s, client, server);
  }
}

Vars FileInfo::RecordVars(const MessageInfo& info) const {
  return {{"name", info.name}, {"full", info.full}, {"q", info.qualified}, {"pkg", pkg},
          {"short", info.d->name()}, {"sfx", sfx}, {"path", Join(IndexPath(info.d))}};
}

void PrintOperation(Printer& p, const Vars& v, const char* head, const std::vector<MessageInfo::Item>& items,
                    Operation op, const char* oneof, const char* tail) {
  // An empty head or tail prints nothing, so the caller can leave either one out.
  if (*head != '\0') p.Emit(v, head);
  p.Indent();
  PrintItems(p, items, op, oneof);
  p.Outdent();
  if (*tail != '\0') p.Emit(v, tail);
}

Parts SplitParts(const std::vector<std::string>& blocks, size_t max_lines, size_t part_lines) {
  Parts parts = PackLines(blocks, max_lines);
  // Blocks that fit in `max_lines` stay in one part. Otherwise they are packed again at
  // `part_lines`. For example, 71 lines with a limit of 70 are split into parts of at most 64.
  return parts.size() > 1 ? PackLines(blocks, part_lines) : parts;
}

std::string PartName(const std::string& base, size_t part) { return base + "Part" + std::to_string(part); }

void PrintPartHelpers(Printer& p, const Vars& v, const std::string& base, const std::vector<std::string>& blocks,
                      const Parts& parts, const char* head, const char* tail, int depth) {
  if (parts.size() < 2) return;
  p.Print("namespace {\n\n");
  // Part 0 stays in the caller, so helpers start at 1. Raw prints the blocks as they are, since
  // their variables have already been substituted and a "$" in them must not be read again.
  for (size_t i = 1; i < parts.size(); i++) {
    Vars pv = v;
    pv["part"] = PartName(base, i);
    p.Emit(pv, head);
    for (int d = 0; d < depth; d++) p.Indent();
    p.Raw(JoinPart(blocks, parts[i]));
    for (int d = 0; d < depth; d++) p.Outdent();
    p.Emit(pv, tail);
  }
  p.Print("}  // namespace\n\n");
}

void PrintOperation(Printer& p, const Vars& v, const MessageInfo& info, const RecordOp& op) {
  if (op.part == nullptr) {
    PrintOperation(p, v, op.head, info.*op.order, op.op, op.oneof, op.tail);
    return;
  }
  // The lines of the operation's fields that one function holds: a helper takes each further part.
  constexpr size_t kMaxLines = 70, kPartLines = 64;
  std::vector<std::string> blocks;
  for (const auto& item : info.*op.order) {
    Printer q;
    PrintItems(q, {item}, op.op, op.oneof);
    blocks.push_back(q.str());
  }
  const Parts parts = SplitParts(blocks, kMaxLines, kPartLines);
  // If info.name is "Rec" and op.part->name is "X", the helpers are Rec_XPart1, Rec_XPart2 and so
  // on.
  const std::string base = info.name + "_" + op.part->name;
  PrintPartHelpers(p, v, base, blocks, parts, op.part->head, op.part->tail, 1);
  p.Emit(v, op.head);
  p.Indent();
  if (!parts.empty()) p.Raw(JoinPart(blocks, parts[0]));
  // The helpers are called in part order, so the fields' code runs in the same order as without
  // splitting.
  for (size_t i = 1; i < parts.size(); i++) p.Print({{"part", PartName(base, i)}}, op.part->call);
  p.Outdent();
  p.Emit(v, op.tail);
}

bool HasDiscard(const MessageInfo& info) {
  for (const auto& item : info.declaration) {
    // Any oneof counts, as does any plain field with a discard template.
    if (item.oneof || item.field->Has(&Templates::discard)) return true;
  }
  return false;
}

void PerRecord(Printer& p, const FileInfo& fi, const std::function<void(const FieldGenerator&)>& wrapper,
               const std::function<void(const MessageInfo&)>& record) {
  for (const auto& info : fi.infos) {
    p.Print({{"name", info.name}}, "// ---- $name$ ----\n\n");
    // Wrappers come before their record, in the order of the `members` map.
    for (const auto& [o, members] : info.members) {
      for (const auto& m : members) wrapper(*m);
    }
    record(info);
  }
}

std::string Join(const std::vector<int>& v) {
  std::string s;
  // For example, {1, 2, 3} gives "1, 2, 3" and an empty vector gives "".
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + std::to_string(v[i]);
  return s;
}

}  // namespace ovgen
