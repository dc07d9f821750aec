/*
 * Seals secrets into blobs and opens them again with AES-256-GCM, under one key kept in a file.
 * Both directions load the key, then use start_cipher to feed the header and entropy before the
 * text, so sealing and opening authenticate the same bytes in the same order. Protecting may
 * create the key file; unprotecting must find it there. The CryptProtectData and
 * CryptUnprotectData wrappers check the arguments and return results in malloc buffers, which the
 * caller gives back to LocalFree.
 */
#include "platform/sim/services/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sim/services/last_error.h"
#include "platform/sim/services/state_files.h"
#include "platform/win32_crypt.h"

namespace sim {
namespace {

// AES-256 takes a 256-bit key: 32 * 8.
constexpr std::size_t kKeySize = 32;

// Wiped when it goes out of scope.
struct KeyEncryptionKey {
  std::array<std::uint8_t, kKeySize> bytes{};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
  ~KeyEncryptionKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// 0 when the key file held exactly one key, -ENOENT when there is none, else -errno.
int read_key(KeyEncryptionKey& key) {
  const int fd = ::open(key_encryption_key_file().c_str(), O_RDONLY | O_CLOEXEC);
  // The errno is kept so that load_key can tell a missing file from one that can't be opened.
  if (fd < 0) return -errno;
  std::uint8_t extra;
  const ssize_t n = ::read(fd, key.bytes.data(), key.bytes.size());
  // Reading one byte further detects a file that is too long. A 33-byte file gives n = 32 and more
  // = 1, and a 31-byte file gives n = 31; both end as -EINVAL.
  const ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  return n == static_cast<ssize_t>(kKeySize) && more == 0 ? 0 : -EINVAL;
}

// Writes a new key beside the key file and links it in place; when another
// process was first, its key is taken.
int create_key(KeyEncryptionKey& key) {
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return -EIO;
  const std::filesystem::path file = key_encryption_key_file();
  // The temporary file sits in the key file's own folder, because a hard link can't cross file
  // systems.
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return -errno;
  // The key is written in full and synced before it gets its final name, so another process can't
  // read a partly written key there.
  const bool written = ::write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(kKeySize) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // link() fails with EEXIST where rename() would replace the file. If two processes create keys
  // at once, one link succeeds and the other process adopts that key, so both seal under the same
  // one. The errno is taken before unlink can change it.
  const int rc = !written ? -EIO : ::link(temp.c_str(), file.c_str()) == 0 ? 0 : -errno;
  ::unlink(temp.c_str());
  if (rc == -EEXIST) return read_key(key);
  return rc;
}

int load_key(KeyEncryptionKey& key, bool create) {
  const int rc = read_key(key);
  // Only a missing file leads to a new key. A file of the wrong length or one that can't be read
  // is reported and left alone, since replacing the key would make every existing blob impossible
  // to open.
  return rc == -ENOENT && create ? create_key(key) : rc;
}

// Feeds the authenticated data: the blob header, then the entropy.
bool add_authenticated_data(EVP_CIPHER_CTX* ctx, const ProtectedBlobHeader& header,
                            std::span<const std::uint8_t> entropy) {
  int n = 0;
  // In GCM mode a null output marks the input as authenticated data, which is checked but not
  // encrypted. The header has a fixed size, so where the entropy starts is never ambiguous.
  return EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>(&header),
                          sizeof header) == 1 &&
         (entropy.empty() || EVP_CipherUpdate(ctx, nullptr, &n, entropy.data(),
                                              static_cast<int>(entropy.size())) == 1);
}

Cipher start_cipher(const KeyEncryptionKey& key, const ProtectedBlobHeader& header,
                    std::span<const std::uint8_t> entropy, bool encrypt) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  // The nonce's 12 bytes match the default GCM length, so no length call is needed. The
  // authenticated data has to go in before any text.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), header.nonce,
                        encrypt ? 1 : 0) != 1 ||
      !add_authenticated_data(ctx.get(), header, entropy))
    return nullptr;
  return ctx;
}

}  // namespace

std::filesystem::path key_encryption_key_file() {
  return state_dir("dpapi", 0700) / "machine.key";
}

