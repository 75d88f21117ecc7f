// The connection file as the agent reads it from its root: plain INI text,
// or the armoured form (base32 of zlib of the INI text). The first input
// byte picks how the rest is stored: 0 as it is, 1 armoured by this target
// (so the INI reader behind the armour is reached), 2 as armoured text
// given by the input. Any content gives a record or nothing, or the refusal
// ConnectionFileRejected; never a crash.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "zavro_agent/utils/config_reader.h"

namespace config_reader = zavro_agent::utils::config_reader;

namespace {

std::string deflate_text(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK)
    std::abort();
  out.resize(size);
  return out;
}

std::string base32(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string content;
  switch (data[0] % 3) {
    case 0: content = rest; break;
    case 1: content = base32(deflate_text(rest)); break;
    default:
      content = rest;
      try {
        config_reader::decode_config_file_content_base64(rest);
      } catch (const std::runtime_error&) {
      }
  }
  const auto& root = zavro_fuzz::scratch_directory();
  {
    std::ofstream out(root / "server.ini", std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) std::abort();
  }
  try {
    config_reader::get_config_with_key(root);
  } catch (const config_reader::ConnectionFileRejected&) {
  }
  return 0;
}
