// Row batches of encrypted script results, and the schema forms of the encryption options.
//
// Public API (namespace ovapi::utils):
//
//   ovrt::Result<std::shared_ptr<tamrikpb::RowBatchData>>
//   DecodeRowBatch(const DecryptionOptions* decOpts, std::span<const uint8_t> data,
//                  size_t maxInflatedSize = kMaxInflatedSize);
//       Decrypts one encrypted row batch (a JWE, see DecryptJWE in ovapi/utils/encryption.h, which
//       takes `maxInflatedSize`) and decodes the payload as a new RowBatchData through the run time's generic decode
//       (ovrt::Unmarshal: Reset, then Unmarshal). An empty payload gives an empty RowBatchData.
//       The error of the failing step is given unchanged: a DecryptJWE error, or the decoding
//       error of RowBatchData::Unmarshal.
//
//   ovrt::Result<std::shared_ptr<tamrikpb::RowBatchData>> UnmarshalRowBatch(std::span<const uint8_t> plain);
//       DecodeRowBatch's last step: a decrypted payload decoded as a new RowBatchData.
//
//   std::shared_ptr<tamrikpb::ExecuteScriptRequest_EncryptionOptions>
//   ToProto(const EncryptionOptions& encOpts);
//       The schema record that travels in ExecuteScriptRequest.EncryptionOptions (public key
//       only; there is deliberately no such conversion for DecryptionOptions).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/utils/encryption.h"
#include "runtime/error.h"

namespace ovapi::utils {

ovrt::Result<std::shared_ptr<tamrikpb::RowBatchData>> DecodeRowBatch(const DecryptionOptions* decOpts,
                                                                     std::span<const uint8_t> data,
                                                                     size_t maxInflatedSize = kMaxInflatedSize);

ovrt::Result<std::shared_ptr<tamrikpb::RowBatchData>> UnmarshalRowBatch(std::span<const uint8_t> plain);

std::shared_ptr<tamrikpb::ExecuteScriptRequest_EncryptionOptions> ToProto(const EncryptionOptions& encOpts);

}  // namespace ovapi::utils
