// The protected form of secrets (CryptProtectData): AES-256-GCM under the
// machine's key-encryption key, which lives in <root>/dpapi/machine.key (owner
// read and write only, in a folder only the owner may enter), never in a blob.
// The key is made on the first protect. A blob:
//
//   ProtectedBlobHeader | ciphertext (as long as the secret) | 16-byte GCM tag
//
// with the header and the caller's entropy as the authenticated data, so a
// changed byte anywhere, or other entropy, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/win32_types.h"

namespace sim {

struct ProtectedBlobHeader {
  std::uint8_t magic[4];   // kProtectedBlobMagic
  std::uint32_t version;   // kProtectedBlobVersion, little-endian
  std::uint8_t nonce[12];  // fresh for every blob
};
static_assert(sizeof(ProtectedBlobHeader) == 20);
static_assert(offsetof(ProtectedBlobHeader, version) == 4);
static_assert(offsetof(ProtectedBlobHeader, nonce) == 8);

inline constexpr std::uint8_t kProtectedBlobMagic[4] = {'D', 'P', 'B', 'K'};
inline constexpr std::uint32_t kProtectedBlobVersion = 1;
inline constexpr std::size_t kProtectedBlobTagSize = 16;

std::filesystem::path key_encryption_key_file();

// ERROR_SUCCESS and the blob, or a Win32 error.
plat::DWORD protect_secret(std::span<const std::uint8_t> secret,
                           std::span<const std::uint8_t> entropy, std::vector<std::uint8_t>& blob);
// ERROR_SUCCESS and the secret; ERROR_INVALID_DATA for a blob that is not one of
// this machine's, was altered, or was sealed with other entropy.
plat::DWORD unprotect_secret(std::span<const std::uint8_t> blob,
                             std::span<const std::uint8_t> entropy,
                             std::vector<std::uint8_t>& secret);

}  // namespace sim
