// The agent's identity and what it does with it: an EC P-256 key pair with a
// self-signed certificate stored under certs/ of the agent root, the signatures
// of the login messages (with the agent key and with the organisation's join
// key), and the encrypted action payloads the server sends to the agent key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "zavro_agent/utils/openssl_ptr.h"

namespace zavro_agent::utils::jwt_utils {

namespace fs = std::filesystem;

// Below the agent root.
inline constexpr const char* CERTS_DIRECTORY = "certs";
inline constexpr const char* PRIVATE_KEY_FILE = "agent_private_key.pem";
inline constexpr const char* CERTIFICATE_FILE = "agent_cert.pem";

fs::path private_key_path(const fs::path& agent_root);
fs::path certificate_path(const fs::path& agent_root);

// The stored identity cannot be used; what() is the reason (for the checks of
// load_keys one of their fixed texts). The caller answers it with a new identity.
class IdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key, certificate or agent UUID that the caller had to supply is missing or
// of the wrong kind: a programming error, never caused by outside input.
class AgentKeyError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An OpenSSL operation failed (key generation, encryption, encoding).
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AgentIdentity {
  std::string agent_uuid;
  std::string org_uuid;  // the certificate's organisation name
  openssl::KeyPtr private_key;
  openssl::KeyPtr public_key;  // the certificate's public key
  openssl::CertPtr certificate;
};

// The pass phrase of the stored private key: the built-in text followed by the agent UUID.
std::string get_private_key_password(const std::string& agent_uuid);

// The machine-identity digest kept in the certificate: lower-case hex SHA-1 of
// machine_id, the built-in separator and the built-in salt.
std::string machine_identity_digest(const std::string& machine_id);

// Makes a new P-256 key and a self-signed certificate valid for 7300 days from
// now and replaces certs/agent_private_key.pem and certs/agent_cert.pem (the
// folder 0700, the files 0600). Throws CryptoError or std::system_error.
void create_keys(const fs::path& agent_root, const std::string& agent_uuid, const std::string& hostname,
                 const std::string& organisation_uuid, const std::string& machine_guid_hash);

// Reads the stored identity and checks it against the agent UUID and the
// machine-identity digest. Throws IdentityError at the first failed check.
AgentIdentity load_keys(const fs::path& agent_root, const std::string& agent_uuid,
                        const std::string& machine_guid_hash);

// "key:value;" for every entry in order; texts as they are, integers in decimal,
// null as None, booleans as True/False. Throws std::invalid_argument for other values.
std::string canonical_signing_text(const nlohmann::ordered_json& message);

struct MessageSignature {
  std::string public_key_b64;  // base64 DER SubjectPublicKeyInfo of agent_public_key
  std::string signature_b64;   // base64 DER ECDSA-SHA256 signature of the signing text
};

// Signs the message's signing text with the agent key. Throws AgentKeyError when
// a key, the certificate or the UUID is missing or the key is not an EC key;
// any other failure is logged and gives nothing.
std::optional<MessageSignature> sign_message(const nlohmann::ordered_json& message, EVP_PKEY* agent_private_key,
                                             X509* agent_cert, EVP_PKEY* agent_public_key,
                                             const std::string& agent_uuid);

// Signs the message's signing text with the organisation's join key, given as
// hex of an unencrypted DER EC private key (SEC 1 or PKCS#8). Every failure is
// logged and gives nothing; it never throws.
std::optional<std::string> sign_message_server_key(const nlohmann::ordered_json& message,
                                                   const std::string& server_key_hex);

// Base64 of the DER SubjectPublicKeyInfo (uncompressed point) / of the DER certificate.
std::string public_key_der_base64(EVP_PKEY* key);
std::string certificate_der_base64(X509* cert);

// Opens an encrypted action payload (the object with encrypted_b64, iv_b64,
// tag_b64, ephemeral_pub_b64, salt_b64, info_b64) with the agent key. Any fault
// of the payload (missing or non-base64 field, wrong length, wrong key, failed
// tag, plaintext that is not UTF-8) is logged and gives nothing. Throws
// AgentKeyError only when private_key is null or not an EC key.
std::optional<std::string> decrypt(const nlohmann::ordered_json& payload, EVP_PKEY* private_key);

// The same on the decoded byte strings.
std::optional<std::string> decrypt_bytes(const std::string& ciphertext, EVP_PKEY* private_key,
                                         const std::string& ephemeral_public_der, const std::string& iv,
                                         const std::string& tag, const std::string& salt, const std::string& info);

// Encrypts plain_str to the recipient's P-256 public key in the payload form
// above (fields in that order). Throws CryptoError on failure.
nlohmann::ordered_json encrypt_str(const std::string& plain_str, EVP_PKEY* recipient_public_key);

}  // namespace zavro_agent::utils::jwt_utils
