// Windows cryptography: hashes and random numbers of a CryptoAPI context, and
// the protection of secrets under a key the machine keeps outside any record.
//
//   plat::HCRYPTPROV prov; plat::HCRYPTHASH hash;
//   plat::CryptAcquireContextA(&prov, nullptr, nullptr, plat::PROV_RSA_AES, plat::CRYPT_VERIFYCONTEXT);
//   plat::CryptCreateHash(prov, plat::CALG_SHA1, 0, 0, &hash);
//
//   plat::DATA_BLOB clear{n, bytes}, sealed{};
//   plat::CryptProtectData(&clear, nullptr, nullptr, nullptr, nullptr, 0, &sealed);
//   ... plat::LocalFree(sealed.pbData);
//
// The calls return FALSE on failure with the reason in GetLastError.
#pragma once

#include "platform/win32_types.h"

namespace plat {

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = UINT;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr ALG_ID CALG_SHA1 = 0x00008004;
inline constexpr DWORD HP_ALGID = 0x0001;
inline constexpr DWORD HP_HASHVAL = 0x0002;  // reading it finishes the hash
inline constexpr DWORD HP_HASHSIZE = 0x0004;

// CryptoAPI errors (as the last error).
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;

// Only the verify context (no key container) of the default provider.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD prov_type,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// Only CALG_SHA1, without a key.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash);
// A new hash object in the state of `hash`.
BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* duplicate);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// With `data` null only the size is returned; a buffer that is too small gives
// ERROR_MORE_DATA and the size needed.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
struct CRYPTPROTECT_PROMPTSTRUCT;

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Seals `data_in` under the machine's key-encryption key; `entropy`, when given,
// must be given again to unseal. `data_out` receives a buffer to free with
// LocalFree. The description is not kept.
BOOL CryptProtectData(DATA_BLOB* data_in, LPCWSTR description, DATA_BLOB* entropy,
                      LPVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags,
                      DATA_BLOB* data_out);
// Unseals a blob of CryptProtectData; a blob that was altered, or other entropy,
// gives FALSE with ERROR_INVALID_DATA. `description`, when given, is set to null.
BOOL CryptUnprotectData(DATA_BLOB* data_in, LPWSTR* description, DATA_BLOB* entropy,
                        LPVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags,
                        DATA_BLOB* data_out);

// Frees a buffer returned by the calls above; returns null.
LPVOID LocalFree(LPVOID memory);

}  // namespace plat
