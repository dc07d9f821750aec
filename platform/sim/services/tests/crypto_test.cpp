/*
 * Exercises the hashing, random number and data protection calls of the simulated Windows crypto
 * API. The hash tests share a provider context that the fixture opens and releases, and compare
 * digests with known hex values. The protection tests go through protect and unprotect, which copy
 * the API's buffers into vectors and return 0 or the last error. They cover the round trip, the
 * key file below the simulated root, and the refusal of blobs that were changed or opened with
 * other entropy.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "platform/sim/services/crypto_provider.h"
#include "platform/sim/services/data_protection.h"
#include "platform/win32_crypt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The inner += returns `out` itself, so the high digit is appended before the low one.
  for (std::uint8_t x : b) (out += digits[x >> 4]) += digits[x & 15];
  return out;
}

class Crypto : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // context.
    ASSERT_TRUE(plat::CryptAcquireContextA(&prov, nullptr, nullptr, plat::PROV_RSA_AES,
                                           plat::CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override { plat::CryptReleaseContext(prov, 0); }

  plat::HCRYPTHASH sha1() {
    plat::HCRYPTHASH h = 0;
    EXPECT_TRUE(plat::CryptCreateHash(prov, plat::CALG_SHA1, 0, 0, &h));
    return h;
  }
  // ASSERT_ macros return from the function without a value, so they need one that returns void.
  static void add(plat::HCRYPTHASH h, const Bytes& data) {
    ASSERT_TRUE(plat::CryptHashData(h, data.data(), static_cast<plat::DWORD>(data.size()), 0));
  }
  // Reading the digest finishes the hash: further data is refused, though the digest can be read
  // again. Callers add their data first.
  static Bytes value(plat::HCRYPTHASH h) {
    Bytes digest(20);
    plat::DWORD size = 20;
    EXPECT_TRUE(plat::CryptGetHashParam(h, plat::HP_HASHVAL, digest.data(), &size, 0));
    return digest;
  }
  static plat::HCRYPTHASH duplicate(plat::HCRYPTHASH h) {
    plat::HCRYPTHASH d = 0;
    EXPECT_TRUE(plat::CryptDuplicateHash(h, nullptr, 0, &d));
    return d;
  }

  plat::HCRYPTPROV prov = 0;
};

TEST_F(Crypto, Sha1HashesDuplicatesAndFinishes) {
  plat::HCRYPTHASH h = sha1();
  plat::DWORD size_value = 0, size_len = sizeof size_value;
  ASSERT_TRUE(plat::CryptGetHashParam(h, plat::HP_HASHSIZE, reinterpret_cast<plat::BYTE*>(&size_value), &size_len, 0));
  EXPECT_EQ(size_value, 20u);
  add(h, bytes("a"));
  plat::HCRYPTHASH d = duplicate(h);  // carries the state after "a"
  add(h, bytes("bc"));
  add(d, bytes("bc"));
  EXPECT_EQ(hex(value(h)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // h took "a" and "bc" itself, while d took over "a" in the copied state and added "bc"; both
  // must arrive at the digest of "abc". This also reads h a second time.
  EXPECT_EQ(value(d), value(h));

  // The digest of h has been read, so its state is closed to new data.
  EXPECT_FALSE(plat::CryptHashData(h, reinterpret_cast<const plat::BYTE*>("x"), 1, 0));
  EXPECT_EQ(plat::GetLastError(), plat::NTE_BAD_HASH_STATE);
  Bytes small(10);
  plat::DWORD n = 10;
  // Ten bytes cannot hold the digest; the call fails but sets n to the 20 bytes needed, so a
  // caller can ask again with enough room.
  EXPECT_FALSE(plat::CryptGetHashParam(h, plat::HP_HASHVAL, small.data(), &n, 0));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_MORE_DATA);
  EXPECT_EQ(n, 20u);
  for (plat::HCRYPTHASH x : {h, d}) EXPECT_TRUE(plat::CryptDestroyHash(x));
  // The loop has just destroyed h, so its handle must no longer be accepted.
  EXPECT_FALSE(plat::CryptDestroyHash(h));
}

// HMAC-SHA1 the way the password derivation builds it: the padded key hashed
// once, its state duplicated for each message.
TEST_F(Crypto, DuplicatedStatesMakeHmac) {
  const Bytes key = bytes("key");
  // HMAC pads the key with zeros to SHA-1's 64-byte block. Since x ^ 0 is x, filling the blocks
  // with the pad bytes and mixing in just the three key bytes gives the same result.
  Bytes inner_pad(64, 0x36), outer_pad(64, 0x5C);
  for (std::size_t i = 0; i < key.size(); ++i) {
    inner_pad[i] ^= key[i];
    outer_pad[i] ^= key[i];
  }
  plat::HCRYPTHASH inner_base = sha1();
  add(inner_base, inner_pad);
  // Working on a duplicate leaves inner_base at the state after the padded key, ready for another
  // message.
  plat::HCRYPTHASH inner = duplicate(inner_base);
  add(inner, bytes("The quick brown fox jumps over the lazy dog"));
  plat::HCRYPTHASH outer = sha1();
  add(outer, outer_pad);
  // The outer hash takes the 20-byte inner digest, not its hex text; value() also finishes the
  // inner hash here.
  add(outer, value(inner));
  EXPECT_EQ(hex(value(outer)), "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  for (plat::HCRYPTHASH x : {inner_base, inner, outer}) plat::CryptDestroyHash(x);
}

TEST_F(Crypto, ContextsAreVerifyContextsOnly) {
  plat::HCRYPTPROV other = 0;
  struct Case { const char* container; plat::DWORD type, flags, error; };
  // Each row departs in one argument from the call that succeeds in SetUp: a named container, no
  // verify flag, or another provider type.
  const Case cases[] = {
      {"keys", plat::PROV_RSA_AES, plat::CRYPT_VERIFYCONTEXT, plat::NTE_BAD_KEYSET_PARAM},
      {nullptr, plat::PROV_RSA_AES, 0, plat::NTE_BAD_FLAGS},
      {nullptr, 99, plat::CRYPT_VERIFYCONTEXT, plat::NTE_BAD_PROV_TYPE},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(plat::CryptAcquireContextA(&other, c.container, nullptr, c.type, c.flags));
    EXPECT_EQ(plat::GetLastError(), c.error);
  }
  // The injected error makes an otherwise valid request fail. The provider is a shared instance,
  // so the 0 below lifts the error again for later tests.
  sim::CryptoProvider::instance().fail_acquire_context(plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(plat::CryptAcquireContextA(&other, nullptr, nullptr, plat::PROV_RSA_AES, plat::CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_ENOUGH_MEMORY);
  sim::CryptoProvider::instance().fail_acquire_context(0);
  plat::HCRYPTHASH h = 0;
  EXPECT_FALSE(plat::CryptCreateHash(prov, 0x800C, 0, 0, &h));
  EXPECT_EQ(plat::GetLastError(), plat::NTE_BAD_ALGID);
}

TEST_F(Crypto, RandomNumbersFillTheBuffer) {
  Bytes a(32), b(32);
  ASSERT_TRUE(plat::CryptGenRandom(prov, 32, a.data()));
  ASSERT_TRUE(plat::CryptGenRandom(prov, 32, b.data()));
  EXPECT_NE(a, b);
  // The buffers start zeroed, so a call that reported success without writing would be caught
  // here.
  EXPECT_NE(a, Bytes(32));
}

// The blob points into `b` and does not copy it, so `b` must outlive the blob and keep its size.
plat::DATA_BLOB blob_of(Bytes& b) { return {static_cast<plat::DWORD>(b.size()), b.data()}; }

// 0 and the out bytes, or the last error.
plat::DWORD protect(Bytes secret, Bytes* entropy, Bytes& sealed) {
  plat::DATA_BLOB in = blob_of(secret), out{}, salt{};
  if (entropy) salt = blob_of(*entropy);
  if (!plat::CryptProtectData(&in, u"key", entropy ? &salt : nullptr, nullptr, nullptr,
                              plat::CRYPTPROTECT_UI_FORBIDDEN, &out))
    return plat::GetLastError();
  // The API allocates the output and the caller frees it with LocalFree, so the bytes are copied
  // out first.
  sealed.assign(out.pbData, out.pbData + out.cbData);
  plat::LocalFree(out.pbData);
  return 0;
}

plat::DWORD unprotect(Bytes sealed, Bytes* entropy, Bytes& secret) {
  plat::DATA_BLOB in = blob_of(sealed), out{}, salt{};
  if (entropy) salt = blob_of(*entropy);
  // Starts as a non-null marker, so the null expected below shows that the call wrote the pointer.
  // The description given to protect does not come back.
  plat::LPWSTR description = reinterpret_cast<plat::LPWSTR>(1);
  if (!plat::CryptUnprotectData(&in, &description, entropy ? &salt : nullptr, nullptr, nullptr, 0, &out))
    return plat::GetLastError();
  EXPECT_EQ(description, nullptr);
  secret.assign(out.pbData, out.pbData + out.cbData);
  plat::LocalFree(out.pbData);
  return 0;
}

// An empty needle is found at the start of a non-empty haystack, which is why the caller skips
// this check for an empty secret.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(Crypto, ProtectedSecretsComeBackOnlyOnThisMachine) {
  Bytes entropy = bytes("nqn.2014-08.org.example:drive7");
  // A secret of 32 characters and an empty one, each sealed without and with entropy.
  for (const std::string& text : {std::string("0123456789abcdef0123456789abcdef"), std::string()}) {
    for (Bytes* e : {static_cast<Bytes*>(nullptr), &entropy}) {
      Bytes sealed, again, back;
      ASSERT_EQ(protect(bytes(text), e, sealed), 0u);
      ASSERT_EQ(protect(bytes(text), e, again), 0u);
      EXPECT_NE(sealed, again);  // a fresh nonce each time
      if (!text.empty()) {
        EXPECT_FALSE(contains(sealed, bytes(text)));
      }
      ASSERT_EQ(unprotect(sealed, e, back), 0u);
      EXPECT_EQ(back, bytes(text));
    }
  }

  // The key-encryption key: owner-only, and nowhere in a blob.
  const std::filesystem::path kek = sim::key_encryption_key_file();
  // The key file is examined after the first protect calls, because it has to exist by then.
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(kek.c_str(), &file), 0);
  ASSERT_EQ(::stat(kek.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  std::ifstream in(kek, std::ios::binary);
  const Bytes key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(key.size(), 32u);
  Bytes sealed, back;
  ASSERT_EQ(protect(bytes("secret"), nullptr, sealed), 0u);
  // The blob must not carry the key that opens it.
  EXPECT_FALSE(contains(sealed, key));

  // Another machine has another key.
  ::setenv("DRAVO_SIM_ROOT", (root_ / "other").c_str(), 1);
  // The root is read afresh on each call, so the same blob now meets a machine without the key
  // that sealed it.
  EXPECT_EQ(unprotect(sealed, nullptr, back), plat::ERROR_INVALID_DATA);
}

TEST_F(Crypto, AnAlteredBlobOrOtherEntropyIsRefused) {
  Bytes entropy = bytes("salt");
  Bytes sealed;
  ASSERT_EQ(protect(bytes("a key of sixteen"), &entropy, sealed), 0u);
  // The ciphertext is as long as the secret, 16 bytes. With the offsets below, the header covers
  // bytes 0 to 19, the ciphertext 20 to 35 and the tag 36 to 51.
  ASSERT_EQ(sealed.size(), sizeof(sim::ProtectedBlobHeader) + 16 + sim::kProtectedBlobTagSize);

  struct Case { const char* what; std::size_t at; };
  // The offsets touch header, ciphertext and tag, the latter two at their first and last bytes, so
  // a check that left out an edge would show. A change in the blob's layout needs new offsets
  // here.
  const Case flips[] = {{"magic", 0}, {"version", 4}, {"nonce", 8}, {"ciphertext", 20},
                        {"last ciphertext byte", 35}, {"tag", 36}, {"last tag byte", 51}};
  Bytes back;
  for (const Case& c : flips) {
    // A new copy for each case keeps the difference to one flipped bit.
    Bytes bad = sealed;
    bad[c.at] ^= 0x01;
    EXPECT_EQ(unprotect(bad, &entropy, back), plat::ERROR_INVALID_DATA) << c.what;
  }
  // One blob lacks the last tag byte; the other, at 10 bytes, ends inside the header.
  Bytes cut(sealed.begin(), sealed.end() - 1), tiny(sealed.begin(), sealed.begin() + 10);
  EXPECT_EQ(unprotect(cut, &entropy, back), plat::ERROR_INVALID_DATA);
  EXPECT_EQ(unprotect(tiny, &entropy, back), plat::ERROR_INVALID_DATA);
  Bytes other = bytes("pepper");
  EXPECT_EQ(unprotect(sealed, &other, back), plat::ERROR_INVALID_DATA);
  EXPECT_EQ(unprotect(sealed, nullptr, back), plat::ERROR_INVALID_DATA);
  // Opening the untouched blob at the end shows that the refusals came from the changes and not
  // from a blob that was bad to begin with.
  ASSERT_EQ(unprotect(sealed, &entropy, back), 0u);
  EXPECT_EQ(back, bytes("a key of sixteen"));
}

}  // namespace
