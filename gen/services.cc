/*
 * Generates the C++ for a schema file's services. The header side declares the client and server
 * interfaces, the per-method stream interfaces, the stub factory, the handlers and the service
 * description. The source side defines the description, the client stub and the handlers.
 * Client-streaming methods get no interface method, stub or handler, yet they are still listed in
 * the description with a null handler. Interfaces use slot order, sorted by name, while the
 * description, the stream indices and the handlers use declaration order. ServiceHeader and
 * ServiceSource emit the description under the same condition.
 */
#include "gen/services.h"

#include <algorithm>
#include <map>
#include <vector>

namespace ovgen {

namespace {

std::string LowerFirst(std::string s) {
  // Only ASCII A to Z are lowered.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// For service Greeter in package demo with method SayHello, this gives the stub "greeterClient",
// the path "/demo.Greeter/SayHello", the cstream "Greeter_SayHelloClient" and the handler
// "Greeter_SayHello_Handler".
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
  // Method names are unique within a service, so the unstable sort still gives one fixed order.
  std::sort(out.begin(), out.end(),
            [](const pb::MethodDescriptor* a, const pb::MethodDescriptor* b) { return a->name() < b->name(); });
  return out;
}

// Any client-streaming method is left out, whether or not it also streams from the server.
bool Supported(const pb::MethodDescriptor* m) { return !m->client_streaming(); }

bool HasStreams(const pb::ServiceDescriptor* s) {
  // Client-streaming methods count here as well, so such a service still gets a description even
  // when only a client is generated.
  for (int i = 0; i < s->method_count(); i++)
    if (s->method(i)->server_streaming() || s->method(i)->client_streaming()) return true;
  return false;
}

// The interface of one side of a server-streaming call: a comment, the variable naming the class, its
// methods (each a pure virtual function) and the comments that stand before some of them.
struct StreamSide {
  const char* comment;
  const char* cls;
  std::vector<std::pair<const char*, const char*>> methods;  // {comment or "", declaration}
};
// A method's own comment text already includes its indent and "//", because StreamDecls prints it
// as it is.
const StreamSide kClientStream{
    "The client side of one $method$ call: the stream's own operations and Recv.",
    "cstream",
    {{"", "::ovrt::Error CloseSend()"},
     {"", "const ::ovrt::Context& Context() const"},
     {"", "::ovrt::Result<::ovrt::Metadata> Header()"},
     {"  // The next response of the stream (a new record each call); ::ovrt::EndOfStream() after\n"
      "  // the last one of a stream that ended with an OK status.\n",
      "::ovrt::Result<std::shared_ptr<$resp$>> Recv()"},
     {"", "::ovrt::Error RecvMsg(::ovrt::Message& m)"},
     {"", "::ovrt::Error SendMsg(const ::ovrt::Message& m)"},
     {"", "::ovrt::Metadata Trailer() const"}}};
const StreamSide kServerStream{"The server side of one $method$ call: the stream's own operations and Send.",
                               "sstream",
                               {{"", "const ::ovrt::Context& Context() const"},
                                {"", "::ovrt::Error RecvMsg(::ovrt::Message& m)"},
                                {"", "::ovrt::Error Send(const $resp$& m)"},
                                {"", "::ovrt::Error SendHeader(const ::ovrt::Metadata& md)"},
                                {"", "::ovrt::Error SendMsg(const ::ovrt::Message& m)"},
                                {"", "::ovrt::Error SetHeader(const ::ovrt::Metadata& md)"},
                                {"", "void SetTrailer(const ::ovrt::Metadata& md)"}}};

// The stream interface of one side for every server-streaming method, in slot order.
void StreamDecls(Printer& p, const pb::ServiceDescriptor* s, const StreamSide& side) {
  for (const auto* m : SortedMethods(s)) {
    // Only supported server-streaming methods get a stream class.
    if (!m->server_streaming() || !Supported(m)) continue;
    Vars v = MethodVars(m);
    // The class name is the value of the method's "cstream" or "sstream" variable.
    v["cls"] = v.at(side.cls);
    p.Print(v, std::string("// ") + side.comment + "\nclass $cls$ {\n public:\n  virtual ~$cls$() = default;\n");
    for (const auto& [comment, decl] : side.methods) {
      // This is printed with no variables, so a "$" in a comment would abort.
      p.Print(comment);
      p.Print(v, std::string("  virtual ") + decl + " = 0;\n");
    }
    p.Print("};\n\n");
  }
}

// A service's interface class: `head`, then one pure virtual function per method in slot order,
// `stream` for a server-streaming method and `unary` for the others (the class stays open).
void InterfaceDecl(Printer& p, const pb::ServiceDescriptor* s, const char* head, const char* stream, const char* unary) {
  p.Print({{"svc", s->name()}, {"full", s->full_name()}}, head);
  for (const auto* m : SortedMethods(s)) {
    // The class is left open, and the caller closes it with "};".
    if (Supported(m)) p.Print(MethodVars(m), m->server_streaming() ? stream : unary);
  }
}

// The method entries of a service description, in declaration order: the unary methods, or the
// streaming ones; `entry` is printed with the method's variables and $h$ (its handler or nullptr),
// $ss$ and $cs$ (server and client streaming) and $sep$.
void MethodEntries(Printer& p, const pb::ServiceDescriptor* s, bool streams, bool server, const char* entry) {
  bool first = true;
  for (int i = 0; i < s->method_count(); i++) {
    const auto* m = s->method(i);
    // A method counts as streaming if it streams in either direction. `streams` picks which group
    // is printed.
    if ((m->server_streaming() || m->client_streaming()) != streams) continue;
    Vars v = MethodVars(m);
    // A method gets a handler only on the server side and only when supported; otherwise its entry
    // holds nullptr.
    v["h"] = server && Supported(m) ? "&" + v["handler"] : "nullptr";
    v["ss"] = m->server_streaming() ? "true" : "false";
    v["cs"] = m->client_streaming() ? "true" : "false";
    // The first entry has no separator, and every later one starts on a new line. For example,
    // methods A and B print `{"A", h}` followed by `,` and a new line before `{"B", h}`.
    v["sep"] = first ? "" : ",\n     ";
    p.Print(v, entry);
    first = false;
  }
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
  // The index is the method's position among the streaming methods in declaration order, matching
  // the Streams list that MethodEntries prints. For example, the order unary U, server S1, client
  // C, server S2 gives S1 index 0 and S2 index 2. size() is evaluated before the insertion.
  for (int i = 0; i < s->method_count(); i++) {
    const auto* m = s->method(i);
    if (m->server_streaming() || m->client_streaming()) stream_index.emplace(m, static_cast<int>(stream_index.size()));
  }
  for (const auto* m : SortedMethods(s)) {
    if (!Supported(m)) continue;
    Vars v = MethodVars(m);
    // Unary templates do not use $index$. Server-streaming calls point into $svc$Description,
    // which exists because HasStreams makes the description be emitted.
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
  // The stub class sits in an unnamed namespace, so only the factory is visible outside this file.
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
    // Skipping unsupported methods here must match the handler declarations in ServiceHeader.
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
  // This must equal the condition in ServiceSource, so that the extern declaration and its
  // definition appear together.
  bool desc = server || HasStreams(s);
  if (client) {
    StreamDecls(p, s, kClientStream);
    InterfaceDecl(p, s, "// The client of $full$.\nclass $svc$Client {\n public:\n  virtual ~$svc$Client() = default;\n",
                  "  virtual ::ovrt::Result<std::shared_ptr<$cstream$>> $method$(const ::ovrt::Context& ctx, const "
                  "$req$& in, std::span<const ::ovrt::CallOption> opts = {}) = 0;\n",
                  "  virtual ::ovrt::Result<std::shared_ptr<$resp$>> $method$(const ::ovrt::Context& ctx, const $req$& "
                  "in, std::span<const ::ovrt::CallOption> opts = {}) = 0;\n");
    p.Print(sv,
            "};\n"
            "// A stub over `cc` (not owned, never closed by the stub); makes no call.\n"
            "std::shared_ptr<$svc$Client> New$svc$Client(::ovrt::ClientConn cc);\n\n");
  }
  if (server) {
    StreamDecls(p, s, kServerStream);
    InterfaceDecl(p, s,
                  "// The server interface of $full$.\nclass $svc$Server {\n public:\n  virtual ~$svc$Server() = default;\n",
                  "  virtual ::ovrt::Error $method$(std::shared_ptr<$req$> in, $sstream$& stream) = 0;\n",
                  "  virtual ::ovrt::Result<std::shared_ptr<$resp$>> $method$(const ::ovrt::Context& ctx, "
                  "std::shared_ptr<$req$> in) = 0;\n");
    p.Print("};\n");
    // There is one handler declaration per supported method, in declaration order, matching
    // HandlerSource.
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
    // The aggregate holds the full name, the server interface's typeid (or nullptr when no server
    // is generated), the unary entries, the streaming entries and the file name.
    p.Print(sv, "const ::ovrt::ServiceDesc $svc$Description{\n    \"$full$\",\n");
    p.Print(sv, server ? "    &typeid($svc$Server),\n" : "    nullptr,\n");
    p.Print("    {");
    MethodEntries(p, s, false, server, "$sep${\"$method$\", $h$}");
    p.Print("},\n    {");
    MethodEntries(p, s, true, server, "$sep${\"$method$\", $h$, $ss$, $cs$}");
    p.Print(sv, "},\n    \"$file$\"};\n\n");
  }
  if (client) ClientSource(p, s);
  if (server) HandlerSource(p, s);
}

}  // namespace ovgen
