// Compares the descriptor that stock protoc makes of a schema file with tables of what the file
// must declare. The checks give a list of readable differences (empty when the file matches), so a
// test can print all of them at once.
#pragma once

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace schema_check {

namespace pb = google::protobuf;

// Field option number of the custom record field name.
inline constexpr int kRecordNameOption = 65004;

// One field row: name, number, label ("opt" or "rep"), type, JSON name, oneof name ("" when not a
// oneof member) and custom record name ("" when the field has no options at all).
// The type is a scalar type name ("string", "uint64", …), or "message .full.Name" or
// "enum .full.Name".
struct Field {
  std::string name;
  int number = 0;
  std::string label;
  std::string type;
  std::string json;
  std::string oneof;
  std::string record_name;
};

// One message, top-level or nested, with its registered full name and descriptor index path.
struct Message {
  std::string full_name;
  std::vector<int> path;
  std::vector<Field> fields;
  std::vector<std::string> oneofs = {};
  std::vector<std::pair<int, int>> reserved = {};  // [start, end)
  bool map_entry = false;
};

struct EnumValue {
  std::string name;
  int number = 0;
};

// An enum; its path is the enum's index among the file's enums, or the enclosing message's path
// followed by the enum's index among that message's enums.
struct Enum {
  std::string full_name;
  std::vector<int> path;
  std::vector<EnumValue> values;
};

struct Method {
  std::string name;
  std::string input;
  std::string output;
  bool client_streaming = false;
  bool server_streaming = false;
};

struct Service {
  std::string name;
  std::vector<Method> methods;
};

// The file-level content: name, package, syntax, imports in order, the type-package option and the
// generator options (extension number and boolean value, in number order; empty when the file sets
// none).
struct FileHeader {
  std::string name;
  std::string package;
  std::string syntax;
  std::vector<std::string> dependencies;
  std::string go_package;
  std::vector<std::pair<int, bool>> generator_options;
};

// The generator options that every schema package of the system carries.
inline std::vector<std::pair<int, bool>> StandardGeneratorOptions() {
  return {{63002, false}, {63003, false}, {63006, true},  {63008, true}, {63013, true},
          {63017, true},  {63018, true},  {63020, true},  {63021, false}, {63022, true},
          {63026, false}, {63034, false}, {63035, false}};
}

using Problems = std::vector<std::string>;

inline std::string PathText(const std::vector<int>& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(path[i]);
  }
  return out + "]";
}

// Reads the descriptor set that the build made of `proto_file` and gives that file's entry.
// On failure `error` says why.
inline bool LoadSchema(const std::string& proto_file, pb::FileDescriptorProto* out,
                       std::string* error) {
  const std::string path = std::string(OV_SCHEMA_DESCRIPTOR_DIR) + "/" + proto_file + ".pb";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  pb::FileDescriptorSet set;
  if (!set.ParseFromIstream(&in)) {
    *error = "cannot parse " + path;
    return false;
  }
  for (const auto& file : set.file()) {
    if (file.name() == proto_file) {
      *out = file;
      return true;
    }
  }
  *error = path + " does not describe " + proto_file;
  return false;
}

// The fields of an options message, extensions included, as plain wire fields. Going through the
// bytes keeps this independent of whether the extensions are known to the linked program.
inline std::unique_ptr<pb::UnknownFieldSet> WireFields(const pb::Message& options) {
  auto fields = std::make_unique<pb::UnknownFieldSet>();
  fields->ParseFromString(options.SerializeAsString());
  return fields;
}

