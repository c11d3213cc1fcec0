// ParseStatus: a Tamrik status as an error.
#include "ovapi/errdefs/errdefs.h"
#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"

namespace ovapi::errdefs {

// Takes the line, column and message straight from a decoded CompilerError and passes them to the
// field-wise overload.
std::shared_ptr<const compilerErrorWithDetails> newCompilerErrorWithDetails(const tamrikpb::CompilerError& ce) {
  return newCompilerErrorWithDetails(ce.Line, ce.Column, ce.Message);
}

ovrt::Error ParseStatus(const tamrikpb::Status* status) {
  // A null status or code 0 means success, whatever details or message the status carries.
  if (status == nullptr || status->Code == 0) return nullptr;
  if (status->ErrorDetails && !status->ErrorDetails->empty()) {
    std::vector<ovrt::Error> errs;
    errs.reserve(status->ErrorDetails->size());
    // Set as soon as any detail holds a compiler error; it picks the compiler multi-error over a
    // plain group.
    bool compiler = false;
    for (const auto& detail : *status->ErrorDetails) {
      // The oneof holds the compiler_error member (a null message inside reads as zero values).
      const auto* member = detail ? dynamic_cast<const tamrikpb::ErrorDetails_CompilerError*>(detail->Error.get())
                                  : nullptr;
      if (member != nullptr) {
        const tamrikpb::CompilerError* ce = member->CompilerError.get();
        errs.push_back(newCompilerErrorWithDetails(tamrikpb::GetLine(ce), tamrikpb::GetColumn(ce),
                                                   tamrikpb::GetMessage(ce)));
        compiler = true;
      } else {
        // A null detail, or one holding another member, still takes a slot as the shared
        // ErrInternal value, so results line up with the details.
        errs.push_back(ErrInternal());
      }
    }
    if (compiler) return newCompilerMultiError(std::move(errs));
    return newErrorGroup(std::move(errs));
  }
  // Code 3 wraps ErrInvalidArguments so Is still matches it, and every other nonzero code returns
  // ErrInternal itself.
  if (status->Code == 3) {
    // "%w: %s" of ErrInvalidArguments and the message.
    const ovrt::Error& invalid = ErrInvalidArguments();
    return std::make_shared<const ovrt::ErrorValue>(invalid->Message() + ": " + status->Message, invalid);
  }
  return ErrInternal();
}

}  // namespace ovapi::errdefs
