/*
 * Turns the plugin parameter into the two service sets, and turns one schema file into the three
 * generated texts: the gzipped embedded descriptor is stored in the FileInfo first, then the
 * header, the codec source and the cold source are each printed from that same FileInfo.
 */
#include "gen/generator.h"

#include "gen/printer.h"
#include "gen/records.h"

namespace ovgen {

// Items are split on commas and empty items are skipped. Each item must be "client=" or "server="
// followed by names joined by '+'. Empty names are dropped and repeats merge in the set, so
// "client=A+B,,server=A+" gives client {A,B} and server {A}.
bool ParseOptions(const std::string& parameter, Options* out, std::string* error) {
  size_t i = 0;
  while (i < parameter.size()) {
    size_t comma = parameter.find(',', i);
    std::string item = parameter.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
    i = comma == std::string::npos ? parameter.size() : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "unknown parameter: " + item;
      return false;
    }
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    std::set<std::string>* target = key == "client" ? &out->client_services : key == "server" ? &out->server_services : nullptr;
    if (target == nullptr) {
      *error = "unknown parameter: " + key;
      return false;
    }
    size_t j = 0;
    while (j <= value.size()) {
      size_t plus = value.find('+', j);
      std::string name = value.substr(j, plus == std::string::npos ? std::string::npos : plus - j);
      if (!name.empty()) target->insert(name);
      if (plus == std::string::npos) break;
      j = plus + 1;
    }
  }
  return true;
}

bool GenerateFile(const pb::FileDescriptor* file, const Options& opts, GeneratedFile* out, std::string* error) {
  FileInfo fi(file, opts);
  // Compression must succeed before anything is printed; on failure `out` is left untouched.
  if (!Gzip(EmbeddedDescriptor(file), &fi.compressed_descriptor, error)) return false;
  Printer h, s, c;
  WriteHeader(fi, h);
  WriteCodecSource(fi, s);
  WriteColdSource(fi, c);
  out->header = h.str();
  out->source = s.str();
  out->cold = c.str();
  return true;
}

}  // namespace ovgen
