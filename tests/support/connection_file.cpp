#include "support/connection_file.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/openssl_ptr.h"

namespace zavro_test {

namespace crypto = zavro_agent::utils::crypto_utils;

namespace {

std::string aes128_ecb_encrypt_pkcs7(const std::string& key, const std::string& plain) {
  zavro_agent::utils::openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &final_written) != 1)
    throw std::runtime_error("AES encryption failed");
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

std::string zlib_compress(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uLong>(data.size())) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

std::string base32_encode(const std::string& data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned long long buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

}  // namespace

std::string encrypt_init_value(const std::string& plain) {
  const std::string key = crypto::base64_decode(zavro_agent::build_settings::CONNECTION_FILE_KEY);
  return crypto::base64_encode(aes128_ecb_encrypt_pkcs7(key, plain));
}

std::string connection_file_checksum(const ConnectionFileFields& fields) {
  return crypto::sha256_hex(fields.domain + fields.username + fields.password);
}

std::string armour_connection_file_text(const std::string& ini_text) { return base32_encode(zlib_compress(ini_text)); }

std::string make_connection_file_text(const ConnectionFileFields& fields) {
  std::string text = "[Server]\n";
  text += "api_server = " + fields.api_server + "\n";
  text += "ws_server = " + fields.ws_server + "\n";
  text += "domain = " + fields.domain + "\n";
  text += "init1e = " + encrypt_init_value(fields.username) + "\n";
  text += "init2e = " + encrypt_init_value(fields.password) + "\n";
  text += "checksum = " + fields.checksum.value_or(connection_file_checksum(fields)) + "\n";
  if (fields.key) text += "key = " + *fields.key + "\n";
  return fields.armoured ? armour_connection_file_text(text) + "\n" : text;
}

}  // namespace zavro_test
