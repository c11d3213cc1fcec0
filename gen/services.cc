#include "gen/services.h"

#include <algorithm>
#include <map>
#include <vector>

namespace ovgen {

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Vars MethodVars(const pb::MethodDescriptor* m) {
  const pb::ServiceDescriptor* s = m->service();
  return {{"svc", s->name()},
          {"stub", LowerFirst(s->name()) + "Client"},
          {"method", m->name()},
          {"req", QualifiedType(m->input_type())},
          {"resp", QualifiedType(m->output_type())},
          {"path", "/" + s->full_name() + "/" + m->name()},
          {"cstream", s->name() + "_" + m->name() + "Client"},
          {"cimpl", LowerFirst(s->name()) + m->name() + "Client"},
          {"sstream", s->name() + "_" + m->name() + "Server"},
          {"simpl", LowerFirst(s->name()) + m->name() + "Server"},
          {"handler", s->name() + "_" + m->name() + "_Handler"}};
}

// Methods in slot order (sorted by name).
std::vector<const pb::MethodDescriptor*> SortedMethods(const pb::ServiceDescriptor* s) {
  std::vector<const pb::MethodDescriptor*> out;
  for (int i = 0; i < s->method_count(); i++) out.push_back(s->method(i));
  std::sort(out.begin(), out.end(),
            [](const pb::MethodDescriptor* a, const pb::MethodDescriptor* b) { return a->name() < b->name(); });
  return out;
}

bool Supported(const pb::MethodDescriptor* m) { return !m->client_streaming(); }

bool HasStreams(const pb::ServiceDescriptor* s) {
  for (int i = 0; i < s->method_count(); i++)
    if (s->method(i)->server_streaming() || s->method(i)->client_streaming()) return true;
  return false;
}

// The client stub: one line per method over the run time's call templates.
void ClientSource(Printer& p, const pb::ServiceDescriptor* s) {
  Vars sv{{"svc", s->name()}, {"stub", LowerFirst(s->name()) + "Client"}};
  p.Print(sv,
          "namespace {\n\n"
          "class $stub$ final : public $svc$Client {\n"
          " public:\n"
          "  explicit $stub$(::ovrt::ClientConn conn) : cc(std::move(conn)) {}\n");
  std::map<const pb::MethodDescriptor*, int> stream_index;
  for (int i = 0; i < s->method_count(); i++) {
    const auto* m = s->method(i);
    if (m->server_streaming() || m->client_streaming()) stream_index.emplace(m, static_cast<int>(stream_index.size()));
  }
  for (const auto* m : SortedMethods(s)) {
    if (!Supported(m)) continue;
    Vars v = MethodVars(m);
    v["index"] = m->server_streaming() ? std::to_string(stream_index[m]) : "";
    p.Print(v, m->server_streaming()
                   ? "  ::ovrt::Result<std::shared_ptr<$cstream$>> $method$(const ::ovrt::Context& ctx, const $req$& in,\n"
                     "      std::span<const ::ovrt::CallOption> opts) override {\n"
                     "    return ::ovrt::CallServerStream<$cstream$, $resp$>(cc, ctx, &$svc$Description.Streams[$index$], "
                     "\"$path$\", in, opts);\n"
                     "  }\n"
                   : "  ::ovrt::Result<std::shared_ptr<$resp$>> $method$(const ::ovrt::Context& ctx, const $req$& in,\n"
                     "      std::span<const ::ovrt::CallOption> opts) override {\n"
                     "    return ::ovrt::CallUnary<$resp$>(cc, ctx, \"$path$\", in, opts);\n"
                     "  }\n");
  }
  p.Print(sv,
          "\n  ::ovrt::ClientConn cc;\n"
          "};\n\n"
          "}  // namespace\n\n"
          "std::shared_ptr<$svc$Client> New$svc$Client(::ovrt::ClientConn cc) {\n"
          "  return std::make_shared<$stub$>(std::move(cc));\n"
          "}\n\n");
}

// The handlers: one line per method over the run time's handler templates.
void HandlerSource(Printer& p, const pb::ServiceDescriptor* s) {
  for (int i = 0; i < s->method_count(); i++) {
    const auto* m = s->method(i);
    if (!Supported(m)) continue;
    p.Print(MethodVars(m),
            m->server_streaming()
                ? "::ovrt::Error $handler$(void* srv, ::ovrt::ServerStream& stream) {\n"
                  "  return ::ovrt::HandleServerStream<$resp$>(srv, stream, &$svc$Server::$method$);\n"
                  "}\n"
                : "::ovrt::Result<std::shared_ptr<const ::ovrt::Message>> $handler$(void* srv, const ::ovrt::Context& ctx,\n"
                  "                                                           const ::ovrt::UnaryDecoder& dec) {\n"
                  "  return ::ovrt::HandleUnary(srv, ctx, dec, &$svc$Server::$method$);\n"
                  "}\n");
  }
  p.Print("\n");
}

}  // namespace

