// The error values of the client library, and the conversion of a Tamrik status into an error.
//
// Public API (namespace ovapi::errdefs):
//
//   Predefined errors, made once and compared by identity with ovrt::Is (which follows causes):
//     ErrStreamClosed()           "stream has already been closed"
//     ErrClusterNotFound()        "cluster not found"
//     ErrUnimplemented()          "unimplemented"
//     ErrInvalidArguments()       "invalid/missing arguments"
//     ErrMissingDecryptionKey()   "missing decryption key but got encrypted data"
//     ErrInternal()               "internal error"
//     ErrMissingTableMetadata()   "missing table metadata : internal error"            (cause ErrInternal)
//     ErrDuplicateTableMetadata() "duplicate table metadata : internal error"          (cause ErrInternal)
//     ErrTypeMismatch()           "types don't match between metadata and row batch data : internal error"
//                                                                                      (cause ErrInternal)
//     ErrUnimplementedType()      "unimplemented type : internal error"                (cause ErrInternal)
//     ErrDataAfterEOS()           "got data after eos : internal error"                (cause ErrInternal)
//     ErrCompilation()            "compilation error"
//   All twelve are created together, in that order, on the first use of any of them.
//
//   ovrt::Error ParseStatus(const tamrikpb::Status* status);
//     null for no status or code 0; with error details: a CompilerMultiError when at least one
//     detail holds a compiler error (the others become ErrInternal), else an errorGroup of
//     ErrInternal entries; without details: code 3 gives "invalid/missing arguments: <message>"
//     (cause ErrInvalidArguments), any other code ErrInternal itself.
//
//   Error types (find them in a chain with ovrt::As<T>):
//     compilerErrorWithDetails  text "%d:%d %s" (line, column, message); Line(), Column(),
//                               CompilerMessage(); UnWrap() gives ErrCompilation but is NOT the
//                               cause: the error alone does not test as ErrCompilation.
//     CompilerMultiError        text "Compilation failed: " + "\n" + each error's text; Errors();
//                               its cause is ErrCompilation.
//     errorGroup                text "Multiple Errors: " + the texts joined by ", "; Errors();
//                               Append(err) leaves the group unchanged (errors are immutable);
//                               no cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace tamrikpb {
class Status;
class CompilerError;
}  // namespace tamrikpb

namespace ovapi::errdefs {

const ovrt::Error& ErrStreamClosed();
const ovrt::Error& ErrClusterNotFound();
const ovrt::Error& ErrUnimplemented();
const ovrt::Error& ErrInvalidArguments();
const ovrt::Error& ErrMissingDecryptionKey();
const ovrt::Error& ErrInternal();
const ovrt::Error& ErrMissingTableMetadata();
const ovrt::Error& ErrDuplicateTableMetadata();
const ovrt::Error& ErrTypeMismatch();
const ovrt::Error& ErrUnimplementedType();
const ovrt::Error& ErrDataAfterEOS();
const ovrt::Error& ErrCompilation();

// "<description> : internal error", with ErrInternal as its cause.
ovrt::Error createInternalError(std::string_view description);

class compilerErrorWithDetails final : public ovrt::ErrorValue {
 public:
  compilerErrorWithDetails(int64_t line, int64_t column, std::string message);
  std::string Message() const override;  // "%d:%d %s"
  int64_t Line() const { return line; }
  int64_t Column() const { return column; }
  const std::string& CompilerMessage() const { return message; }
  // ErrCompilation; not the cause (Unwrap() stays null).
  ovrt::Error UnWrap() const { return ErrCompilation(); }

 private:
  int64_t line;
  int64_t column;
  std::string message;
};

class CompilerMultiError final : public ovrt::ErrorValue {
 public:
  explicit CompilerMultiError(std::vector<ovrt::Error> errs);
  std::string Message() const override;
  const std::vector<ovrt::Error>& Errors() const { return errors; }

 private:
  std::vector<ovrt::Error> errors;
};

class errorGroup final : public ovrt::ErrorValue {
 public:
  explicit errorGroup(std::vector<ovrt::Error> errs);
  std::string Message() const override;
  const std::vector<ovrt::Error>& Errors() const { return errs; }
  void Append(const ovrt::Error&) const {}

 private:
  std::vector<ovrt::Error> errs;
};

// Line and column are taken as signed 64-bit values with the same bits.
std::shared_ptr<const compilerErrorWithDetails> newCompilerErrorWithDetails(const tamrikpb::CompilerError& ce);
std::shared_ptr<const compilerErrorWithDetails> newCompilerErrorWithDetails(uint64_t line, uint64_t column,
                                                                            std::string message);
std::shared_ptr<const CompilerMultiError> newCompilerMultiError(std::vector<ovrt::Error> errs);
std::shared_ptr<const errorGroup> newErrorGroup(std::vector<ovrt::Error> errs);

ovrt::Error ParseStatus(const tamrikpb::Status* status);

}  // namespace ovapi::errdefs
