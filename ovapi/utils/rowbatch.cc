/*
 * Decrypts and decodes result row batches, and turns encryption options into their request record.
 * DecodeRowBatch opens the JWE through DecryptJWE and hands the plaintext to UnmarshalRowBatch;
 * the error of whichever step fails is returned unchanged.
 */
#include "ovapi/utils/rowbatch.h"

#include "runtime/registry.h"
#include "runtime/wire.h"

namespace ovapi::utils {

ovrt::Result<std::shared_ptr<tamrikpb::RowBatchData>> DecodeRowBatch(const DecryptionOptions* decOpts,
                                                                     std::span<const uint8_t> data,
                                                                     size_t maxInflatedSize) {
  auto [plain, err] = DecryptJWE(decOpts, data, maxInflatedSize);
  // A failed decryption stops here, with a null batch and no decoding tried.
  if (err) return {nullptr, err};
  return UnmarshalRowBatch(plain);
}

ovrt::Result<std::shared_ptr<tamrikpb::RowBatchData>> UnmarshalRowBatch(std::span<const uint8_t> plain) {
  // If the record cannot be taken, nothing is allocated and its error is returned as is.
  if (ovrt::Error err = ovrt::wire::TakeRecord<tamrikpb::RowBatchData>()) return {nullptr, err};
  auto batch = std::make_shared<tamrikpb::RowBatchData>();
  if (ovrt::Error derr = ovrt::Unmarshal(plain, batch.get())) return {nullptr, derr};
  return {std::move(batch), nullptr};
}

std::shared_ptr<tamrikpb::ExecuteScriptRequest_EncryptionOptions> ToProto(const EncryptionOptions& encOpts) {
  auto out = std::make_shared<tamrikpb::ExecuteScriptRequest_EncryptionOptions>();
  // Only the public JWK and the algorithm names are copied, so no private key reaches the request.
  out->JwkKey = encOpts.JwkKey;
  out->KeyAlg = encOpts.KeyAlg;
  out->ContentAlg = encOpts.ContentAlg;
  out->CompressionAlg = encOpts.CompressionAlg;
  return out;
}

}  // namespace ovapi::utils