void ServiceHeader(Printer& p, const pb::ServiceDescriptor* s, bool client, bool server) {
  Vars sv{{"svc", s->name()}, {"full", s->full_name()}};
  bool desc = server || HasStreams(s);
  if (client) {
    for (const auto* m : SortedMethods(s)) {
      if (!m->server_streaming() || !Supported(m)) continue;
      p.Print(MethodVars(m),
              "// The client side of one $method$ call: the stream's own operations and Recv.\n"
              "class $cstream$ {\n"
              " public:\n"
              "  virtual ~$cstream$() = default;\n"
              "  virtual ::ovrt::Error CloseSend() = 0;\n"
              "  virtual const ::ovrt::Context& Context() const = 0;\n"
              "  virtual ::ovrt::Result<::ovrt::Metadata> Header() = 0;\n"
              "  // The next response of the stream (a new record each call); ::ovrt::EndOfStream() after\n"
              "  // the last one of a stream that ended with an OK status.\n"
              "  virtual ::ovrt::Result<std::shared_ptr<$resp$>> Recv() = 0;\n"
              "  virtual ::ovrt::Error RecvMsg(::ovrt::Message& m) = 0;\n"
              "  virtual ::ovrt::Error SendMsg(const ::ovrt::Message& m) = 0;\n"
              "  virtual ::ovrt::Metadata Trailer() const = 0;\n"
              "};\n\n");
    }
    p.Print(sv, "// The client of $full$.\nclass $svc$Client {\n public:\n  virtual ~$svc$Client() = default;\n");
    for (const auto* m : SortedMethods(s)) {
      if (!Supported(m)) continue;
      p.Print(MethodVars(m),
              m->server_streaming()
                  ? "  virtual ::ovrt::Result<std::shared_ptr<$cstream$>> $method$(const ::ovrt::Context& ctx, const "
                    "$req$& in, std::span<const ::ovrt::CallOption> opts = {}) = 0;\n"
                  : "  virtual ::ovrt::Result<std::shared_ptr<$resp$>> $method$(const ::ovrt::Context& ctx, const $req$& "
                    "in, std::span<const ::ovrt::CallOption> opts = {}) = 0;\n");
    }
    p.Print(sv,
            "};\n"
            "// A stub over `cc` (not owned, never closed by the stub); makes no call.\n"
            "std::shared_ptr<$svc$Client> New$svc$Client(::ovrt::ClientConn cc);\n\n");
  }
  if (server) {
    for (const auto* m : SortedMethods(s)) {
      if (!m->server_streaming() || !Supported(m)) continue;
      p.Print(MethodVars(m),
              "// The server side of one $method$ call: the stream's own operations and Send.\n"
              "class $sstream$ {\n"
              " public:\n"
              "  virtual ~$sstream$() = default;\n"
              "  virtual const ::ovrt::Context& Context() const = 0;\n"
              "  virtual ::ovrt::Error RecvMsg(::ovrt::Message& m) = 0;\n"
              "  virtual ::ovrt::Error Send(const $resp$& m) = 0;\n"
              "  virtual ::ovrt::Error SendHeader(const ::ovrt::Metadata& md) = 0;\n"
              "  virtual ::ovrt::Error SendMsg(const ::ovrt::Message& m) = 0;\n"
              "  virtual ::ovrt::Error SetHeader(const ::ovrt::Metadata& md) = 0;\n"
              "  virtual void SetTrailer(const ::ovrt::Metadata& md) = 0;\n"
              "};\n\n");
    }
    p.Print(sv, "// The server interface of $full$.\nclass $svc$Server {\n public:\n  virtual ~$svc$Server() = default;\n");
    for (const auto* m : SortedMethods(s)) {
      if (!Supported(m)) continue;
      p.Print(MethodVars(m),
              m->server_streaming()
                  ? "  virtual ::ovrt::Error $method$(std::shared_ptr<$req$> in, $sstream$& stream) = 0;\n"
                  : "  virtual ::ovrt::Result<std::shared_ptr<$resp$>> $method$(const ::ovrt::Context& ctx, "
                    "std::shared_ptr<$req$> in) = 0;\n");
    }
    p.Print("};\n");
    for (int i = 0; i < s->method_count(); i++) {
      const auto* m = s->method(i);
      if (!Supported(m)) continue;
      p.Print(MethodVars(m), m->server_streaming()
                                 ? "::ovrt::Error $handler$(void* srv, ::ovrt::ServerStream& stream);\n"
                                 : "::ovrt::Result<std::shared_ptr<const ::ovrt::Message>> $handler$(void* srv, const "
                                   "::ovrt::Context& ctx, const ::ovrt::UnaryDecoder& dec);\n");
    }
  }
  if (desc) {
    p.Print(sv,
            "// The service description of $full$ (serve it with ::ovrt::NewGrpcService).\n"
            "extern const ::ovrt::ServiceDesc $svc$Description;\n\n");
  }
}

