/*
 * Turns Arrow files into JSON by running a Node script over them, then reads columns out of the
 * result. ReadArrowFiles writes each file into a fresh temporary directory, runs read-arrow.js
 * with the given node binary through popen, and parses what it prints. Column and FormatTable read
 * the "fields" and "columns" arrays of one parsed file, where field i describes column i.
 */
#include "testing/e2e/arrow_json.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Single-quotes for the shell; each embedded quote becomes '\'' (close, escaped quote, reopen).
// For example, it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

ovrt::Result<nlohmann::json> ReadArrowFiles(const std::vector<std::string>& files, const std::string& node,
                                            const std::string& readerDir) {
  // Checked first, so a missing reader setup is reported even for an empty file list.
  if (!std::filesystem::exists(std::filesystem::path(readerDir) / "node_modules" / "apache-arrow")) {
    return {nullptr, ovrt::Errorf("%s/node_modules is missing: run scripts/setup.sh", readerDir.c_str())};
  }
  // No files gives an empty array without running node.
  if (files.empty()) return {nlohmann::json::array(), nullptr};
  char dirTemplate[] = "/tmp/ov-arrow-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return {nullptr, ovrt::New("cannot make a temporary directory")};
  const std::filesystem::path dir(dirTemplate);
  std::string cmd = quote(node) + " " + quote(readerDir + "/read-arrow.js");
  for (size_t i = 0; i < files.size(); ++i) {
    const auto path = dir / ("frame" + std::to_string(i) + ".arrow");
    std::ofstream(path, std::ios::binary).write(files[i].data(), static_cast<std::streamsize>(files[i].size()));
    cmd += " " + quote(path.string());
  }
  std::string out;
  int status = -1;
  // If popen fails, status stays -1 and the call reports the reader as failed.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
  }
  // The directory is removed before the status is checked, so it goes on every path after mkdtemp.
  std::filesystem::remove_all(dir);
  if (status != 0) return {nullptr, ovrt::Errorf("the Arrow reader failed (status %d)", status)};
  // Parsing without exceptions yields a discarded value on malformed output.
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return {nullptr, ovrt::New("the Arrow reader printed no JSON")};
  return {std::move(parsed), nullptr};
}

const nlohmann::json* Column(const nlohmann::json& file, const std::string& name, size_t nth) {
  const auto& fields = file.at("fields");
  for (size_t i = 0; i < fields.size(); ++i) {
    // The post-decrement counts matches of the same name, so nth 0 returns the first such field
    // and nth 1 the second. at() throws if "fields", "columns" or a name is missing.
    if (fields[i].at("name") == name && nth-- == 0) return &file.at("columns").at(i);
  }
  return nullptr;
}

std::string FormatTable(const nlohmann::json& file) {
  const auto& fields = file.at("fields");
  const auto& columns = file.at("columns");
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> cells(fields.size());
  std::vector<size_t> widths;
  size_t rows = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string h = fields[i].at("name").get<std::string>();
    const auto& md = fields[i].at("metadata");
    // Labels are appended to the header unless they are the empty object text "{}".
    if (md.contains("labels") && md.at("labels") != "{}") h += " " + md.at("labels").get<std::string>();
    headers.push_back(h);
    size_t w = h.size();
    for (const auto& v : columns.at(i)) {
      std::string s = v.is_null() ? "null" : v.is_string() ? v.get<std::string>() : v.dump();
      if (fields[i].at("type").at("id") == "Timestamp" && !v.is_null()) {
        // Unix nanoseconds as UTC text.
        const long long ns = std::stoll(s);
        const time_t secs = static_cast<time_t>(ns / 1000000000);
        char t[32];
        std::strftime(t, sizeof t, "%Y-%m-%d %H:%M:%S", gmtime(&secs));
        s = t;
      }
      w = std::max(w, s.size());
      cells[i].push_back(std::move(s));
    }
    rows = std::max(rows, cells[i].size());
    widths.push_back(w);
  }
  std::ostringstream out;
  auto line = [&](auto cell) {
    for (size_t i = 0; i < headers.size(); ++i) {
      std::string s = cell(i);
      // Pads each cell to its column width; min() keeps the subtraction from wrapping.
      out << (i ? "  " : "") << s << std::string(widths[i] - std::min(widths[i], s.size()), ' ');
    }
    out << "\n";
  };
  line([&](size_t i) { return headers[i]; });
  line([&](size_t i) { return std::string(widths[i], '-'); });
  // Columns shorter than the longest are filled with empty cells.
  for (size_t r = 0; r < rows; ++r) line([&](size_t i) { return r < cells[i].size() ? cells[i][r] : ""; });
  return out.str();
}

}  // namespace e2e
