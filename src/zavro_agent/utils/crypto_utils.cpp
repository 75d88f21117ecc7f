#include "zavro_agent/utils/crypto_utils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "zavro_agent/utils/openssl_ptr.h"

namespace zavro_agent::utils::crypto_utils {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Value of each character in an alphabet, -1 for characters outside it.
std::array<int, 256> reverse_table(std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

const std::array<int, 256>& base64_table() {
  static const auto table = reverse_table(kBase64Alphabet);
  return table;
}

const std::array<int, 256>& base32_table() {
  static const auto table = reverse_table(kBase32Alphabet);
  return table;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

// Decodes base64 data characters (no padding, no other characters, never
// one character alone in the last group).
std::string decode_base64_digits(std::string_view digits) {
  const auto& table = base64_table();
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  unsigned int buffer = 0;
  int bits = 0;
  for (char c : digits) {
    buffer = (buffer << 6) | static_cast<unsigned int>(table[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// Number of "=" a base64 text needs after this many data characters.
std::size_t base64_padding_needed(std::size_t digits) { return (4 - digits % 4) % 4; }

}  // namespace

std::string hex_encode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned int v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 0x3f]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned int v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::runtime_error("invalid base64 length");
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  const std::string_view digits = text.substr(0, end);
  for (char c : digits) {
    if (base64_table()[static_cast<unsigned char>(c)] < 0) throw std::runtime_error("invalid base64 character");
  }
  if (text.size() - end != base64_padding_needed(end)) throw std::runtime_error("invalid base64 padding");
  return decode_base64_digits(digits);
}

std::string base64_decode_lenient(std::string_view text) {
  std::string digits;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
    } else if (base64_table()[static_cast<unsigned char>(c)] >= 0) {
      if (padding > 0) break;  // data after the padding is ignored
      digits.push_back(c);
    }
  }
  if (digits.size() % 4 == 1) throw std::runtime_error("invalid base64 length");
  if (padding < base64_padding_needed(digits.size())) throw std::runtime_error("incorrect base64 padding");
  return decode_base64_digits(digits);
}

std::string base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) throw std::runtime_error("incorrect base32 padding");
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const std::size_t padding = text.size() - end;
  if (padding != 0 && padding != 1 && padding != 3 && padding != 4 && padding != 6)
    throw std::runtime_error("incorrect base32 padding");
  const auto& table = base32_table();
  std::string out;
  out.reserve(end * 5 / 8);
  unsigned long long buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw std::runtime_error("invalid base32 character");
    buffer = (buffer << 5) | static_cast<unsigned int>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) throw std::runtime_error("hexadecimal text of odd length");
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("invalid hexadecimal character");
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

std::string zlib_inflate(std::string_view data, std::size_t max_output) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("cannot start zlib");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  if (data.size() > stream.avail_in) throw std::runtime_error("zlib input too large");
  std::string out;
  char chunk[16384];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      throw std::runtime_error(rc == Z_BUF_ERROR ? "incomplete or truncated zlib stream"
                                                 : std::string("invalid zlib stream: ") +
                                                       (stream.msg ? stream.msg : "error " + std::to_string(rc)));
    }
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (out.size() > max_output) throw std::runtime_error("inflated data too large");
    if (rc == Z_STREAM_END) return out;
  }
}

std::string aes128_ecb_decrypt_pkcs7(std::string_view key, std::string_view ciphertext) {
  constexpr std::size_t kBlock = 16;
  if (key.size() != kBlock) throw std::runtime_error("AES-128 key must be 16 bytes");
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0)
    throw std::runtime_error("ciphertext is not a whole number of 16-byte blocks");
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("cannot start AES decryption");
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) != 1)
    throw std::runtime_error("AES decryption failed");
  plain.resize(static_cast<std::size_t>(written + final_written));
  const std::size_t pad = static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > kBlock || pad > plain.size()) throw std::runtime_error("bad PKCS#7 padding");
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) throw std::runtime_error("bad PKCS#7 padding");
  }
  plain.erase(plain.size() - pad);
  return plain;
}

std::string random_uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes available");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out = hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  for (const size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

}  // namespace zavro_agent::utils::crypto_utils
