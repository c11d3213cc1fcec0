// Field generators: one table of code templates per kind of field, printed with the field's variables.
//
// Every template prints code that works on a record `m` (a `const T&`, or the `T&` being decoded):
//   declare        the record member
//   size           adds the field's encoded size to `int64_t n`
//   write          writes the field backwards so that it ends at position `p` of `uint8_t* b`
//   parse          the body of the decoder's `case <number>:` (a Reader `r`, the wire type `wt`)
//   equal          compares `a.X` with `b.X`, returning false from the function when they differ
//   compact        appends the compact text of the field's value to `std::string s` (values and
//                  messages: the kinds a oneof member can be)
//   compact_field  appends the field's whole part of the compact text: "Name:", the value, ","
//   source         appends the whole source-like line of the field (when it is printed) to `s`
//   discard        drops kept undeclared fields below the field
// A oneof member's generator works on the member wrapper's one field; in that role scalars are
// always written and a message member only when its reference is set.
#pragma once

#include <memory>
#include <string>

#include "gen/names.h"
#include "gen/printer.h"

namespace ovgen {

// The code templates of one field kind, one per operation; a null template prints nothing.
struct Templates {
  const char* declare = "$type$ $name$;\n";
  const char* size = nullptr;
  const char* write = nullptr;
  const char* parse = nullptr;
  const char* equal = nullptr;
  const char* compact = nullptr;
  const char* compact_field = nullptr;
  const char* source = nullptr;
  const char* discard = nullptr;
};
// One operation: a member of Templates (`&Templates::size`).
using Operation = const char* Templates::*;

class FieldGenerator {
 public:
  FieldGenerator(const pb::FieldDescriptor* f, bool in_oneof);

  const pb::FieldDescriptor* field() const { return f_; }
  // The field's variables: name, num, wt, decl (the schema declaration), keyname and key (the
  // record's constant holding the field's key: number << 3 | wire type) and keylen (its size), skip,
  // type, gettype, getzero, and the kind's own (msgtype, msgpkg, elemtype, valpkg, ...).
  const Vars& vars() const { return vars_; }

  // Prints the field's code of one operation, after a comment with the field's schema declaration.
  void Print(Printer& p, Operation op) const {
    if (templates_.*op == nullptr) return;
    p.Print(vars_, "// $decl$\n");
    p.Emit(vars_, templates_.*op);
  }
  bool Has(Operation op) const { return templates_.*op != nullptr; }

  // The C++ type of the member; the getter's return type and its value for a null record.
  const std::string& Type() const { return vars_.at("type"); }
  const std::string& GetterType() const { return vars_.at("gettype"); }
  const std::string& GetterZero() const { return vars_.at("getzero"); }

  // The field tag ("protobuf", plus "protobuf_key"/"protobuf_val" for maps).
  std::string ProtobufTag() const;

 private:
  const pb::FieldDescriptor* f_;
  Vars vars_;
  Templates templates_;
};

// The field as the schema declares it, options left out ("repeated int64 data = 1;").
std::string SchemaDeclaration(const pb::FieldDescriptor* f);

std::unique_ptr<FieldGenerator> MakeFieldGenerator(const pb::FieldDescriptor* f, bool in_oneof);

}  // namespace ovgen
