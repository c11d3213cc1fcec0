// The template printer: raw-string blocks lose their common indentation and take the printer's.
#include "gen/printer.h"

#include <gtest/gtest.h>

namespace {

// Emit drops the block's first newline and its common indentation, adds the printer's indentation
// (two spaces after one Indent), leaves blank lines empty, substitutes $t$ and $name$, and turns
// $$ into a single $.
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

// The least-indented line (six spaces) sets what is removed, so return keeps two spaces; the blank
// line stays and the closing whitespace-only line goes.
TEST(Printer, EmitKeepsIndentationBelowTheFirstLine) {
  ovgen::Printer p;
  p.Emit(R"cc(
        return n;
      }

  )cc");
  EXPECT_EQ(p.str(), "  return n;\n}\n\n");
}

// Blocks of 2, 1, 4, 1 and 2 lines; with a limit of 3, blocks 0 and 1 make 3 lines and close a
// part, block 2 alone exceeds the limit, and blocks 3 and 4 make 3.
TEST(PackLines, GathersWholeBlocksInOrderUnderTheLimit) {
  using Parts = std::vector<std::pair<size_t, size_t>>;
  const std::vector<std::string> blocks = {"a\nb\n", "c\n", "d\ne\nf\ng\n", "h\n", "i\nj\n"};
  struct Case {
    const char* name;
    size_t max_lines;
    Parts want;
  } cases[] = {
      {"all fit", 100, {{0, 5}}},
      {"exact fit closes a part", 3, {{0, 2}, {2, 3}, {3, 5}}},
      {"a longer block stands alone", 2, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ovgen::PackLines(blocks, c.max_lines), c.want) << c.name;
  EXPECT_TRUE(ovgen::PackLines({}, 10).empty());
  // The part {1, 3} is half-open: blocks 1 and 2, joined unchanged.
  EXPECT_EQ(ovgen::JoinPart(blocks, {1, 3}), "c\nd\ne\nf\ng\n");
}

}  // namespace