inline Problems CheckHeader(const pb::FileDescriptorProto& file, const FileHeader& want) {
  Problems p;
  auto expect = [&p](bool ok, const std::string& what) {
    if (!ok) p.push_back(what);
  };
  expect(file.name() == want.name, "file name is \"" + file.name() + "\"");
  expect(file.package() == want.package, "package is \"" + file.package() + "\"");
  expect(file.syntax() == want.syntax, "syntax is \"" + file.syntax() + "\"");
  std::vector<std::string> deps(file.dependency().begin(), file.dependency().end());
  if (deps != want.dependencies) {
    std::string got;
    for (const auto& d : deps) got += " \"" + d + "\"";
    p.push_back("imports are" + (got.empty() ? std::string(" none") : got));
  }
  expect(file.public_dependency_size() == 0 && file.weak_dependency_size() == 0,
         "file has public or weak imports");
  expect(file.extension_size() == 0, "file declares extensions");
  expect(!file.has_source_code_info(), "file carries source information");

  expect(file.options().go_package() == want.go_package,
         "type-package option is \"" + file.options().go_package() + "\"");
  const auto opts_set = WireFields(file.options());
  const pb::UnknownFieldSet& opts = *opts_set;
  std::vector<std::pair<int, bool>> generator;
  for (int i = 0; i < opts.field_count(); ++i) {
    const auto& f = opts.field(i);
    if (f.number() == pb::FileOptions::kGoPackageFieldNumber) continue;
    if (f.type() == pb::UnknownField::TYPE_VARINT && f.number() >= 63000 && f.number() < 64000) {
      generator.emplace_back(f.number(), f.varint() != 0);
    } else {
      p.push_back("unexpected file option " + std::to_string(f.number()));
    }
  }
  if (generator != want.generator_options) {
    std::string got;
    for (const auto& [n, v] : generator) {
      got += ' ';
      got += std::to_string(n);
      got += v ? "=true" : "=false";
    }
    p.push_back("generator options are" + (got.empty() ? std::string(" none") : got));
  }
  return p;
}

// Walks the file's messages: every message of the file, nested ones and map entries included,
// with its full name and index path.
inline void CollectMessages(const pb::DescriptorProto& msg, const std::string& scope,
                            std::vector<int> path,
                            std::map<std::vector<int>, std::pair<std::string, const pb::DescriptorProto*>>* out) {
  const std::string full = scope + "." + msg.name();
  (*out)[path] = {full, &msg};
  for (int i = 0; i < msg.nested_type_size(); ++i) {
    auto child = path;
    child.push_back(i);
    CollectMessages(msg.nested_type(i), full, child, out);
  }
}

inline std::map<std::vector<int>, std::pair<std::string, const pb::DescriptorProto*>> AllMessages(
    const pb::FileDescriptorProto& file) {
  std::map<std::vector<int>, std::pair<std::string, const pb::DescriptorProto*>> out;
  for (int i = 0; i < file.message_type_size(); ++i) {
    CollectMessages(file.message_type(i), file.package(), {i}, &out);
  }
  return out;
}

inline std::string LabelText(pb::FieldDescriptorProto::Label label) {
  switch (label) {
    case pb::FieldDescriptorProto::LABEL_OPTIONAL: return "opt";
    case pb::FieldDescriptorProto::LABEL_REPEATED: return "rep";
    case pb::FieldDescriptorProto::LABEL_REQUIRED: return "req";
  }
  return "?";
}

