/*
 * Derives bytes from a password with PBKDF2 over HMAC, built from CryptoAPI hash objects.
 * DeriveHostChallenge() creates an empty SHA-1 hash, and pbkdf2_hmac() feeds data only to
 * duplicates of it. The padded key and the salt are hashed once into saved states, which the
 * iterations duplicate and finish. When a later block fails, the result is -1 but the output
 * already holds the earlier blocks.
 */
#include "server/drive/opal/opal_pwd_hash.h"

#include <algorithm>
#include <cstring>

#include "server/drive/opal/secure_wipe.h"

namespace {

// Largest block and digest the buffers hold.
constexpr std::uint32_t kMaxBlock = 640;
// HMAC pads the key to the hash's input block, not to its 20-byte digest.
constexpr std::uint32_t kSha1BlockSize = 64;
constexpr std::uint32_t kMinChallenge = 32;

// A hash object destroyed with its scope.
class ScopedHash {
 public:
  ScopedHash() = default;
  ~ScopedHash() {
    if (hash_) plat::CryptDestroyHash(hash_);
  }
  ScopedHash(const ScopedHash&) = delete;
  ScopedHash& operator=(const ScopedHash&) = delete;

  // A copy of `from` in its current state; false when CryptoAPI refuses.
  bool duplicate(plat::HCRYPTHASH from) { return plat::CryptDuplicateHash(from, nullptr, 0, &hash_); }
  plat::HCRYPTHASH get() const { return hash_; }

 private:
  // Stays 0 until duplicate() succeeds. Call duplicate() once per object, since a second success
  // would overwrite the first handle without destroying it.
  plat::HCRYPTHASH hash_ = 0;
};

// Working buffers, wiped however the derivation ends.
struct HmacBuffers {
  std::uint8_t inner_pad[kMaxBlock];
  std::uint8_t outer_pad[kMaxBlock];
  std::uint8_t digest[kMaxBlock];
  std::uint8_t u[kMaxBlock];
  std::uint8_t block[kMaxBlock];
  ~HmacBuffers() { secure_wipe(this, sizeof *this); }
};

bool hash_size_of(plat::HCRYPTHASH hash, plat::DWORD* size) {
  plat::DWORD length = sizeof *size;
  // Asking for the size does not finish the hash, so it can be done on the caller's own object.
  // The range check guarantees that a digest fits the fixed buffers.
  return plat::CryptGetHashParam(hash, plat::HP_HASHSIZE, reinterpret_cast<plat::BYTE*>(size), &length, 0) &&
         *size > 0 && *size <= kMaxBlock;
}

// The digest of `keyed` (left unchanged) continued with `data`.
bool finish_with(plat::HCRYPTHASH keyed, const std::uint8_t* data, plat::DWORD length, std::uint8_t* digest,
                 plat::DWORD size) {
  // Reading HP_HASHVAL closes a hash to further data, so the read is done on a duplicate and the
  // keyed state can serve again.
  ScopedHash h;
  plat::DWORD got = size;
  return h.duplicate(keyed) && plat::CryptHashData(h.get(), data, length, 0) &&
         plat::CryptGetHashParam(h.get(), plat::HP_HASHVAL, digest, &got, 0) && got == size;
}

// Unlike finish_with(), this leaves the new hash open, so it can be duplicated and continued
// later.
bool hash_into(ScopedHash& h, plat::HCRYPTHASH from, const std::uint8_t* data, plat::DWORD length) {
  return h.duplicate(from) && plat::CryptHashData(h.get(), data, length, 0);
}

}  // namespace

int hmac_key_pads(plat::HCRYPTHASH base_hash, const std::uint8_t* key, std::uint32_t key_length,
                  std::uint32_t block_size, std::uint8_t* inner_pad, std::uint8_t* outer_pad) {
  if (!base_hash || block_size == 0 || block_size > kMaxBlock || !inner_pad || !outer_pad) return -1;
  std::uint8_t key_block[kMaxBlock] = {};
  int rc = 0;
  // A key longer than the block is replaced by its digest: with SHA-1, 80 bytes become 20 followed
  // by 44 zeros. A key of exactly 64 bytes is used as it is, and an empty one leaves the block all
  // zero.
  if (key_length > block_size) {
    plat::DWORD size = 0;
    if (!hash_size_of(base_hash, &size) || size > block_size ||
        !finish_with(base_hash, key, key_length, key_block, size))
      rc = -1;
  } else if (key_length) {
    std::memcpy(key_block, key, key_length);
  }
  if (rc == 0)
    for (std::uint32_t i = 0; i < block_size; ++i) {
      inner_pad[i] = key_block[i] ^ 0x36;
      outer_pad[i] = key_block[i] ^ 0x5C;
    }
  // Failures above set rc and do not return, so the copy of the key is wiped on both outcomes.
  secure_wipe(key_block, sizeof key_block);
  return rc;
}

