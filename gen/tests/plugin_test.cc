// The plugin under protoc: schemas with constructs it cannot generate give protoc's clean error
// naming each of them, never a crash; a supported schema generates.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The result of one protoc run; status holds pclose's wait status for WIFEXITED and WEXITSTATUS,
// and stays -1 when protoc could not be started, which fails the WIFEXITED assertion.
struct ProtocRun {
  int status = -1;
  std::string output;  // protoc's stdout and stderr
};

// Writes `schema` as bad.proto into a fresh directory and runs protoc with the plugin on it.
ProtocRun Protoc(const std::string& schema) {
  // The process id keeps concurrent test processes apart; remove_all first clears whatever an
  // earlier process with the same id left.
  fs::path dir = fs::temp_directory_path() / ("ovgen_plugin_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before protoc reads it.
  std::ofstream(dir / "bad.proto") << schema;
  // OV_PROTOC_PATH and OV_PLUGIN_PATH must be defined by the build; "2>&1" merges protoc's stderr
  // into the pipe so error messages land in output.
  std::string cmd = std::string(OV_PROTOC_PATH) + " -I " + dir.string() + " -I /usr/include --plugin=protoc-gen-ov=" +
                    OV_PLUGIN_PATH + " --ov_out=" + (dir / "out").string() + " " + (dir / "bad.proto").string() +
                    " 2>&1";
  ProtocRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  // pclose waits for protoc to exit.
  run.status = ::pclose(p);
  // Counts every entry under out, directories included, and appends it as a marker so a test can
  // tell whether anything was generated.
  run.output += "\n[files: " + std::to_string(std::distance(fs::recursive_directory_iterator(dir / "out"),
                                                              fs::recursive_directory_iterator{})) + "]";
  fs::remove_all(dir);
  return run;
}

// Every case must fail with a plain error, not a crash, leave no generated files, and mention each
// expected message.
TEST(Plugin, ReportsEveryUnsupportedConstruct) {
  struct Case {
    const char* name;
    const char* schema;
    // Substrings matched anywhere in the output; their order is not checked.
    std::vector<const char*> want;  // each must appear in protoc's output
  } cases[] = {
      {"float field", "syntax = \"proto3\"; package p; message M { float f = 1; }",
       {"p.M.f: fields of type float are not supported"}},
      {"several at once",
       "syntax = \"proto3\"; package p; message M { sint64 a = 1; fixed32 b = 2; repeated bytes c = 3;"
       " map<int32, string> d = 4; map<string, int64> e = 5; int64 big = 4096;"
       " message N { sfixed64 x = 1; } }",
       {"p.M.a: fields of type sint64", "p.M.b: fields of type fixed32", "p.M.c: repeated bytes",
        "p.M.d: only maps from string", "p.M.e: only maps from string", "p.M.big: field numbers above 2047",
        "p.M.N.x: fields of type sfixed64"}},
      {"proto2 with group and extensions",
       "syntax = \"proto2\"; package p; message M { optional group G = 1 { optional int32 x = 2; }"
       " extensions 100 to 200; } extend M { optional int32 ext = 100; }",
       {"bad.proto: only proto3 schemas", "p.M.g: groups are not supported", "p.M: extension ranges",
        "p.ext: extensions are not supported"}},
      {"unsupported well-known type",
       "syntax = \"proto3\"; package p; import \"google/protobuf/duration.proto\";"
       " message M { google.protobuf.Duration d = 1; }",
       {"p.M.d: the well-known type google.protobuf.Duration is not supported"}},
      {"names of a oneof's case taken",
       "syntax = \"proto3\"; package p; message M { int64 o_case = 1; oneof o { bool not_set = 2; }"
       " message OCase {} }",
       {"p.M.o_case: the name OCase is taken by oneof o", "p.M.not_set: a oneof member cannot be named NotSet",
        "p.M: the type name M_OCase is taken by oneof o"}},
  };
  for (const auto& c : cases) {
    ProtocRun run = Protoc(c.schema);
    // A protoc that died by a signal fails here instead of reaching the exit-code check.
    ASSERT_TRUE(WIFEXITED(run.status)) << c.name << "\n" << run.output;
    EXPECT_NE(WEXITSTATUS(run.status), 0) << c.name;
    // Catches a plugin that crashed while protoc itself exited normally and reported it as killed
    // by a signal.
    EXPECT_EQ(run.output.find("signal"), std::string::npos) << c.name << "\n" << run.output;
    // protoc prefixes an error reported by the plugin with its output flag.
    EXPECT_NE(run.output.find("--ov_out:"), std::string::npos) << c.name << "\n" << run.output;
    // Validate rejects the schema before any code is generated, so out must stay empty.
    EXPECT_NE(run.output.find("[files: 0]"), std::string::npos) << c.name << "\n" << run.output;
    for (const char* w : c.want) EXPECT_NE(run.output.find(w), std::string::npos) << c.name << ": " << w << "\n" << run.output;
  }
}

// Uses only supported constructs: an int64, a repeated string, a string-keyed map to a message and
// a oneof of a bool and a message.
TEST(Plugin, GeneratesSupportedSchema) {
  ProtocRun run = Protoc(
      "syntax = \"proto3\"; package p; option go_package = \"x/ppb\";"
      " message M { int64 a = 1; repeated string b = 2; map<string, M> c = 3; oneof o { bool d = 4; M e = 5; } }");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("[files: "), std::string::npos);
  // A zero count would mean protoc succeeded without writing any file.
  EXPECT_EQ(run.output.find("[files: 0]"), std::string::npos) << run.output;
}

}  // namespace
