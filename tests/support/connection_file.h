// Connection files as the management portal issues them, for tests and the
// test management server: credentials encrypted under the build's connection
// file key, the checksum over domain, organisation id and password, and
// optionally the armoured form (base32 of zlib).
#pragma once

#include <optional>
#include <string>

namespace zavro_test {

struct ConnectionFileFields {
  std::string api_server = "api.zavro.test";
  std::string ws_server = "ws.zavro.test";
  std::string domain = "zavro.test";
  std::string username = "3f0c8e52-9a41-4d7b-b2e6-5c1f0a9d7e34";  // the organisation id
  std::string password = "s3cret-Pa55word";
  std::optional<std::string> key;       // join key line, written only when set
  std::optional<std::string> checksum;  // written in place of the computed checksum
  bool armoured = false;
};

// The file's text: a [Server] section, or its armoured form on one line.
std::string make_connection_file_text(const ConnectionFileFields& fields);

// Base64 of AES-128-ECB with PKCS#7 padding under the build's connection file key.
std::string encrypt_init_value(const std::string& plain);
// Lower-case hexadecimal SHA-256 of domain, organisation id and password.
std::string connection_file_checksum(const ConnectionFileFields& fields);
// Upper-case base32 of the zlib-compressed text, on one line.
std::string armour_connection_file_text(const std::string& ini_text);

}  // namespace zavro_test
