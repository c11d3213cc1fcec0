// Oneofs: the enum that names the member that is set, the interface that the members' wrappers
// implement, and each wrapper's class and operations.
#include "gen/records.h"

namespace ovgen {

namespace {

using FD = pb::FieldDescriptor;

// The enum that names which member of a oneof is set: each member's field number, or NotSet.
void OneofCaseDecl(Printer& p, const pb::OneofDescriptor* o) {
  // The case enum starts at NotSet = 0, so a zero value means no member is set, and every other
  // entry takes its member's field number. For example, members numbered 3 and 7 give entries 0, 3
  // and 7.
  p.Emit({{"enum", OneofCaseEnum(o)}, {"oneof", o->name()}, {"record", RecordName(o->containing_type())}}, R"cc(
    // Which member of $record$'s oneof "$oneof$" is set.
    enum class $enum$ : int32_t {
      NotSet = 0,
  )cc");
  // Members are printed in the oneof's declaration order, not sorted by number.
  for (int i = 0; i < o->field_count(); i++) {
    // The two leading spaces match the indent that the dedented Emit block above gives NotSet.
    p.Print({{"member", FieldName(o->field(i))}, {"num", std::to_string(o->field(i)->number())}}, "  $member$ = $num$,\n");
  }
  // Closes the enum opened by the Emit block. The blank line separates it from the interface
  // printed next.
  p.Print("};\n\n");
}

// WrapperDecl overrides the pure virtual `$name$_()` with an empty body, which ties each wrapper
// class to its own oneof's interface. XXX_DiscardUnknown defaults to doing nothing, so only
// wrappers that override it do any work.
void OneofInterfaceDecl(Printer& p, const pb::OneofDescriptor* o) {
  p.Emit({{"name", OneofInterface(o)}, {"oneof", o->name()}}, R"cc(
    // The oneof "$oneof$": exactly its member wrappers implement it (Size, WriteBackward,
    // MarshalTo and MarshalToSizedBuffer come from ::ovrt::OneofValue).
    class $name$ : public ::ovrt::OneofValue {
     public:
      virtual bool Equal(const ::ovrt::EqualArg& that) const = 0;
      virtual void $name$_() const = 0;
      virtual std::string String() const = 0;
      virtual std::string SourceString() const = 0;
      // The number of the member field that the wrapper holds.
      virtual int32_t FieldNumber() const = 0;
      virtual void XXX_DiscardUnknown() {}

      // What decoding under a room counted for the value and the wrapper (runtime/room.h), given
      // back when another value replaces it; 0 where no room was set.
      size_t XXX_held = 0;
    };

  )cc");
}

// The declarations here must match the definitions printed elsewhere. WrapperCodecDefs defines
// Size and WriteBackward; WrapperDefs defines String, SourceString, XXX_FieldTags and, for message
// members, XXX_DiscardUnknown.
void WrapperDecl(Printer& p, const FieldGenerator& g) {
  const FD* f = g.field();
  // `v` is a local copy, so the added "iface" key stays out of the generator's own variables.
  Vars v = g.vars();
  v["iface"] = OneofInterface(f->containing_oneof());
  p.Emit(v, R"cc(
    class $wrapper$ final : public ::ovrt::OneofMember<$wrapper$, $iface$, $num$> {
     public:
      $wrapper$() = default;
      explicit $wrapper$($type$ v) : $name$(std::move(v)) {}
      // $decl$
      $type$ $name${};

      int64_t Size() const override;
      void $iface$_() const override {}
      std::string String() const override;
      std::string SourceString() const override;
      int64_t WriteBackward(uint8_t* b, int64_t p) const override;
  )cc");
  // Only a message member overrides XXX_DiscardUnknown. This must stay in step with the same test
  // in WrapperDefs, which prints the definition.
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) p.Print("  void XXX_DiscardUnknown() override;\n");
  p.Emit(R"cc(
      static std::span<const ::ovrt::FieldTag> XXX_FieldTags();
    };

  )cc");
}

// The source-like text of a wrapper: the member's value, a record by its package's SourceString.
void WrapperSourceDef(Printer& p, const FieldGenerator& g, Vars v) {
  const FD* f = g.field();
  // A message member is passed as a raw pointer (`.get()`) to its own package's SourceString;
  // every other type goes through ::ovrt::field::Source.
  v["value"] = f->cpp_type() == FD::CPPTYPE_MESSAGE
                   ? "::" + TypePackage(f->message_type()->file()) + "::SourceString(m." + v["name"] + ".get())"
                   : "::ovrt::field::Source(m." + v["name"] + ")";
  // `v` is taken by value, so the "value" key stays local. The caller must already have set "pkg"
  // and "w", or Print aborts on an unknown variable. The output has the form
  // `&pkg.Wrapper{name:value}`.
  p.Emit(v, R"cc(
    std::string $w$::SourceString() const {
      [[maybe_unused]] const $w$& m = *this;
      return "&$pkg$.$w${$name$:" + $value$ + "}";
    }
  )cc");
}

}  // namespace

void OneofDecls(Printer& p, const MessageInfo& info) {
  // Oneofs come in the order of the `members` map, which is keyed by descriptor pointer. The case
  // enum and interface come before the wrappers because each wrapper's base class names the
  // interface.
  for (const auto& [o, members] : info.members) {
    OneofCaseDecl(p, o);
    OneofInterfaceDecl(p, o);
    for (const auto& m : members) WrapperDecl(p, *m);
  }
}

// A oneof member wrapper's size and writing: each the loop over its one field.
void WrapperCodecDefs(Printer& p, const FieldGenerator& g) {
  Vars v = g.vars();
  v["w"] = WrapperName(g.field());
  // `one` is a single-item list holding only this field, so each PrintOperation runs the field's
  // template once. The null oneof template is never reached, because the item is a field.
  const std::vector<MessageInfo::Item> one{{&g, nullptr}};
  PrintOperation(p, v, R"cc(
    int64_t $w$::Size() const {
      [[maybe_unused]] const $w$& m = *this;
      int64_t n = 0;
  )cc", one, &Templates::size, nullptr, R"cc(
      return n;
    }
  )cc");
  // The field's write template works with buffer `b` and position `p`, and the function returns
  // `p` as that code leaves it.
  PrintOperation(p, v, R"cc(
    int64_t $w$::WriteBackward(uint8_t* b, int64_t p) const {
      [[maybe_unused]] const $w$& m = *this;
  )cc", one, &Templates::write, nullptr, R"cc(
      return p;
    }

  )cc");
}

// A oneof member wrapper's other definitions.
void WrapperDefs(Printer& p, const FileInfo& fi, const FieldGenerator& g) {
  const FD* f = g.field();
  Vars v = g.vars();
  v["pkg"] = fi.pkg;
  v["w"] = WrapperName(f);
  v["tag"] = g.ProtobufTag();
  // The JSON tag uses the schema's field name followed by ",omitempty".
  v["json"] = f->name() + ",omitempty";
  const std::vector<MessageInfo::Item> one{{&g, nullptr}};
  // When EqualStart returns a non-negative `r`, that is the result (0 is false, anything else
  // true). Otherwise `o` points to the other wrapper, and the field's equal template compares `a`
  // with `b`.
  PrintOperation(p, v, R"cc(
    bool Equal(const $w$* m, const ::ovrt::EqualArg& that) {
      const $w$* o = nullptr;
      if (int r = ::ovrt::EqualStart(m, that, &o); r >= 0) return r;
      const $w$& a = *m;
      const $w$& b = *o;
  )cc", one, &Templates::equal, nullptr, R"cc(
      return true;
    }
  )cc");
  // The compact template appends the value after "&W{name:", and the function closes the text with
  // ",}".
  PrintOperation(p, v, R"cc(
    std::string $w$::String() const {
      [[maybe_unused]] const $w$& m = *this;
      std::string s = "&$w${$name$:";
  )cc", one, &Templates::compact, nullptr, R"cc(
      return s + ",}";
    }
  )cc");
  WrapperSourceDef(p, g, v);
  // This uses the same condition as the declaration in WrapperDecl.
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    p.Emit(v, R"cc(
      void $w$::XXX_DiscardUnknown() {
        if ($name$) $name$->XXX_DiscardUnknown();
      }
    )cc");
  }
  // There is one tag entry: the field name, its protobuf tag, its JSON tag and three empty
  // strings. The free Size, String and SourceString functions accept null and return 0 or "nil".
  p.Emit(v, R"cc(
    std::span<const ::ovrt::FieldTag> $w$::XXX_FieldTags() {
      static const ::ovrt::FieldTag tags[] = {{"$name$", "$tag$", "$json$", "", "", ""}};
      return tags;
    }
    int64_t Size(const $w$* m) { return m ? m->Size() : 0; }
    std::string String(const $w$* m) { return m ? m->String() : "nil"; }
    std::string SourceString(const $w$* m) { return m ? m->SourceString() : "nil"; }

  )cc");
}

}  // namespace ovgen
