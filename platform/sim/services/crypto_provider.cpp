/*
 * Implements a small part of CryptoAPI over OpenSSL, with handles that stand for entries in two
 * tables, one for contexts and one for hashes. The Crypt functions at the end refuse unsupported
 * flags, then pass the work to one shared provider and turn its error number into a BOOL. A hash
 * is created or duplicated, fed with data and finished by the first successful read of its value,
 * after which it takes no more data. One mutex guards both tables and the injected failure.
 */
#include "platform/sim/services/crypto_provider.h"

#include <openssl/rand.h>

#include <cstring>

#include "platform/sim/services/last_error.h"

namespace sim {
namespace {

constexpr plat::DWORD kSha1Size = 20;

}  // namespace

CryptoProvider& CryptoProvider::instance() {
  static CryptoProvider provider;
  return provider;
}

void CryptoProvider::fail_acquire_context(plat::DWORD error) {
  AnnotatedLock lock(mutex_);
  acquire_failure_ = error;
}

plat::DWORD CryptoProvider::acquire(const char* container, plat::DWORD prov_type, plat::DWORD flags,
                                    plat::HCRYPTPROV* prov) {
  if (!prov) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  // The injected error comes before the checks of type, flags and container, so it hides whatever
  // those would have reported.
  if (acquire_failure_) return acquire_failure_;
  if (prov_type != plat::PROV_RSA_AES && prov_type != plat::PROV_RSA_FULL)
    return plat::NTE_BAD_PROV_TYPE;
  // Without key containers only the verify context exists.
  if (flags != plat::CRYPT_VERIFYCONTEXT) return plat::NTE_BAD_FLAGS;
  if (container) return plat::NTE_BAD_KEYSET_PARAM;
  *prov = contexts_.add<plat::HCRYPTPROV>(Context{});
  return plat::NO_ERROR;
}

plat::DWORD CryptoProvider::release(plat::HCRYPTPROV prov) {
  AnnotatedLock lock(mutex_);
  // Hashes are not tied to the context they were made with: releasing it leaves them usable until
  // destroyed.
  return contexts_.remove(prov) ? plat::NO_ERROR : plat::NTE_BAD_UID;
}

plat::DWORD CryptoProvider::create_hash(plat::HCRYPTPROV prov, plat::ALG_ID algorithm,
                                        plat::HCRYPTKEY key, plat::HCRYPTHASH* hash) {
  if (!hash) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  // The context is needed just for this check, and the new hash keeps no link to it.
  if (!contexts_.find(prov)) return plat::NTE_BAD_UID;
  if (algorithm != plat::CALG_SHA1) return plat::NTE_BAD_ALGID;
  if (key) return plat::NTE_BAD_KEY_STATE;
  Hash h;
  h.context.reset(EVP_MD_CTX_new());
  // The hash enters the table after its digest is ready, so a failure here hands out no handle and
  // the local object frees its context.
  if (!h.context || EVP_DigestInit_ex(h.context.get(), EVP_sha1(), nullptr) != 1)
    return plat::NTE_NO_MEMORY;
  *hash = hashes_.add<plat::HCRYPTHASH>(std::move(h));
  return plat::NO_ERROR;
}

plat::DWORD CryptoProvider::duplicate_hash(plat::HCRYPTHASH hash, plat::HCRYPTHASH* duplicate) {
  if (!duplicate) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  const Hash* original = hashes_.find(hash);
  if (!original) return plat::NTE_BAD_HASH;
  Hash copy;
  copy.context.reset(EVP_MD_CTX_new());
  // The running digest state is copied, so both hashes can go on separately. A common prefix can
  // be hashed once and then duplicated for each different ending.
  if (!copy.context || EVP_MD_CTX_copy_ex(copy.context.get(), original->context.get()) != 1)
    return plat::NTE_NO_MEMORY;
  // A finished original yields a finished copy with the same stored value, which can be read but
  // not extended.
  copy.finished = original->finished;
  copy.digest = original->digest;
  *duplicate = hashes_.add<plat::HCRYPTHASH>(std::move(copy));
  return plat::NO_ERROR;
}

plat::DWORD CryptoProvider::hash_data(plat::HCRYPTHASH hash, const std::uint8_t* data,
                                      plat::DWORD length) {
  // A null pointer is accepted with length 0, which adds nothing to the hash.
  if (length && !data) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  Hash* h = hashes_.find(hash);
  if (!h) return plat::NTE_BAD_HASH;
  if (h->finished) return plat::NTE_BAD_HASH_STATE;
  return EVP_DigestUpdate(h->context.get(), data, length) == 1 ? plat::NO_ERROR : plat::NTE_FAIL;
}

// Supports the two-step read: a call with null data reports the size, and a second call fetches
// the value. Asking for the size of HP_HASHVAL does not finish the hash.
plat::DWORD CryptoProvider::hash_param(plat::HCRYPTHASH hash, plat::DWORD param, std::uint8_t* data,
                                       plat::DWORD* length) {
  if (!length) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  Hash* h = hashes_.find(hash);
  if (!h) return plat::NTE_BAD_HASH;
  std::uint8_t word[4];
  const std::uint8_t* value = nullptr;
  plat::DWORD size = 0;
  if (param == plat::HP_ALGID || param == plat::HP_HASHSIZE) {
    const plat::DWORD v = param == plat::HP_ALGID ? plat::CALG_SHA1 : kSha1Size;
    std::memcpy(word, &v, sizeof v);
    value = word;
    size = sizeof v;
  } else if (param == plat::HP_HASHVAL) {
    // This points at the stored digest, which may not be filled yet; the finishing step below
    // writes it before the copy is made.
    value = h->digest.data();
    size = kSha1Size;
  } else {
    return plat::NTE_BAD_TYPE;
  }
  // The caller's room is saved before `*length` is overwritten with the needed size. With room for
  // 10 bytes, HP_HASHVAL sets 20 and returns ERROR_MORE_DATA, leaving the hash open for more data.
  const plat::DWORD room = *length;
  *length = size;
  if (!data) return plat::NO_ERROR;
  if (room < size) return plat::ERROR_MORE_DATA;
  // An OpenSSL digest can be finalised once, so later reads are served from the stored bytes.
  if (param == plat::HP_HASHVAL && !h->finished) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(h->context.get(), h->digest.data(), &n) != 1) return plat::NTE_FAIL;
    h->finished = true;
  }
  std::memcpy(data, value, size);
  return plat::NO_ERROR;
}

