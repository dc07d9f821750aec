// IF-SEND and IF-RECV records, the invoker's handle rule, and the host
// challenge's PBKDF2-HMAC-SHA1 over the CryptoAPI stand-in.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/sim/services/crypto_provider.h"
#include "server/drive/opal/opal_invoker.h"
#include "server/drive/opal/opal_pwd_hash.h"
#include "server/drive/opal/opal_security_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares security command records with literal bytes, checks that transfers fail without a
// usable handle, and tests the key derivation against known results. Hex text from the vector
// table passes through this helper, and derive() runs one derivation with a fresh hash object.
// Expected values come from published vectors for some cases and from OpenSSL for keys around the
// hash's block size. The injected provider failure is shared by the whole process and has to be
// reset.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Lengths are passed explicitly, so a zero byte inside the password or salt counts as data. A
// caller that leaves rc out sees a failure only through the output.
Bytes derive(const std::string& password, const std::string& salt, std::uint32_t iterations, std::uint32_t length,
             int* rc = nullptr) {
  Bytes out(length, 0);
  COpalPwdHash_Win32 hash;
  const int result = hash.DeriveHostChallenge(reinterpret_cast<const std::uint8_t*>(password.data()),
                                              static_cast<std::uint32_t>(password.size()), iterations,
                                              reinterpret_cast<const std::uint8_t*>(salt.data()),
                                              static_cast<std::uint32_t>(salt.size()), out.data(), length);
  if (rc) *rc = result;
  return out;
}

TEST(OpalSecurityRecords, ByteForByte) {
  // The record is little-endian, unlike the packet headers: ComID 0x07FE is stored as FE 07. An
  // IF-RECV record has 16 bytes.
  const auto recv = EncodeIfRecvRecord(2, 1, 0x07FE);
  EXPECT_EQ(Bytes(recv.begin(), recv.end()),
            (Bytes{0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFE, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
  // The data starts at offset 12, right after its length, yet the record is 16 + 3 = 19 bytes
  // long, so four zero bytes follow the data.
  EXPECT_EQ(EncodeIfSendRecord(5, 1, 0x1234, data, 3),
            (Bytes{0x05, 0, 0, 0, 0x01, 0x00, 0x34, 0x12, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0}));
}

TEST(OpalInvoker, WithoutAValidHandleEveryTransferIs1167) {
  std::uint8_t buffer[16] = {};
  for (DravoHandlePtr handle : {DravoHandlePtr{}, DravoHandlePtr(std::make_shared<DravoWinHandle>(nullptr))}) {
    COpalWinInvoker invoker(handle);
    // Open succeeds even without a handle; the refusal comes from each transfer.
    EXPECT_EQ(invoker.Open(), 0u);
    EXPECT_EQ(invoker.IfSend(0, buffer, sizeof buffer, 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.IfRecv(0, buffer, sizeof buffer, 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.AtaTrustedReceive(buffer, sizeof buffer, 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.ScsiSecurityProtocolOut(buffer, sizeof buffer, 1, 1), kOpalNotConnected);
  }
}

TEST(OpalPwdHash, Rfc6070Vectors) {
  struct Case {
    std::string password, salt;
    std::uint32_t iterations;
    const char* expected;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    // The expected text decides how many bytes are derived. SHA-1 gives 20 a block, so the 25-byte
    // vector takes five from a second block, and the 16-byte one cuts the first short.
    const Bytes want = hex(c.expected);
    EXPECT_EQ(derive(c.password, c.salt, c.iterations, static_cast<std::uint32_t>(want.size())), want)
        << c.password << " " << c.iterations;
  }
}

TEST(OpalPwdHash, KeysAroundTheBlockSizeMatchAReferenceDerivation) {
  // HMAC-SHA1 works on 64-byte blocks: a key of 63 is padded, 64 fits exactly, and 65 or 200 is
  // hashed first.
  for (std::size_t length : {63u, 64u, 65u, 200u}) {
    const std::string password(length, 'k');
    // 32 bytes need two blocks, the second cut to 12.
    Bytes want(32);
    PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(length), kOpalKeySalt.data(),
                           static_cast<int>(kOpalKeySalt.size()), 3, 32, want.data());
    EXPECT_EQ(derive(password, std::string(kOpalKeySalt.begin(), kOpalKeySalt.end()), 3, 32), want) << length;
  }
}

TEST(OpalPwdHash, RefusalsAndEmptyOutput) {
  // Starts at a value that neither success (0) nor refusal (-1) uses, so an rc left unset would
  // show.
  int rc = 1;
  EXPECT_EQ(derive("key", "salt", 1, 0, &rc), Bytes{});
  EXPECT_EQ(rc, 0);
  derive("key", "salt", 0, 20, &rc);
  EXPECT_EQ(rc, -1);

  sim::CryptoProvider::instance().fail_acquire_context(plat::ERROR_NOT_ENOUGH_MEMORY);
  derive("key", "salt", 1, 20, &rc);
  // The failure stays in force until it is set back to 0, so this comes before the check.
  sim::CryptoProvider::instance().fail_acquire_context(0);
  EXPECT_EQ(rc, -1);

  EXPECT_EQ(pbkdf2_hmac(0, 64, 1, nullptr, 0, nullptr, 0, nullptr, 0), -1);
  std::vector<std::uint8_t> out;
  COpalPwdHash_Win32 hash;
  // This overload sizes the output itself, to the 32 bytes of a challenge.
  EXPECT_EQ(hash.DeriveHostChallenge(Bytes{'k'}, 1, Bytes{'s'}, out), 0);
  EXPECT_EQ(out.size(), 32u);
}

}  // namespace
