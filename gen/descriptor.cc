// The file descriptor embedded in the generated code: serialized, gzip-compressed, printed as bytes.
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <cstdio>

#include "gen/records.h"

namespace ovgen {

std::string EmbeddedDescriptor(const pb::FileDescriptor* file) {
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  // Dropping the source code info keeps comments and source locations out of the embedded bytes.
  proto.clear_source_code_info();
  pb::FileOptions* opts = proto.mutable_options();
  // Clearing leaves only the options set below: the package of the generated types and the
  // switches.
  opts->Clear();
  opts->set_go_package(TypePackage(file));
  // The generator's switches, extensions 63002 ... 63035 of the file options.
  static const std::pair<int, bool> kSwitches[] = {{63002, false}, {63003, false}, {63006, true}, {63008, true},
                                                   {63013, true},  {63017, true},  {63018, true}, {63020, true},
                                                   {63021, false}, {63022, true},  {63026, false}, {63034, false},
                                                   {63035, false}};
  pb::UnknownFieldSet* unknown = opts->GetReflection()->MutableUnknownFields(opts);
  // Each switch is stored as an unknown varint field of the file options, 1 for true and 0 for
  // false.
  for (const auto& [number, value] : kSwitches) unknown->AddVarint(number, value ? 1 : 0);
  std::string out;
  proto.SerializeToString(&out);
  return out;
}

// Wraps a raw deflate stream (negative window bits: no zlib header) at level 9 in a fixed ten-byte
// header and an eight-byte trailer. On any zlib failure it sets `error`, leaves `out` untouched
// and returns false.
bool Gzip(const std::string& data, std::string* out, std::string* error) {
  z_stream zs{};
  if (int rc = deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    *error = "zlib: deflateInit2 failed (" + std::to_string(rc) + ")";
    return false;
  }
  // deflateBound leaves room for all of `data`, so one call with Z_FINISH ends the stream.
  std::string deflated(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(deflated.data());
  zs.avail_out = static_cast<uInt>(deflated.size());
  int rc = deflate(&zs, Z_FINISH);
  // Shrinks the buffer from the bound to the bytes actually produced.
  deflated.resize(zs.total_out);
  int end = deflateEnd(&zs);
  // Z_STREAM_END means the whole input was consumed and the stream was finished in this single
  // call.
  if (rc != Z_STREAM_END || end != Z_OK) {
    *error = "zlib: deflate failed (" + std::to_string(rc) + ", " + std::to_string(end) + ")";
    return false;
  }
  *out = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10) + deflated;
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  uint32_t len = static_cast<uint32_t>(data.size());
  // The trailer holds the CRC-32 and then the input length of the uncompressed data, each in four
  // bytes with the low byte first.
  for (int i = 0; i < 4; i++) *out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; i++) *out += static_cast<char>((len >> (8 * i)) & 0xff);
  return true;
}

void DescriptorBytes(Printer& p, const std::string& gz) {
  p.Print("const uint8_t kFileDescriptor[] = {\n");
  std::string line = "   ";
  for (size_t i = 0; i < gz.size(); i++) {
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(gz[i]));
    line += buf;
    // Sixteen bytes per line, with the last line cut short: 20 bytes print as a line of 16 and a
    // line of 4.
    if (i % 16 == 15 || i + 1 == gz.size()) {
      p.Print({{"l", line}}, "$l$\n");
      line = "   ";
    }
  }
  p.Print("};\n\n");
}

}  // namespace ovgen
