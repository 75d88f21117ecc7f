// Answers of the management server, as the API client checks and reads them.
// The first input byte picks what the rest is:
//   0: headers and body as they arrive ("Name: value" lines, an empty line,
//      the body), given to the signature check;
//   1: a body, signed here with one of the build's test server keys as the
//      server signs it, so that the check passes and the JSON reader behind
//      it is reached (a check that refuses it is a fault);
//   2: a bearer token from a login answer, whose claims the client reads;
//   3: the same, with the token's header and claims given as plain text
//      (before the first line end, and after it) and encoded here.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "support/test_server_crypto.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace api = zavro_agent::utils::zavro_api_service;
namespace crypto_utils = zavro_agent::utils::crypto_utils;
namespace json_utils = zavro_agent::utils::json_utils;
namespace server_crypto = zavro_test::server_crypto;

namespace {

api::ZavroApiService* client;
server_crypto::KeyPtr server_keys[3];

api::HttpResponse response_from_text(std::string_view text) {
  api::HttpResponse response;
  response.status_code = 200;
  response.url = "https://127.0.0.1/zavro-agent-api-jwt/rest/o/a/api/getNextJob";
  const size_t end = text.find("\n\n");
  std::string_view head = text.substr(0, end);
  response.body = end == std::string_view::npos ? std::string() : std::string(text.substr(end + 2));
  while (!head.empty()) {
    const size_t line_end = head.find('\n');
    const std::string_view line = head.substr(0, line_end);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (line_end == std::string_view::npos) break;
    head.remove_prefix(line_end + 1);
  }
  return response;
}

void read_checked_answer(const api::RequestResult& result) {
  if (!result.ok || !result.response) return;
  json_utils::try_parse_json(result.response->body);
  result.response->header("Content-Type");
}

void read_token(const std::string& token) {
  try {
    api::decode_jwt_claims(token);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  for (int i = 0; i < 3; ++i)
    server_keys[i] = server_crypto::load_private_key_pem(std::string(ZAVRO_TEST_SERVER_KEYS_DIR) + "/server_key_" +
                                                         std::to_string(i + 1) + ".pem");
  client = new api::ZavroApiService(zavro_fuzz::scratch_directory(),
                                    nlohmann::ordered_json{{"serverHost", "https://127.0.0.1"},
                                                           {"username", "o"},
                                                           {"password", "p"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      read_checked_answer(client->validate_respoinse(response_from_text(rest)));
      break;
    case 1: {
      EVP_PKEY* key = server_keys[(data[0] / 4) % 3].get();
      api::HttpResponse response;
      response.status_code = 200;
      response.body = std::string(rest);
      response.headers = {{"X-MYHASH-B64", crypto_utils::base64_encode(server_crypto::sha256(rest))},
                          {"X-MYSIGN-B64", crypto_utils::base64_encode(server_crypto::rsa_sign_sha256(key, rest))},
                          {"X-MYPUB-B64", crypto_utils::base64_encode(server_crypto::public_key_der(key))}};
      const api::RequestResult result = client->validate_respoinse(std::move(response));
      if (!result.ok) zavro_fuzz::fail("a correctly signed answer was refused: " + result.error.value_or(""));
      read_checked_answer(result);
      break;
    }
    case 2:
      read_token(std::string(rest));
      break;
    default: {
      const size_t line_end = rest.find('\n');
      const std::string_view header = rest.substr(0, line_end);
      const std::string_view claims = line_end == std::string_view::npos ? "" : rest.substr(line_end + 1);
      read_token(server_crypto::base64url(header) + "." + server_crypto::base64url(claims) + ".c2ln");
    }
  }
  return 0;
}
