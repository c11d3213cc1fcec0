// A small text printer for generated code: templates with named $var$ substitutions.
//
//   Printer p;
//   p.Print({{"name", "RowBatchData"}}, "class $name$ final : public ::ovrt::Message {\n");
//
// "$$" prints one "$". Lines are indented by the current indent (Indent / Outdent).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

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
  [[noreturn]] static void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "protoc-gen-ov: template error: %s in:\n%.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
  }

  std::string out_;
  std::string indent_;
  bool at_line_start_ = true;
};

}  // namespace ovgen