inline std::string TypeText(const pb::FieldDescriptorProto& f) {
  switch (f.type()) {
    case pb::FieldDescriptorProto::TYPE_MESSAGE: return "message " + f.type_name();
    case pb::FieldDescriptorProto::TYPE_ENUM: return "enum " + f.type_name();
    case pb::FieldDescriptorProto::TYPE_GROUP: return "group " + f.type_name();
    default: break;
  }
  std::string name = pb::FieldDescriptorProto::Type_Name(f.type());  // "TYPE_UINT64"
  std::string out;
  for (char c : name.substr(5)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (f.has_type_name()) out += " " + f.type_name();
  return out;
}

inline Problems CheckField(const pb::DescriptorProto& msg, int index, const Field& want) {
  Problems p;
  const auto& f = msg.field(index);
  const std::string at = "field " + std::to_string(index) + " (" + f.name() + "): ";
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) p.push_back(at + what);
  };
  expect(f.name() == want.name, "name is not \"" + want.name + "\"");
  expect(f.number() == want.number, "number is " + std::to_string(f.number()));
  expect(LabelText(f.label()) == want.label, "label is " + LabelText(f.label()));
  expect(TypeText(f) == want.type, "type is " + TypeText(f));
  expect(f.has_json_name() && f.json_name() == want.json, "JSON name is \"" + f.json_name() + "\"");
  expect(!f.has_default_value() && !f.has_extendee() && !f.proto3_optional(),
         "has a default, an extendee or explicit presence");
  std::string oneof;
  if (f.has_oneof_index()) {
    oneof = f.oneof_index() < msg.oneof_decl_size() ? msg.oneof_decl(f.oneof_index()).name()
                                                     : "<bad index>";
  }
  expect(oneof == want.oneof, "oneof is \"" + oneof + "\"");

  if (want.record_name.empty()) {
    expect(!f.has_options(), "has field options");
  } else {
    const auto opts_set = WireFields(f.options());
    const pb::UnknownFieldSet& opts = *opts_set;
    bool found = false;
    for (int i = 0; i < opts.field_count(); ++i) {
      const auto& o = opts.field(i);
      if (o.number() == kRecordNameOption && o.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) {
        expect(!found, "record name given twice");
        found = true;
        expect(o.length_delimited() == want.record_name,
               "record name is \"" + o.length_delimited() + "\"");
      } else {
        p.push_back(at + "unexpected field option " + std::to_string(o.number()));
      }
    }
    expect(found, "no record name");
  }
  return p;
}

inline Problems CheckMessage(const pb::DescriptorProto& msg, const std::string& full_name,
                             const Message& want) {
  Problems p;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) p.push_back(what);
  };
  expect(full_name == want.full_name, "full name is " + full_name);
  if (msg.field_size() != static_cast<int>(want.fields.size())) {
    p.push_back(std::to_string(msg.field_size()) + " fields, expected " +
                std::to_string(want.fields.size()));
  }
  for (int i = 0; i < msg.field_size() && i < static_cast<int>(want.fields.size()); ++i) {
    for (auto& problem : CheckField(msg, i, want.fields[i])) p.push_back(std::move(problem));
  }
  std::vector<std::string> oneofs;
  for (const auto& o : msg.oneof_decl()) {
    oneofs.push_back(o.name());
    expect(!o.has_options(), "oneof " + o.name() + " has options");
  }
  expect(oneofs == want.oneofs, "oneofs differ");
  std::vector<std::pair<int, int>> reserved;
  for (const auto& r : msg.reserved_range()) reserved.emplace_back(r.start(), r.end());
  expect(reserved == want.reserved, "reserved ranges differ");
  expect(msg.reserved_name_size() == 0, "has reserved names");
  expect(msg.extension_range_size() == 0 && msg.extension_size() == 0, "has extensions");
  if (want.map_entry) {
    expect(msg.options().map_entry(), "is not marked as a map entry");
    expect(WireFields(msg.options())->field_count() == 1, "has options besides the map-entry mark");
  } else {
    expect(!msg.has_options(), "has message options");
  }
  return p;
}

// Checks every listed message, then that the file has no message the list leaves out.
inline Problems CheckMessages(const pb::FileDescriptorProto& file, const std::vector<Message>& want) {
  Problems p;
  const auto all = AllMessages(file);
  std::set<std::vector<int>> listed;
  for (const auto& m : want) {
    const std::string at = m.full_name + " " + PathText(m.path) + ": ";
    if (!listed.insert(m.path).second) p.push_back(at + "path listed twice");
    auto it = all.find(m.path);
    if (it == all.end()) {
      p.push_back(at + "no message at this path");
      continue;
    }
    for (auto& problem : CheckMessage(*it->second.second, it->second.first, m)) {
      p.push_back(at + problem);
    }
  }
  for (const auto& [path, entry] : all) {
    if (!listed.count(path)) p.push_back("unlisted message " + entry.first + " " + PathText(path));
  }
  return p;
}

