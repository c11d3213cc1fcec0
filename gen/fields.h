// Field generators: one class per kind of field, all with the same small set of methods.
//
// Every method prints code that works on a record `m` (a `const T&`, or the `T&` being decoded):
//   Declare  the record member
//   Size     adds the field's encoded size to `int64_t n`
//   Write    writes the field backwards so that it ends at position `p` of `uint8_t* b`
//   Parse    the body of the decoder's `case <number>:` (a Reader `r`, the wire type `wt`)
//   Equal    compares `a.X` with `b.X`, returning false from the function when they differ
//   Compact  appends the compact text of the field's value to `std::string s`
//   Source   appends the whole source-like line of the field (when it is printed) to `s`
//   Discard  drops kept undeclared fields below the field
// A oneof member's generator works on the member wrapper's one field; in that role scalars are
// always written and a message member only when its reference is set.
#pragma once

#include <memory>
#include <string>

#include "gen/names.h"
#include "gen/printer.h"

namespace ovgen {

class FieldGenerator {
 public:
  FieldGenerator(const pb::FieldDescriptor* f, bool in_oneof);
  virtual ~FieldGenerator() = default;

  const pb::FieldDescriptor* field() const { return f_; }
  const Vars& vars() const { return vars_; }

  virtual void Declare(Printer& p) const;  // "<type> <name>;"
  virtual void Size(Printer& p) const = 0;
  virtual void Write(Printer& p) const = 0;
  virtual void Parse(Printer& p) const = 0;
  virtual void Equal(Printer& p) const = 0;
  virtual void Compact(Printer& p) const = 0;
  // The field's whole part of the compact text: "Name:", the value's text, ",".
  virtual void CompactField(Printer& p) const;
  virtual void Source(Printer& p) const = 0;
  virtual void Discard(Printer& p) const {}

  // The getter: return type and body expression over `m` (a `const Record*`, non-null).
  virtual std::string GetterType() const;  // a const reference to the member
  virtual std::string GetterZero() const;  // value for a null record (a static zero)
  // The C++ type of the member.
  virtual std::string Type() const = 0;

  // The field tag ("protobuf", plus "protobuf_key"/"protobuf_val" for maps).
  std::string ProtobufTag() const;
  // Completes the variables once the kind is known.
  void Init();

 protected:
  const pb::FieldDescriptor* f_;
  bool in_oneof_;
  Vars vars_;
};

std::unique_ptr<FieldGenerator> MakeFieldGenerator(const pb::FieldDescriptor* f, bool in_oneof);


}  // namespace ovgen
