// Reads Arrow IPC files with the independent reader in tools/arrow-reader (node and the npm
// package apache-arrow) and gives its JSON description of each file: schema metadata, fields with
// type, nullability and metadata, and the columns' values.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/message.h"

namespace e2e {

// One description per file, in order. `readerDir` holds read-arrow.js and node_modules.
ovrt::Result<nlohmann::json> ReadArrowFiles(const std::vector<std::string>& files, const std::string& node,
                                            const std::string& readerDir);

// The values of column `name` of a described file (its first record batch), or null.
const nlohmann::json* Column(const nlohmann::json& file, const std::string& name, size_t nth = 0);

// A described file as a text table: a header line with the field names (and labels), then one
// line per row.
std::string FormatTable(const nlohmann::json& file);

}  // namespace e2e
