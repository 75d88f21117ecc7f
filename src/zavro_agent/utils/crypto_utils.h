// Digests, text encodings, zlib and the small ciphers shared by the agent.
// Byte strings travel as std::string. Every decoder throws std::runtime_error
// with a short reason when its input is not valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavro_agent::utils::crypto_utils {

// Lower-case hexadecimal digests of the bytes.
std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view data);
// Strict: only alphabet characters, length a multiple of four, padding only at the end.
std::string base64_decode(std::string_view text);
// Lenient: characters outside the alphabet are skipped and anything after the
// padding is ignored; the data must still end on a whole group (padding
// required where the last group is short).
std::string base64_decode_lenient(std::string_view text);

// Standard base32 (upper-case RFC 4648 alphabet); the padding must complete
// the last group of eight characters.
std::string base32_decode(std::string_view text);

// Bytes to lower-case hexadecimal text.
std::string hex_encode(std::string_view data);
// Hexadecimal text (either case) to bytes.
std::string hex_decode(std::string_view text);

// Inflates one zlib stream (RFC 1950); bytes after its end are ignored.
// Refuses an output larger than max_output bytes.
std::string zlib_inflate(std::string_view data, std::size_t max_output = 64 * 1024 * 1024);

// AES-128 in ECB mode with PKCS#7 padding removed and checked. The key must
// be 16 bytes and the ciphertext a non-empty whole number of 16-byte blocks.
std::string aes128_ecb_decrypt_pkcs7(std::string_view key, std::string_view ciphertext);

// A random (version 4) UUID in its 36-character form.
std::string random_uuid4();

}  // namespace zavro_agent::utils::crypto_utils
