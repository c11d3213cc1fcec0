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
  if (client) {
    p.Print("namespace {\n\n");
    for (const auto* m : SortedMethods(s)) {
      if (!m->server_streaming() || !Supported(m)) continue;
      p.Print(MethodVars(m),
              "class $cimpl$ final : public $cstream$ {\n"
              " public:\n"
              "  explicit $cimpl$(std::unique_ptr<::ovrt::ClientStream> stream) : ClientStream(std::move(stream)) {}\n"
              "  ::ovrt::Error CloseSend() override { return ClientStream->CloseSend(); }\n"
              "  const ::ovrt::Context& Context() const override { return ClientStream->Context(); }\n"
              "  ::ovrt::Result<::ovrt::Metadata> Header() override { return ClientStream->Header(); }\n"
              "  ::ovrt::Result<std::shared_ptr<$resp$>> Recv() override {\n"
              "    auto m = std::make_shared<$resp$>();\n"
              "    if (::ovrt::Error err = ClientStream->RecvMsg(*m)) return {nullptr, err};\n"
              "    return {m, nullptr};\n"
              "  }\n"
              "  ::ovrt::Error RecvMsg(::ovrt::Message& m) override { return ClientStream->RecvMsg(m); }\n"
              "  ::ovrt::Error SendMsg(const ::ovrt::Message& m) override { return ClientStream->SendMsg(m); }\n"
              "  ::ovrt::Metadata Trailer() const override { return ClientStream->Trailer(); }\n\n"
              "  std::unique_ptr<::ovrt::ClientStream> ClientStream;\n"
              "};\n\n");
    }
    p.Print(sv,
            "class $stub$ final : public $svc$Client {\n"
            " public:\n"
            "  explicit $stub$(::ovrt::ClientConn conn) : cc(std::move(conn)) {}\n");
    int stream_index = 0;
    std::map<const pb::MethodDescriptor*, int> indexes;
    for (int i = 0; i < s->method_count(); i++) {
      const auto* m = s->method(i);
      if (m->server_streaming() || m->client_streaming()) indexes[m] = stream_index++;
    }
    for (const auto* m : SortedMethods(s)) {
      if (!Supported(m)) continue;
      Vars v = MethodVars(m);
      if (m->server_streaming()) {
        v["index"] = std::to_string(indexes[m]);
        p.Print(v,
                "  ::ovrt::Result<std::shared_ptr<$cstream$>> $method$(const ::ovrt::Context& ctx, const $req$& in,\n"
                "      std::span<const ::ovrt::CallOption> opts) override {\n"
                "    auto [stream, err] = ::ovrt::NewClientStream(cc, ctx, &$svc$Description.Streams[$index$], \"$path$\", opts);\n"
                "    if (err) return {nullptr, err};\n"
                "    auto x = std::make_shared<$cimpl$>(std::move(stream));\n"
                "    if (::ovrt::Error e = x->SendMsg(in)) return {nullptr, e};\n"
                "    if (::ovrt::Error e = x->CloseSend()) return {nullptr, e};\n"
                "    return {x, nullptr};\n"
                "  }\n");
      } else {
        p.Print(v,
                "  ::ovrt::Result<std::shared_ptr<$resp$>> $method$(const ::ovrt::Context& ctx, const $req$& in,\n"
                "      std::span<const ::ovrt::CallOption> opts) override {\n"
                "    auto out = std::make_shared<$resp$>();\n"
                "    if (::ovrt::Error err = ::ovrt::Invoke(cc, ctx, \"$path$\", in, *out, opts)) return {nullptr, err};\n"
                "    return {out, nullptr};\n"
                "  }\n");
      }
    }
    p.Print(sv,
            "\n  ::ovrt::ClientConn cc;\n"
            "};\n\n"
            "}  // namespace\n\n"
            "std::shared_ptr<$svc$Client> New$svc$Client(::ovrt::ClientConn cc) {\n"
            "  return std::make_shared<$stub$>(std::move(cc));\n"
            "}\n\n");
  }
  if (server) {
    p.Print("namespace {\n\n");
    for (const auto* m : SortedMethods(s)) {
      if (!m->server_streaming() || !Supported(m)) continue;
      p.Print(MethodVars(m),
              "class $simpl$ final : public $sstream$ {\n"
              " public:\n"
              "  explicit $simpl$(::ovrt::ServerStream& stream) : ServerStream(stream) {}\n"
              "  const ::ovrt::Context& Context() const override { return ServerStream.Context(); }\n"
              "  ::ovrt::Error RecvMsg(::ovrt::Message& m) override { return ServerStream.RecvMsg(m); }\n"
              "  ::ovrt::Error Send(const $resp$& m) override { return ServerStream.SendMsg(m); }\n"
              "  ::ovrt::Error SendHeader(const ::ovrt::Metadata& md) override { return ServerStream.SendHeader(md); }\n"
              "  ::ovrt::Error SendMsg(const ::ovrt::Message& m) override { return ServerStream.SendMsg(m); }\n"
              "  ::ovrt::Error SetHeader(const ::ovrt::Metadata& md) override { return ServerStream.SetHeader(md); }\n"
              "  void SetTrailer(const ::ovrt::Metadata& md) override { ServerStream.SetTrailer(md); }\n\n"
              "  ::ovrt::ServerStream& ServerStream;\n"
              "};\n\n");
    }
    p.Print("}  // namespace\n\n");
    for (int i = 0; i < s->method_count(); i++) {
      const auto* m = s->method(i);
      if (!Supported(m)) continue;
      if (m->server_streaming()) {
        p.Print(MethodVars(m),
                "::ovrt::Error $handler$(void* srv, ::ovrt::ServerStream& stream) {\n"
                "  auto in = std::make_shared<$req$>();\n"
                "  if (::ovrt::Error err = stream.RecvMsg(*in)) return err;\n"
                "  $simpl$ s(stream);\n"
                "  return static_cast<$svc$Server*>(srv)->$method$(std::move(in), s);\n"
                "}\n\n");
      } else {
        p.Print(MethodVars(m),
                "::ovrt::Result<std::shared_ptr<const ::ovrt::Message>> $handler$(void* srv, const ::ovrt::Context& ctx,\n"
                "                                                           const ::ovrt::UnaryDecoder& dec) {\n"
                "  auto in = std::make_shared<$req$>();\n"
                "  if (::ovrt::Error err = dec(*in)) return {nullptr, err};\n"
                "  auto [out, err] = static_cast<$svc$Server*>(srv)->$method$(ctx, std::move(in));\n"
                "  return {std::move(out), std::move(err)};\n"
                "}\n\n");
      }
    }
  }
}

}  // namespace ovgen
