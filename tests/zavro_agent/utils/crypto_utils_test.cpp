#include "zavro_agent/utils/crypto_utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

namespace zavro_agent::utils::crypto_utils {
namespace {

TEST(CryptoUtilsTest, Digests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// RFC 4648 test vectors.
TEST(CryptoUtilsTest, EncodingVectors) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> vectors = {
      {"", {"", ""}},
      {"f", {"Zg==", "MY======"}},
      {"fo", {"Zm8=", "MZXQ===="}},
      {"foo", {"Zm9v", "MZXW6==="}},
      {"foob", {"Zm9vYg==", "MZXW6YQ="}},
      {"fooba", {"Zm9vYmE=", "MZXW6YTB"}},
      {"foobar", {"Zm9vYmFy", "MZXW6YTBOI======"}},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded.first);
    EXPECT_EQ(base64_decode(encoded.first), plain);
    EXPECT_EQ(base64_decode_lenient(encoded.first), plain);
    EXPECT_EQ(base32_decode(encoded.second), plain);
  }
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");
  EXPECT_EQ(base64_decode("//79"), "\xff\xfe\xfd");
}

TEST(CryptoUtilsTest, StrictDecodersRefuseMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9v Yg==", "Zg==Zg==", "=Zg=", "Zm=v", "===="})
    EXPECT_THROW(base64_decode(bad), std::runtime_error) << bad;
  for (const char* bad : {"MY=====", "MZXW6YQ", "MZ=XW6YQ", "mzxw6ytb", "MZXW6Y==", "1ZXW6YTB", "========"})
    EXPECT_THROW(base32_decode(bad), std::runtime_error) << bad;
}

TEST(CryptoUtilsTest, LenientBase64) {
  EXPECT_EQ(base64_decode_lenient("Zm 9v\r\nYg=="), "foob");
  EXPECT_EQ(base64_decode_lenient("*Zm9v*"), "foo");
  EXPECT_EQ(base64_decode_lenient("Zg==ignored"), "f");
  EXPECT_EQ(base64_decode_lenient("Zm9="), "fo");
  EXPECT_EQ(base64_decode_lenient("Zm9v=="), "foo");
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z", "Zm9vY", "unknown"})
    EXPECT_THROW(base64_decode_lenient(bad), std::runtime_error) << bad;
}

TEST(CryptoUtilsTest, Hex) {
  EXPECT_EQ(hex_decode("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(hex_decode(""), "");
  for (const char* bad : {"abc", "zz", "0x12"}) EXPECT_THROW(hex_decode(bad), std::runtime_error) << bad;
}

std::string compressed(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

TEST(CryptoUtilsTest, ZlibInflate) {
  const std::string text(100000, 'z');
  const std::string packed = compressed(text);
  EXPECT_EQ(zlib_inflate(packed), text);
  EXPECT_EQ(zlib_inflate(packed + "trailing"), text);
  EXPECT_THROW(zlib_inflate(packed.substr(0, packed.size() - 4)), std::runtime_error);
  EXPECT_THROW(zlib_inflate("not zlib"), std::runtime_error);
  EXPECT_THROW(zlib_inflate(""), std::runtime_error);
  EXPECT_THROW(zlib_inflate(packed, 1000), std::runtime_error);
}

TEST(CryptoUtilsTest, AesEcbWithPadding) {
  const std::string key = hex_decode("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(aes128_ecb_decrypt_pkcs7(key, hex_decode("86f4d1105c4e4be4fe9c2abed00eb027")), "zavro agent");
  EXPECT_EQ(
      aes128_ecb_decrypt_pkcs7(key, hex_decode("281567ab2f4cf0d73d3198225b8b8393954f64f2e4e86e9eee82d20216684899")),
      "0123456789abcdef");  // a whole block of padding
  struct Bad {
    const char* name;
    std::string key, ciphertext;
  };
  const std::vector<Bad> bad = {
      {"short key", key.substr(0, 15), hex_decode("86f4d1105c4e4be4fe9c2abed00eb027")},
      {"empty", key, ""},
      {"not whole blocks", key, hex_decode("86f4d1105c4e4be4fe9c2abed00eb0")},
      {"padding bytes differ", key, hex_decode("7564e3536d70895651ee3788265f2f0d")},
      {"padding zero", key, hex_decode("31a698dc7ce39486a65028930c486d39")},
      {"padding block alone missing", key, hex_decode("281567ab2f4cf0d73d3198225b8b8393")},
  };
  for (const Bad& b : bad) EXPECT_THROW(aes128_ecb_decrypt_pkcs7(b.key, b.ciphertext), std::runtime_error) << b.name;
}

}  // namespace
}  // namespace zavro_agent::utils::crypto_utils

TEST(CryptoUtilsTest, RandomUuid4HasVersionAndVariant) {
  const std::string a = zavro_agent::utils::crypto_utils::random_uuid4();
  const std::string b = zavro_agent::utils::crypto_utils::random_uuid4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[23], '-');
}
