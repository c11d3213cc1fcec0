// Service code: client stubs, server interfaces, handlers and service descriptions, on top of the
// gRPC glue of runtime/grpc.
#pragma once

#include "gen/names.h"
#include "gen/printer.h"

namespace ovgen {

void ServiceHeader(Printer& p, const pb::ServiceDescriptor* s, bool client, bool server);
void ServiceSource(Printer& p, const pb::ServiceDescriptor* s, bool client, bool server);

}  // namespace ovgen
