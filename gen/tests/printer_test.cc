// The template printer: raw-string blocks lose their common indentation and take the printer's.
#include "gen/printer.h"

#include <gtest/gtest.h>

namespace {

TEST(Printer, EmitDedentsABlockAndIndentsItsLines) {
  ovgen::Printer p;
  p.Print("struct S {\n");
  p.Indent();
  p.Emit({{"name", "Size"}, {"t", "int64_t"}}, R"cc(
    $t$ $name$() const {

      return 0;  // $$ stays
    }
  )cc");
  p.Outdent();
  p.Emit("};");
  EXPECT_EQ(p.str(), "struct S {\n  int64_t Size() const {\n\n    return 0;  // $ stays\n  }\n};\n");
}

TEST(Printer, EmitKeepsIndentationBelowTheFirstLine) {
  ovgen::Printer p;
  p.Emit(R"cc(
        return n;
      }

  )cc");
  EXPECT_EQ(p.str(), "  return n;\n}\n\n");
}

}  // namespace
