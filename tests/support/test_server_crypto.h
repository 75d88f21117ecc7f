// The server side of the agent's cryptography, for the test management
// server: its TLS certificates, the response signatures, the check of the
// agent's message signatures and the bearer tokens it issues.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/openssl_ptr.h"

namespace zavro_test::server_crypto {

using KeyPtr = zavro_agent::utils::openssl::KeyPtr;

KeyPtr generate_rsa_key(int bits = 2048);
KeyPtr generate_ec_key();
// Throws std::runtime_error when the file is not a PEM private key.
KeyPtr load_private_key_pem(const std::string& path);
// DER SubjectPublicKeyInfo of a key / of the key in a DER certificate.
std::string public_key_der(EVP_PKEY* key);
std::string certificate_public_key_der(std::string_view certificate_der);
KeyPtr public_key_from_der(std::string_view der);
// The unencrypted DER private key (SEC 1 for an EC key).
std::string private_key_der(EVP_PKEY* key);

std::string sha256(std::string_view data);
std::string random_bytes(size_t count);
std::string base64url(std::string_view bytes);

// RSASSA-PKCS1-v1_5 with SHA-256.
std::string rsa_sign_sha256(EVP_PKEY* key, std::string_view data);
// ECDSA with SHA-256 over the data, DER signature; false for any fault.
bool ecdsa_verify_sha256(EVP_PKEY* public_key, std::string_view data, std::string_view der_signature);

// A CA and a server certificate it issued for 127.0.0.1, ::1 and localhost.
struct TlsIdentity {
  std::string ca_pem;           // the CA certificate
  std::string certificate_pem;  // the server certificate
  std::string key_pem;          // the server key
};
// alt_names: the server certificate's subject alternative names.
TlsIdentity make_tls_identity(const std::string& ca_name,
                              const std::string& alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1");

// Gzip (RFC 1952) of the data.
std::string gzip(std::string_view data);

// A compact JWT with the claims, signed HS256 with the secret.
std::string make_jwt(const nlohmann::ordered_json& claims, std::string_view secret);

}  // namespace zavro_test::server_crypto