plat::DWORD protect_secret(std::span<const std::uint8_t> secret,
                           std::span<const std::uint8_t> entropy, std::vector<std::uint8_t>& blob) {
  KeyEncryptionKey key;
  if (load_key(key, true) < 0) return plat::ERROR_ACCESS_DENIED;
  ProtectedBlobHeader header{};
  std::memcpy(header.magic, kProtectedBlobMagic, sizeof header.magic);
  header.version = kProtectedBlobVersion;
  // GCM needs a nonce that doesn't repeat under one key; a repeat would expose relations between
  // secrets and allow forged tags.
  if (RAND_bytes(header.nonce, sizeof header.nonce) != 1) return plat::ERROR_GEN_FAILURE;
  const Cipher ctx = start_cipher(key, header, entropy, true);
  if (!ctx) return plat::ERROR_GEN_FAILURE;

  // A 5-byte secret gives 20 + 5 + 16 = 41 bytes, and an empty one gives 36.
  blob.assign(sizeof header + secret.size() + kProtectedBlobTagSize, 0);
  std::memcpy(blob.data(), &header, sizeof header);
  std::uint8_t* out = blob.data() + sizeof header;
  int n = 0;
  // GCM output is as long as its input, so the tag's place is known in advance. The final call
  // writes no text but completes the tag, which can be fetched only afterwards.
  if ((!secret.empty() &&
       EVP_CipherUpdate(ctx.get(), out, &n, secret.data(), static_cast<int>(secret.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.get(), out + secret.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kProtectedBlobTagSize,
                          out + secret.size()) != 1)
    return plat::ERROR_GEN_FAILURE;
  return plat::NO_ERROR;
}

plat::DWORD unprotect_secret(std::span<const std::uint8_t> blob,
                             std::span<const std::uint8_t> entropy,
                             std::vector<std::uint8_t>& secret) {
  ProtectedBlobHeader header;
  // Refusing fewer than 36 bytes keeps the length subtraction below from wrapping around; exactly
  // 36 means an empty secret.
  if (blob.size() < sizeof header + kProtectedBlobTagSize) return plat::ERROR_INVALID_DATA;
  std::memcpy(&header, blob.data(), sizeof header);
  if (std::memcmp(header.magic, kProtectedBlobMagic, sizeof header.magic) != 0 ||
      header.version != kProtectedBlobVersion)
    return plat::ERROR_INVALID_DATA;
  KeyEncryptionKey key;
  // No key is created here, as a new one could not open an existing blob.
  if (load_key(key, false) < 0) return plat::ERROR_INVALID_DATA;
  const Cipher ctx = start_cipher(key, header, entropy, false);
  if (!ctx) return plat::ERROR_GEN_FAILURE;

  const std::size_t length = blob.size() - sizeof header - kProtectedBlobTagSize;
  const std::uint8_t* in = blob.data() + sizeof header;
  std::vector<std::uint8_t> clear(length);
  std::array<std::uint8_t, kProtectedBlobTagSize> tag;
  std::memcpy(tag.data(), in + length, tag.size());
  int n = 0;
  // Decryption yields text before it is verified. The expected tag must be set before the final
  // call, which does the comparison and fails on a mismatch.
  const bool ok =
      (length == 0 || EVP_CipherUpdate(ctx.get(), clear.data(), &n, in, static_cast<int>(length)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), clear.data() + length, &n) == 1;
  if (!ok) {
    // The rejected text is wiped, and `secret` still holds what the caller passed in.
    OPENSSL_cleanse(clear.data(), clear.size());
    return plat::ERROR_INVALID_DATA;
  }
  secret = std::move(clear);
  return plat::NO_ERROR;
}

}  // namespace sim

namespace plat {
namespace {

std::span<const std::uint8_t> bytes_of(const DATA_BLOB* blob) {
  // A missing blob and an empty one both become an empty span, so null entropy and zero-length
  // entropy are equivalent.
  if (!blob || !blob->cbData) return {};
  return {blob->pbData, blob->cbData};
}

// Hands `bytes` to the caller in a buffer for LocalFree, wiping the vector.
bool hand_out(std::vector<std::uint8_t>& bytes, DATA_BLOB* out) {
  // At least one byte is requested, because malloc(0) may return null and be taken for a lack of
  // memory.
  auto* buffer = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!buffer) return false;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  out->cbData = static_cast<DWORD>(bytes.size());
  out->pbData = buffer;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

// Null passes because entropy is optional; the callers check `data_in` for null themselves. A
// nonzero size with a null pointer is refused.
bool valid_blob(const DATA_BLOB* blob) { return !blob || blob->cbData == 0 || blob->pbData; }

}  // namespace

BOOL CryptProtectData(DATA_BLOB* data_in, LPCWSTR /*description*/, DATA_BLOB* entropy,
                      LPVOID /*reserved*/, CRYPTPROTECT_PROMPTSTRUCT* /*prompt*/, DWORD /*flags*/,
                      DATA_BLOB* data_out) {
  if (!data_in || !data_out || !valid_blob(data_in) || !valid_blob(entropy))
    return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  std::vector<std::uint8_t> blob;
  if (const DWORD error = sim::protect_secret(bytes_of(data_in), bytes_of(entropy), blob))
    return sim::fail_with<BOOL>(error, FALSE);
  return hand_out(blob, data_out) ? TRUE : sim::fail_with<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
}

BOOL CryptUnprotectData(DATA_BLOB* data_in, LPWSTR* description, DATA_BLOB* entropy,
                        LPVOID /*reserved*/, CRYPTPROTECT_PROMPTSTRUCT* /*prompt*/,
                        DWORD /*flags*/, DATA_BLOB* data_out) {
  if (!data_in || !data_out || !valid_blob(data_in) || !valid_blob(entropy))
    return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  // CryptProtectData doesn't store its description, so there is none to return.
  if (description) *description = nullptr;
  std::vector<std::uint8_t> secret;
  if (const DWORD error = sim::unprotect_secret(bytes_of(data_in), bytes_of(entropy), secret))
    return sim::fail_with<BOOL>(error, FALSE);
  return hand_out(secret, data_out) ? TRUE : sim::fail_with<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
}

LPVOID LocalFree(LPVOID memory) {
  // Matches the malloc in hand_out; null is accepted and does nothing.
  std::free(memory);
  return nullptr;
}

}  // namespace plat
