// protoc-gen-ov: the protoc plugin that generates the records and operations of our schema
// packages. For each schema file it writes ovapi/proto/<type package>/<base>.ov.h, .ov.cc (encoding
// and decoding) and .ov.cold.cc (the other operations).
//
//   protoc -I <root> --plugin=protoc-gen-ov=<path> --ov_out=<dir> [--ov_opt=client=S1+S2,server=S1] <files>
//
// The parameter names the services that get a client stub (client=) and a server interface with
// handlers and a service description (server=); every other service exists only in the embedded
// file descriptor.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "gen/generator.h"
#include "gen/validate.h"

namespace {

class OvGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override {
    ovgen::Options opts;
    if (!ovgen::ParseOptions(parameter, &opts, error)) return false;
    if (!ovgen::Validate(file, error)) return false;
    ovgen::GeneratedFile out;
    if (!ovgen::GenerateFile(file, opts, &out, error)) return false;
    std::string base = ovgen::HeaderPath(file);
    base = base.substr(0, base.size() - 2);  // strip ".h"
    Write(context, base + ".h", out.header);
    Write(context, base + ".cc", out.source);
    Write(context, base + ".cold.cc", out.cold);
    return true;
  }

 private:
  static void Write(google::protobuf::compiler::GeneratorContext* context, const std::string& name,
                    const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(name));
    void* data;
    int size;
    size_t done = 0;
    while (done < text.size() && out->Next(&data, &size)) {
      size_t n = std::min(static_cast<size_t>(size), text.size() - done);
      std::memcpy(data, text.data() + done, n);
      done += n;
      if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  OvGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
