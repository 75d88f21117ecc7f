// Fuzz target for the decryption of encrypted action payloads and for the
// join-key signing: any input must give a result or nothing, never a crash.
// Not part of the normal build (the file name does not end in _test.cpp).
//
// Build and run from the repository root, after a normal cmake configure of
// build-jwt (for build-jwt/generated/zavro_agent/build_settings.h):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DSPDLOG_FMT_EXTERNAL
//     -Isrc -Ibuild-jwt/generated tests/fuzz/jwt_payload_fuzz.cpp
//     src/zavro_agent/utils/{jwt_utils,crypto_utils,fs_utils,clock}.cpp
//     -lcrypto -lspdlog -lfmt -lz -o /tmp/jwt_payload_fuzz
// (one command line), then seed the corpus with the frozen vector, prefixed
// by "0" to pick the decryption, and run:
//   mkdir -p /tmp/jwt_corpus
//   python3 -c "import json; v = json.load(open('tests/fixtures/payload_vector.json')); print('0' + json.dumps(v['payload']))" > /tmp/jwt_corpus/vector
//   /tmp/jwt_payload_fuzz -max_total_time=60 /tmp/jwt_corpus
//
// The first input byte picks the target: even bytes decrypt the rest as the
// payload's JSON text with the key of tests/fixtures/payload_vector.json, odd
// bytes sign a fixed message with the rest as join-key hex text.
#include <openssl/pem.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "zavro_agent/utils/jwt_utils.h"

namespace ju = zavro_agent::utils::jwt_utils;

namespace {
zavro_agent::utils::openssl::KeyPtr agent_key;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  std::ifstream in("tests/fixtures/payload_vector.json");
  if (!in) {
    std::fprintf(stderr, "run from the repository root: tests/fixtures/payload_vector.json not found\n");
    std::exit(1);
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = nlohmann::json::parse(text.str()).at("private_key_pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  agent_key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto payload = nlohmann::ordered_json::parse(rest, nullptr, false);
    if (!payload.is_discarded()) ju::decrypt(payload, agent_key.get());
  } else {
    ju::sign_message_server_key(nlohmann::ordered_json{{"agentUuid", "a1"}, {"n", 1}}, rest);
  }
  return 0;
}