int pbkdf2_hmac(plat::HCRYPTHASH base_hash, std::uint32_t block_size, std::uint32_t iterations,
                const std::uint8_t* password, std::uint32_t password_length, const std::uint8_t* salt,
                std::uint32_t salt_length, std::uint8_t* out, std::uint32_t out_length) {
  if (!base_hash || block_size == 0 || iterations == 0) return -1;
  // Asking for no bytes succeeds before out is examined, so out may be null in that case.
  if (out_length == 0) return 0;
  plat::DWORD size = 0;
  if (!out || block_size > kMaxBlock || !hash_size_of(base_hash, &size)) return -1;

  HmacBuffers b;
  if (hmac_key_pads(base_hash, password, password_length, block_size, b.inner_pad, b.outer_pad)) return -1;
  // Keyed states, and the inner state after the salt, computed once.
  ScopedHash inner, outer, inner_salted;
  // The salted state starts each output block; the unsalted inner state serves the iterations
  // after the first.
  if (!hash_into(inner, base_hash, b.inner_pad, block_size) ||
      !hash_into(outer, base_hash, b.outer_pad, block_size) ||
      !hash_into(inner_salted, inner.get(), salt, salt_length))
    return -1;

  std::uint32_t produced = 0;
  // Block numbers start at 1 and are hashed after the salt as four big-endian bytes, which makes
  // each block differ.
  for (std::uint32_t i = 1; produced < out_length; ++i) {
    const std::uint8_t index[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                   static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    if (!finish_with(inner_salted.get(), index, sizeof index, b.digest, size) ||
        !finish_with(outer.get(), b.digest, size, b.u, size))
      return -1;
    std::memcpy(b.block, b.u, size);
    // The first round is already in b.block, so counting starts at 2 and an iteration count of 1
    // skips the loop. Each round hashes the previous b.u, which is overwritten only after the
    // inner digest has been taken.
    for (std::uint32_t j = 2; j <= iterations; ++j) {
      if (!finish_with(inner.get(), b.u, size, b.digest, size) ||
          !finish_with(outer.get(), b.digest, size, b.u, size))
        return -1;
      for (plat::DWORD k = 0; k < size; ++k) b.block[k] ^= b.u[k];
    }
    // The last block is cut to fit: 32 bytes from SHA-1 take 20 from block 1 and 12 from block 2.
    const std::uint32_t take = std::min<std::uint32_t>(size, out_length - produced);
    std::memcpy(out + produced, b.block, take);
    produced += take;
  }
  return 0;
}

int COpalPwdHash_Win32::DeriveHostChallenge(const std::uint8_t* password, std::uint32_t password_length,
                                            std::uint32_t iterations, const std::uint8_t* salt,
                                            std::uint32_t salt_length, std::uint8_t* out,
                                            std::uint32_t out_length) {
  plat::HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT gives a temporary context with no stored key container, which is enough
  // for hashing.
  if (!plat::CryptAcquireContextA(&prov, nullptr, nullptr, plat::PROV_RSA_AES, plat::CRYPT_VERIFYCONTEXT))
    return -1;
  int rc = -1;
  plat::HCRYPTHASH hash = 0;
  if (plat::CryptCreateHash(prov, plat::CALG_SHA1, 0, 0, &hash)) {
    rc = pbkdf2_hmac(hash, kSha1BlockSize, iterations, password, password_length, salt, salt_length, out,
                     out_length);
    // The hash belongs to the provider context, so it is destroyed before the context is released.
    plat::CryptDestroyHash(hash);
  }
  plat::CryptReleaseContext(prov, 0);
  return rc;
}

int COpalPwdHash_Win32::DeriveHostChallenge(const std::vector<std::uint8_t>& password, std::uint32_t iterations,
                                            const std::vector<std::uint8_t>& salt,
                                            std::vector<std::uint8_t>& out) {
  // A shorter vector grows to 32 bytes and a longer one keeps its size, and the full size is
  // derived: 16 becomes 32, while 64 stays 64. The growth remains even if the derivation fails.
  if (out.size() < kMinChallenge) out.resize(kMinChallenge);
  return DeriveHostChallenge(password.data(), static_cast<std::uint32_t>(password.size()), iterations,
                             salt.data(), static_cast<std::uint32_t>(salt.size()), out.data(),
                             static_cast<std::uint32_t>(out.size()));
}
