// The generator of one schema file: records, enums, package values, registration, services.
#pragma once

#include <set>
#include <string>

#include "gen/names.h"

namespace ovgen {

struct Options {
  std::set<std::string> client_services;  // services that get a client stub
  std::set<std::string> server_services;  // services that get a service description and handlers
};

// Parses "client=A+B,server=A" (the plugin parameter).
bool ParseOptions(const std::string& parameter, Options* out, std::string* error);

// The generated code of one schema file: the header and the two sources; `source` encodes and
// decodes (the operations on the result path, compiled for speed), `cold` holds everything else
// (compiled for size).
struct GeneratedFile {
  std::string header, source, cold;
};
// Generates `file`; false with `error` set when the descriptor cannot be compressed.
bool GenerateFile(const pb::FileDescriptor* file, const Options& opts, GeneratedFile* out, std::string* error);

// The serialized FileDescriptorProto embedded in the generated code: the file without source
// information, with JSON names, and with the file options replaced by the type package option and
// the generator's thirteen switches.
std::string EmbeddedDescriptor(const pb::FileDescriptor* file);
// A single gzip member of `data`: header 1F 8B 08 00 00 00 00 00 02 FF, raw deflate at level 9,
// CRC-32 and length. False with `error` set when zlib fails.
bool Gzip(const std::string& data, std::string* out, std::string* error);

}  // namespace ovgen
