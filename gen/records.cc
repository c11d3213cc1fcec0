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
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); i++) CollectMessages(d->nested_type(i), out);
}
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
    int low = 1 << 30, high = 0;
    for (int i = 0; i < item.oneof->field_count(); i++) {
      low = std::min(low, item.oneof->field(i)->number());
      high = std::max(high, item.oneof->field(i)->number());
    }
    ranked.push_back({low, high, item});
  }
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
    info.declaration.push_back({info.fields.back().get(), nullptr});
  }
  OrderByNumber(info);
  return info;
}

// Prints the operation's field and oneof templates for every item of `items`.
void PrintItems(Printer& p, const std::vector<MessageInfo::Item>& items, Operation op, const char* oneof) {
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
  for (int i = 0; i < f->enum_type_count(); i++) enums.push_back(f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); i++) CollectEnums(f->message_type(i), &enums);
  for (const auto* d : messages) infos.push_back(MakeInfo(d));
}

bool FileInfo::HasServices() const {
  for (int i = 0; i < file->service_count(); i++) {
    const std::string& n = file->service(i)->name();
    if (opts.client_services.count(n) || opts.server_services.count(n)) return true;
  }
  return false;
}

Vars FileInfo::RecordVars(const MessageInfo& info) const {
  return {{"name", info.name}, {"full", info.full}, {"q", info.qualified}, {"pkg", pkg},
          {"short", info.d->name()}, {"sfx", sfx}, {"path", Join(IndexPath(info.d))}};
}

void PrintOperation(Printer& p, const Vars& v, const char* head, const std::vector<MessageInfo::Item>& items,
                    Operation op, const char* oneof, const char* tail) {
  if (*head != '\0') p.Emit(v, head);
  p.Indent();
  PrintItems(p, items, op, oneof);
  p.Outdent();
  if (*tail != '\0') p.Emit(v, tail);
}

void PrintOperation(Printer& p, const Vars& v, const MessageInfo& info, const RecordOp& op) {
  PrintOperation(p, v, op.head, info.*op.order, op.op, op.oneof, op.tail);
}

bool HasDiscard(const MessageInfo& info) {
  for (const auto& item : info.declaration) {
    if (item.oneof || item.field->Has(&Templates::discard)) return true;
  }
  return false;
}

void PerRecord(Printer& p, const FileInfo& fi, const std::function<void(const FieldGenerator&)>& wrapper,
               const std::function<void(const MessageInfo&)>& record) {
  for (const auto& info : fi.infos) {
    p.Print({{"name", info.name}}, "// ---- $name$ ----\n\n");
    for (const auto& [o, members] : info.members) {
      for (const auto& m : members) wrapper(*m);
    }
    record(info);
  }
}

std::string Join(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + std::to_string(v[i]);
  return s;
}

}  // namespace ovgen
