// Start-up registration of the schema packages.
#pragma once

namespace ovproto {

// Registers every schema package in the fixed order tamrikpb, uuidpb, vispb, tamrikconfigpb,
// cloudpb: each package's enums, message types, map types and compressed file descriptor. Every
// program and test calls it first; calls after the first do nothing.
void RegisterAll();

}  // namespace ovproto
