/*
 * Builds the library's predefined errors once, in a holder that is never destroyed, and hands out
 * references to them so callers can compare by identity. The wrapped internal errors take the
 * single Internal value as their cause through wrapInternal. Three error types build their text
 * from stored fields: a compiler error with its position, a multi-error listing compiler errors
 * under ErrCompilation, and a group that joins any errors.
 */
#include "ovapi/errdefs/errdefs.h"

namespace ovapi::errdefs {
namespace {

// `d`, wrapped around the internal error: "%s : %w".
ovrt::Error wrapInternal(const ovrt::Error& internal, std::string_view d) {
  // Example: d = "unimplemented type" gives "unimplemented type : internal error". The %.*s form
  // prints a string_view that need not end in a NUL.
  return ovrt::Wrapf(internal, "%.*s : %s", static_cast<int>(d.size()), d.data(), internal->Message().c_str());
}

// The predefined errors, made together in the order of the table.
struct Predefined {
  ovrt::Error StreamClosed = ovrt::New("stream has already been closed");
  ovrt::Error ClusterNotFound = ovrt::New("cluster not found");
  ovrt::Error Unimplemented = ovrt::New("unimplemented");
  ovrt::Error InvalidArguments = ovrt::New("invalid/missing arguments");
  ovrt::Error MissingDecryptionKey = ovrt::New("missing decryption key but got encrypted data");
  ovrt::Error Internal = ovrt::New("internal error");
  ovrt::Error MissingTableMetadata = internal("missing table metadata");
  ovrt::Error DuplicateTableMetadata = internal("duplicate table metadata");
  ovrt::Error TypeMismatch = internal("types don't match between metadata and row batch data");
  ovrt::Error UnimplementedType = internal("unimplemented type");
  ovrt::Error DataAfterEOS = internal("got data after eos");
  ovrt::Error Compilation = ovrt::New("compilation error");

  ovrt::Error internal(std::string_view d) const { return wrapInternal(Internal, d); }
};

// Never destroyed, as every predefined error (see runtime/error.h): threads that run on through
// the process's exit may still reach these.
const Predefined& P() {
  // A function-local static: made on the first call of any accessor, and the language initializes
  // it only once even when several threads make that first call together.
  static const ovrt::NoDestructor<Predefined> p;
  return *p;
}

}  // namespace

const ovrt::Error& ErrStreamClosed() { return P().StreamClosed; }
const ovrt::Error& ErrClusterNotFound() { return P().ClusterNotFound; }
const ovrt::Error& ErrUnimplemented() { return P().Unimplemented; }
const ovrt::Error& ErrInvalidArguments() { return P().InvalidArguments; }
const ovrt::Error& ErrMissingDecryptionKey() { return P().MissingDecryptionKey; }
const ovrt::Error& ErrInternal() { return P().Internal; }
const ovrt::Error& ErrMissingTableMetadata() { return P().MissingTableMetadata; }
const ovrt::Error& ErrDuplicateTableMetadata() { return P().DuplicateTableMetadata; }
const ovrt::Error& ErrTypeMismatch() { return P().TypeMismatch; }
const ovrt::Error& ErrUnimplementedType() { return P().UnimplementedType; }
const ovrt::Error& ErrDataAfterEOS() { return P().DataAfterEOS; }
const ovrt::Error& ErrCompilation() { return P().Compilation; }

// Makes a new wrapping on each call, unlike the fixed predefined errors, with ErrInternal as its
// cause.
ovrt::Error createInternalError(std::string_view d) { return wrapInternal(ErrInternal(), d); }

// The base gets an empty text because Message() is overridden to build the text from line, column
// and message.
compilerErrorWithDetails::compilerErrorWithDetails(int64_t l, int64_t c, std::string m)
    : ovrt::ErrorValue(std::string()), line(l), column(c), message(std::move(m)) {}

std::string compilerErrorWithDetails::Message() const {
  return std::to_string(line) + ":" + std::to_string(column) + " " + message;
}

// ErrCompilation is handed to the base as the cause, so the multi-error tests as ErrCompilation.
CompilerMultiError::CompilerMultiError(std::vector<ovrt::Error> errs)
    : ovrt::ErrorValue(std::string(), ErrCompilation()), errors(std::move(errs)) {}

// A newline comes before each error, the first one included. With no errors, the text is just the
// prefix.
std::string CompilerMultiError::Message() const {
  std::string out = "Compilation failed: ";
  for (const ovrt::Error& e : errors) {
    out += '\n';
    out += ovrt::Text(e);
  }
  return out;
}

errorGroup::errorGroup(std::vector<ovrt::Error> e) : ovrt::ErrorValue(std::string()), errs(std::move(e)) {}

// Example: errors "a" and "b" give "Multiple Errors: a, b"; with no errors, only the prefix is
// left.
std::string errorGroup::Message() const {
  std::string out = "Multiple Errors: ";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ", ";
    out += ovrt::Text(errs[i]);
  }
  return out;
}

std::shared_ptr<const compilerErrorWithDetails> newCompilerErrorWithDetails(uint64_t line, uint64_t column,
                                                                            std::string message) {
  // Values above INT64_MAX come out negative with the same bits: 2^64−1 becomes −1.
  return std::make_shared<const compilerErrorWithDetails>(static_cast<int64_t>(line), static_cast<int64_t>(column),
                                                          std::move(message));
}

std::shared_ptr<const CompilerMultiError> newCompilerMultiError(std::vector<ovrt::Error> errs) {
  return std::make_shared<const CompilerMultiError>(std::move(errs));
}

std::shared_ptr<const errorGroup> newErrorGroup(std::vector<ovrt::Error> errs) {
  return std::make_shared<const errorGroup>(std::move(errs));
}

}  // namespace ovapi::errdefs
