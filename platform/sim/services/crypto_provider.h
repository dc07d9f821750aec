// The CryptoAPI stand-in: verify contexts, SHA-1 hash objects (OpenSSL) and the
// machine's random numbers. Thread-safe; one hash object is used by one thread
// at a time, as on the platform.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/handle_table.h"
#include "platform/win32_crypt.h"

namespace sim {

class CryptoProvider {
 public:
  static CryptoProvider& instance();

  // Makes CryptAcquireContextA fail with `error` until cleared with 0.
  void fail_acquire_context(plat::DWORD error);

  // The platform calls; Win32 or NTE error numbers.
  plat::DWORD acquire(const char* container, plat::DWORD prov_type, plat::DWORD flags,
                      plat::HCRYPTPROV* prov);
  plat::DWORD release(plat::HCRYPTPROV prov);
  plat::DWORD create_hash(plat::HCRYPTPROV prov, plat::ALG_ID algorithm, plat::HCRYPTKEY key,
                          plat::HCRYPTHASH* hash);
  plat::DWORD duplicate_hash(plat::HCRYPTHASH hash, plat::HCRYPTHASH* duplicate);
  plat::DWORD hash_data(plat::HCRYPTHASH hash, const std::uint8_t* data, plat::DWORD length);
  plat::DWORD hash_param(plat::HCRYPTHASH hash, plat::DWORD param, std::uint8_t* data,
                         plat::DWORD* length);
  plat::DWORD destroy_hash(plat::HCRYPTHASH hash);
  plat::DWORD random(plat::HCRYPTPROV prov, plat::DWORD length, std::uint8_t* buffer);

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  struct Hash {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
    bool finished = false;  // HP_HASHVAL was read: no more data
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  };

  CryptoProvider() = default;
  struct Context {};  // a verify context holds nothing

  AnnotatedMutex mutex_;
  HandleTable<Context> contexts_ DRAVO_GUARDED_BY(mutex_){0xC0010};
  HandleTable<Hash> hashes_ DRAVO_GUARDED_BY(mutex_){0x40000010};
  plat::DWORD acquire_failure_ DRAVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace sim
