// Service descriptions: the constant table that generated service code emits per service, shared
// by the client stubs (stream entries) and the server side (handlers).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "runtime/error.h"
#include "runtime/message.h"

namespace ovrt {

class Context;
class ServerStream;

// Decodes the request of a unary call into the given record (Reset + Unmarshal).
using UnaryDecoder = std::function<Error(Message&)>;

// Serves one call of a streaming method: `srv` is the implementation given to NewGrpcService
// (the generated handler casts it to the service's server interface).
using StreamHandler = Error (*)(void* srv, ServerStream& stream);
// Serves one unary call: decodes the request with `dec`, gives the response or an error.
using MethodHandler = Result<std::shared_ptr<const Message>> (*)(void* srv, const Context& ctx,
                                                                 const UnaryDecoder& dec);

struct MethodDesc {
  std::string_view MethodName;  // "GetClusterInfo"
  MethodHandler Handler = nullptr;
};

struct StreamDesc {
  std::string_view StreamName;  // "ExecuteScript"
  StreamHandler Handler = nullptr;
  bool ServerStreams = false;
  bool ClientStreams = false;
};

struct ServiceDesc {
  std::string_view ServiceName;                // "ov.api.tamrikpb.TamrikService"
  const std::type_info* HandlerType = nullptr;  // &typeid(TamrikServiceServer); informational
  std::vector<MethodDesc> Methods;             // unary methods
  std::vector<StreamDesc> Streams;             // streaming methods
  std::string_view Metadata;                   // the schema file name
};

}  // namespace ovrt
