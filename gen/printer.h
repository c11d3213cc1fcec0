// A small text printer for generated code: templates with named $var$ substitutions.
//
//   Printer p;
//   p.Print({{"name", "RowBatchData"}}, "class $name$ final : public ::ovrt::Message {\n");
//
// "$$" prints one "$". Lines are indented by the current indent (Indent / Outdent).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovgen {

using Vars = std::map<std::string, std::string>;

class Printer {
 public:
  void Print(const Vars& vars, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '$') {
        size_t j = text.find('$', i + 1);
        if (j == std::string_view::npos) Fail("unterminated variable", text);
        std::string key(text.substr(i + 1, j - i - 1));
        if (key.empty()) {
          Put("$");
        } else {
          auto it = vars.find(key);
          if (it == vars.end()) Fail(("unknown variable " + key).c_str(), text);
          Put(it->second);
        }
        i = j + 1;
        continue;
      }
      Put(std::string_view(&text[i], 1));
      i++;
    }
  }
  void Print(std::string_view text) { Print(Vars{}, text); }
  // Prints a block written as a raw string that reads like the code it produces:
  //
  //   p.Emit(vars, R"cc(
  //     int64_t $name$::Size() const {
  //       return n;
  //     }
  //   )cc");
  //
  // The line break after the opening delimiter and the blank tail before the closing one are
  // dropped, and the block's common indentation is removed; every line ends with a line break.
  void Emit(const Vars& vars, std::string_view block) { Print(vars, Dedent(block)); }
  void Emit(std::string_view block) { Emit(Vars{}, block); }
  // Prints generated text as it is ("$" included).
  void Raw(std::string_view text) { Put(text); }
  void Indent() { indent_ += "  "; }
  void Outdent() { indent_.resize(indent_.size() >= 2 ? indent_.size() - 2 : 0); }
  const std::string& str() const { return out_; }

 private:
  void Put(std::string_view s) {
    for (char c : s) {
      if (at_line_start_ && c != '\n') out_ += indent_;
      at_line_start_ = (c == '\n');
      out_ += c;
    }
  }
  static std::string Dedent(std::string_view block) {
    if (!block.empty() && block.front() == '\n') block.remove_prefix(1);
    size_t tail = block.find_last_not_of(' ');
    block = block.substr(0, tail == std::string_view::npos ? 0 : tail + 1);
    size_t common = std::string_view::npos;
    for (size_t i = 0; i < block.size();) {
      size_t end = std::min(block.find('\n', i), block.size());
      size_t text = block.find_first_not_of(' ', i);
      if (text < end) common = std::min(common, text - i);
      i = end + 1;
    }
    std::string out;
    for (size_t i = 0; i < block.size();) {
      size_t end = std::min(block.find('\n', i), block.size());
      std::string_view line = block.substr(i, end - i);
      out.append(line.substr(std::min(common, line.size())));
      out += '\n';
      i = end + 1;
    }
    return out;
  }
  [[noreturn]] static void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "protoc-gen-ov: template error: %s in:\n%.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
  }

  std::string out_;
  std::string indent_;
  bool at_line_start_ = true;
};

// Blocks of text (each ending with a line break) gathered in order into parts of at most
// `max_lines` lines, a block never split (a longer block is a part of its own): the [begin, end)
// ranges of the blocks of each part. Generated functions whose bodies would be too long to read
// are split at these parts.
inline std::vector<std::pair<size_t, size_t>> PackLines(const std::vector<std::string>& blocks, size_t max_lines) {
  std::vector<std::pair<size_t, size_t>> parts;
  size_t lines = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    size_t n = static_cast<size_t>(std::count(blocks[i].begin(), blocks[i].end(), '\n'));
    if (parts.empty() || (lines > 0 && lines + n > max_lines)) {
      parts.emplace_back(i, i);
      lines = 0;
    }
    parts.back().second = i + 1;
    lines += n;
  }
  return parts;
}

// The blocks of one part, as one text.
inline std::string JoinPart(const std::vector<std::string>& blocks, std::pair<size_t, size_t> part) {
  std::string s;
  for (size_t i = part.first; i < part.second; i++) s += blocks[i];
  return s;
}

}  // namespace ovgen