void ServiceSource(Printer& p, const pb::ServiceDescriptor* s, bool client, bool server) {
  Vars sv{{"svc", s->name()}, {"full", s->full_name()}, {"stub", LowerFirst(s->name()) + "Client"},
          {"file", s->file()->name()}};
  bool desc = server || HasStreams(s);
  if (desc) {
    p.Print(sv, "const ::ovrt::ServiceDesc $svc$Description{\n    \"$full$\",\n");
    p.Print(sv, server ? "    &typeid($svc$Server),\n" : "    nullptr,\n");
    p.Print("    {");
    bool first = true;
    for (int i = 0; i < s->method_count(); i++) {
      const auto* m = s->method(i);
      if (m->server_streaming() || m->client_streaming()) continue;
      Vars v = MethodVars(m);
      v["h"] = server ? "&" + v["handler"] : "nullptr";
      v["sep"] = first ? "" : ",\n     ";
      p.Print(v, "$sep${\"$method$\", $h$}");
      first = false;
    }
    p.Print("},\n    {");
    first = true;
    for (int i = 0; i < s->method_count(); i++) {
      const auto* m = s->method(i);
      if (!m->server_streaming() && !m->client_streaming()) continue;
      Vars v = MethodVars(m);
      v["h"] = server && Supported(m) ? "&" + v["handler"] : "nullptr";
      v["ss"] = m->server_streaming() ? "true" : "false";
      v["cs"] = m->client_streaming() ? "true" : "false";
      v["sep"] = first ? "" : ",\n     ";
      p.Print(v, "$sep${\"$method$\", $h$, $ss$, $cs$}");
      first = false;
    }
    p.Print(sv, "},\n    \"$file$\"};\n\n");
  }
  if (client) ClientSource(p, s);
  if (server) HandlerSource(p, s);
}

}  // namespace ovgen
