// The host challenge of StartSession: PBKDF2 (RFC 8018) over HMAC-SHA1
// (RFC 2104) of the drive's key text, computed with CryptoAPI hash objects.
//
//   std::uint8_t challenge[32];
//   COpalPwdHash_Win32 hash;
//   hash.DeriveHostChallenge(key, key_length, kOpalKeyIterations, kOpalKeySalt.data(),
//                            kOpalKeySalt.size(), challenge, sizeof challenge);  // 0 or -1
//
// Every call uses its own CryptoAPI context: any number of threads at once.
// Intermediate buffers are wiped and hash objects destroyed on every path.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/win32_crypt.h"

// The drives' credentials were set with these: they never change.
inline constexpr std::uint32_t kOpalKeyIterations = 75000;
inline constexpr std::array<std::uint8_t, 20> kOpalKeySalt = {
    'D', 'r', 'a', 'v', 'o', 'T', 'e', 'c', 'h', '-', 'S', 'E', 'D', '-', 'S', 'a', 'l', 't', '-', '1'};

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Derives as many bytes as `out` holds, after making room for at least 32.
  virtual int DeriveHostChallenge(const std::vector<std::uint8_t>& password, std::uint32_t iterations,
                                  const std::vector<std::uint8_t>& salt,
                                  std::vector<std::uint8_t>& out) = 0;
  // 0, or -1 when the derivation failed.
  virtual int DeriveHostChallenge(const std::uint8_t* password, std::uint32_t password_length,
                                  std::uint32_t iterations, const std::uint8_t* salt,
                                  std::uint32_t salt_length, std::uint8_t* out,
                                  std::uint32_t out_length) = 0;
};

class COpalPwdHash_Win32 final : public COpalPwdHash {
 public:
  int DeriveHostChallenge(const std::vector<std::uint8_t>& password, std::uint32_t iterations,
                          const std::vector<std::uint8_t>& salt, std::vector<std::uint8_t>& out) override;
  int DeriveHostChallenge(const std::uint8_t* password, std::uint32_t password_length,
                          std::uint32_t iterations, const std::uint8_t* salt, std::uint32_t salt_length,
                          std::uint8_t* out, std::uint32_t out_length) override;
};

// PBKDF2 with the HMAC over `base_hash` (an unused hash object of the digest,
// left unchanged) and its block size; 0 or -1.
int pbkdf2_hmac(plat::HCRYPTHASH base_hash, std::uint32_t block_size, std::uint32_t iterations,
                const std::uint8_t* password, std::uint32_t password_length, const std::uint8_t* salt,
                std::uint32_t salt_length, std::uint8_t* out, std::uint32_t out_length);

// The HMAC inner and outer pads (block_size bytes each) of `key`; 0 or -1.
int hmac_key_pads(plat::HCRYPTHASH base_hash, const std::uint8_t* key, std::uint32_t key_length,
                  std::uint32_t block_size, std::uint8_t* inner_pad, std::uint8_t* outer_pad);
