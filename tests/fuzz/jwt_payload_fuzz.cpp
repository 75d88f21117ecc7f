// Encrypted action payloads and the join-key signature. The first input byte
// picks what the rest is:
//   0: the payload object as JSON text, opened with the agent key of
//      tests/fixtures/payload_vector.json;
//   1: the join key's hex text, used to sign a fixed message;
//   2: a plaintext, encrypted here to the agent key as the server does, so
//      that the opening and the reading of the action behind it are reached
//      (a payload that does not open back to its UTF-8 plaintext is a fault).
// Any input gives a result or nothing, never a crash.
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace ju = zavro_agent::utils::jwt_utils;
namespace json_utils = zavro_agent::utils::json_utils;

namespace {
zavro_agent::utils::openssl::KeyPtr agent_key;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  std::ifstream in(ZAVRO_SOURCE_DIR "/tests/fixtures/payload_vector.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = json_utils::parse_json(text.str()).at("private_key_pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  agent_key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!agent_key) zavro_fuzz::fail("no agent key in tests/fixtures/payload_vector.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto payload = json_utils::try_parse_json(rest);
      if (payload) ju::decrypt(*payload, agent_key.get());
      break;
    }
    case 1:
      ju::sign_message_server_key(nlohmann::ordered_json{{"agentUuid", "a1"}, {"n", 1}}, rest);
      break;
    default: {
      const auto payload = ju::encrypt_str(rest, agent_key.get());
      const auto plain = ju::decrypt(payload, agent_key.get());
      const bool utf8 = zavro_agent::utils::utf8::is_valid_utf8(rest);
      if (utf8 != plain.has_value() || (plain && *plain != rest))
        zavro_fuzz::fail("an encrypted payload does not open to its plaintext");
      if (plain) json_utils::try_parse_json(*plain);
    }
  }
  return 0;
}