inline Problems CheckEnums(const pb::FileDescriptorProto& file, const std::vector<Enum>& want) {
  Problems p;
  const auto all_messages = AllMessages(file);
  // Every enum of the file, by path, with its full name.
  std::map<std::vector<int>, std::pair<std::string, const pb::EnumDescriptorProto*>> all;
  for (int i = 0; i < file.enum_type_size(); ++i) {
    all[{i}] = {file.package() + "." + file.enum_type(i).name(), &file.enum_type(i)};
  }
  for (const auto& [path, entry] : all_messages) {
    for (int i = 0; i < entry.second->enum_type_size(); ++i) {
      auto child = path;
      child.push_back(i);
      all[child] = {entry.first + "." + entry.second->enum_type(i).name(),
                    &entry.second->enum_type(i)};
    }
  }
  std::set<std::vector<int>> listed;
  for (const auto& e : want) {
    const std::string at = e.full_name + " " + PathText(e.path) + ": ";
    listed.insert(e.path);
    auto it = all.find(e.path);
    if (it == all.end()) {
      p.push_back(at + "no enum at this path");
      continue;
    }
    const auto& got = *it->second.second;
    if (it->second.first != e.full_name) p.push_back(at + "full name is " + it->second.first);
    std::vector<std::pair<std::string, int>> values, want_values;
    for (const auto& v : got.value()) {
      values.emplace_back(v.name(), v.number());
      if (v.has_options()) p.push_back(at + "value " + v.name() + " has options");
    }
    for (const auto& v : e.values) want_values.emplace_back(v.name, v.number);
    if (values != want_values) p.push_back(at + "values differ");
    if (got.has_options() || got.reserved_range_size() || got.reserved_name_size()) {
      p.push_back(at + "has options or reservations");
    }
  }
  for (const auto& [path, entry] : all) {
    if (!listed.count(path)) p.push_back("unlisted enum " + entry.first + " " + PathText(path));
  }
  return p;
}

inline Problems CheckServices(const pb::FileDescriptorProto& file, const std::vector<Service>& want) {
  Problems p;
  if (file.service_size() != static_cast<int>(want.size())) {
    p.push_back(std::to_string(file.service_size()) + " services, expected " +
                std::to_string(want.size()));
  }
  for (int s = 0; s < file.service_size() && s < static_cast<int>(want.size()); ++s) {
    const auto& got = file.service(s);
    const auto& w = want[s];
    const std::string at = "service " + std::to_string(s) + " (" + got.name() + "): ";
    if (got.name() != w.name) p.push_back(at + "name is not " + w.name);
    if (got.has_options()) p.push_back(at + "has options");
    if (got.method_size() != static_cast<int>(w.methods.size())) {
      p.push_back(at + std::to_string(got.method_size()) + " methods");
      continue;
    }
    for (int m = 0; m < got.method_size(); ++m) {
      const auto& gm = got.method(m);
      const auto& wm = w.methods[m];
      const std::string mat = at + "method " + std::to_string(m) + " (" + gm.name() + "): ";
      if (gm.name() != wm.name) p.push_back(mat + "name is not " + wm.name);
      if (gm.input_type() != wm.input) p.push_back(mat + "input is " + gm.input_type());
      if (gm.output_type() != wm.output) p.push_back(mat + "output is " + gm.output_type());
      // An absent streaming flag and a false one differ in the descriptor: the flags must be
      // present exactly when set.
      if (gm.has_client_streaming() != wm.client_streaming ||
          gm.client_streaming() != wm.client_streaming) {
        p.push_back(mat + "client-streaming flag differs");
      }
      if (gm.has_server_streaming() != wm.server_streaming ||
          gm.server_streaming() != wm.server_streaming) {
        p.push_back(mat + "server-streaming flag differs");
      }
      if (gm.has_options()) p.push_back(mat + "has options");
    }
  }
  return p;
}

// Joins problems for a test failure message.
inline std::string Report(const Problems& problems) {
  std::ostringstream out;
  for (const auto& problem : problems) out << "\n  " << problem;
  return out.str();
}

}  // namespace schema_check