plat::DWORD CryptoProvider::destroy_hash(plat::HCRYPTHASH hash) {
  AnnotatedLock lock(mutex_);
  return hashes_.remove(hash) ? plat::NO_ERROR : plat::NTE_BAD_HASH;
}

plat::DWORD CryptoProvider::random(plat::HCRYPTPROV prov, plat::DWORD length, std::uint8_t* buffer) {
  if (length && !buffer) return plat::ERROR_INVALID_PARAMETER;
  {
    // The lock covers just the handle check, so generating a long run of bytes does not hold up
    // other calls.
    AnnotatedLock lock(mutex_);
    if (!contexts_.find(prov)) return plat::NTE_BAD_UID;
  }
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? plat::NO_ERROR : plat::NTE_FAIL;
}

}  // namespace sim

namespace plat {

// The provider name is ignored; the choice rests on the type, flags and container.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR /*provider*/, DWORD prov_type,
                          DWORD flags) {
  return sim::result_of(sim::CryptoProvider::instance().acquire(container, prov_type, flags, prov));
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (flags) return sim::fail_with<BOOL>(NTE_BAD_FLAGS, FALSE);
  return sim::result_of(sim::CryptoProvider::instance().release(prov));
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (flags) return sim::fail_with<BOOL>(NTE_BAD_FLAGS, FALSE);
  return sim::result_of(sim::CryptoProvider::instance().create_hash(prov, algorithm, key, hash));
}

BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* duplicate) {
  // The reserved pointer must be null and the flags 0, and both report ERROR_INVALID_PARAMETER
  // here, where the other calls report NTE_BAD_FLAGS for flags.
  if (reserved || flags) return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  return sim::result_of(sim::CryptoProvider::instance().duplicate_hash(hash, duplicate));
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  if (flags) return sim::fail_with<BOOL>(NTE_BAD_FLAGS, FALSE);
  return sim::result_of(sim::CryptoProvider::instance().hash_data(hash, data, length));
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  if (flags) return sim::fail_with<BOOL>(NTE_BAD_FLAGS, FALSE);
  return sim::result_of(sim::CryptoProvider::instance().hash_param(hash, param, data, length));
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  return sim::result_of(sim::CryptoProvider::instance().destroy_hash(hash));
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  return sim::result_of(sim::CryptoProvider::instance().random(prov, length, buffer));
}

}  // namespace plat
