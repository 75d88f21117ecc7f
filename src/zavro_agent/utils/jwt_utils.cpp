#include "zavro_agent/utils/jwt_utils.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::utils::jwt_utils {

namespace {

using crypto_utils::base64_decode;
using crypto_utils::base64_encode;
using TimePoint = std::chrono::system_clock::time_point;

constexpr int VALIDITY_DAYS = 7300;
constexpr size_t SERIAL_BYTES = 20;
constexpr size_t AES_KEY_BYTES = 32;
constexpr size_t GCM_IV_BYTES = 12;
constexpr size_t GCM_TAG_BYTES = 16;
constexpr size_t HKDF_SALT_BYTES = 16;
constexpr const char* PAYLOAD_INFO = "action data";

using openssl::BignumPtr;
using openssl::BioPtr;
using openssl::bio_text;
using openssl::CertPtr;
using openssl::CipherCtxPtr;
using openssl::DecoderCtxPtr;
using openssl::EncoderCtxPtr;
using openssl::KdfCtxPtr;
using openssl::KdfPtr;
using openssl::KeyPtr;
using openssl::MdCtxPtr;
using openssl::NamePtr;
using openssl::PkeyCtxPtr;

[[noreturn]] void throw_crypto(const std::string& what) { throw CryptoError(what + ": " + openssl::error_text()); }

template <typename T>
T check(T value, const char* what) {
  if (!value) throw_crypto(what);
  return value;
}

void check_ok(int rc, const char* what) {
  if (rc != 1) throw_crypto(what);
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length as the OpenSSL calls take it.
int int_length(const std::string& s) {
  if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::length_error("data too long");
  return static_cast<int>(s.size());
}

BioPtr memory_bio() { return BioPtr(check(BIO_new(BIO_s_mem()), "BIO_new")); }

bool is_ec(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

KeyPtr generate_p256_key() { return KeyPtr(check(EVP_EC_gen("P-256"), "EC key generation")); }

std::string public_key_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) throw_crypto("public key encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// ---------------------------------------------------------------- identity files

std::string private_key_pem(EVP_PKEY* key, const std::string& passphrase) {
  // "type-specific" gives the SEC 1 structure; with a cipher the PEM encoder
  // writes the traditional Proc-Type/DEK-Info encryption.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "PEM", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) throw_crypto("private key encoder");
  check_ok(OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-256-CBC", nullptr), "private key cipher");
  check_ok(OSSL_ENCODER_CTX_set_passphrase(ctx.get(), bytes(passphrase), passphrase.size()), "private key pass phrase");
  BioPtr bio = memory_bio();
  check_ok(OSSL_ENCODER_to_bio(ctx.get(), bio.get()), "private key encoding");
  return bio_text(bio.get());
}

std::string certificate_pem(X509* cert) {
  BioPtr bio = memory_bio();
  check_ok(PEM_write_bio_X509(bio.get(), cert), "certificate encoding");
  return bio_text(bio.get());
}

void add_name_entry(X509_NAME* name, int nid, const std::string& value) {
  check_ok(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, bytes(value), int_length(value), -1, 0),
           "certificate name");
}

void set_random_serial(X509* cert) {
  unsigned char raw[SERIAL_BYTES];
  check_ok(RAND_bytes(raw, sizeof raw), "random serial");
  BignumPtr serial(check(BN_bin2bn(raw, sizeof raw, nullptr), "serial"));
  check_ok(BN_rshift1(serial.get(), serial.get()), "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)), "serial");
}

CertPtr build_certificate(EVP_PKEY* key, const std::string& agent_uuid, const std::string& hostname,
                          const std::string& organisation_uuid, const std::string& machine_guid_hash) {
  CertPtr cert(check(X509_new(), "X509_new"));
  check_ok(X509_set_version(cert.get(), X509_VERSION_3), "certificate version");
  set_random_serial(cert.get());

  NamePtr name(check(X509_NAME_new(), "X509_NAME_new"));
  add_name_entry(name.get(), NID_organizationName, organisation_uuid);
  add_name_entry(name.get(), NID_organizationalUnitName, hostname);
  add_name_entry(name.get(), NID_commonName, agent_uuid);
  add_name_entry(name.get(), NID_surname, machine_guid_hash);
  check_ok(X509_set_subject_name(cert.get(), name.get()), "certificate subject");
  check_ok(X509_set_issuer_name(cert.get(), name.get()), "certificate issuer");

  const auto now = std::chrono::floor<std::chrono::seconds>(clock().now());
  const time_t start = std::chrono::system_clock::to_time_t(now);
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), start), "certificate start");
  check(ASN1_TIME_adj(X509_getm_notAfter(cert.get()), start, VALIDITY_DAYS, 0), "certificate end");

  check_ok(X509_set_pubkey(cert.get(), key), "certificate key");
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw_crypto("certificate signature");
  return cert;
}

KeyPtr read_private_key(const fs::path& path, const std::string& passphrase) {
  auto pem = fs_utils::read_file(path);
  if (!pem) throw IdentityError("Unable to read private key " + path.string());
  EVP_PKEY* key = nullptr;
  DecoderCtxPtr ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = bytes(*pem);
  size_t left = pem->size();
  if (!ctx || OSSL_DECODER_CTX_set_passphrase(ctx.get(), bytes(passphrase), passphrase.size()) != 1 ||
      OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    throw IdentityError("Unable to decrypt private key " + path.string() + ": " + openssl::error_text());
  }
  return KeyPtr(key);
}

CertPtr read_certificate(const fs::path& path) {
  auto pem = fs_utils::read_file(path);
  if (!pem) throw IdentityError("Unable to read certificate " + path.string());
  if (pem->size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw IdentityError("Unable to parse certificate " + path.string() + ": file too large");
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) throw IdentityError("Unable to parse certificate " + path.string() + ": " + openssl::error_text());
  return CertPtr(cert);
}

// The first attribute of that kind in the name, as UTF-8.
std::optional<std::string> first_name_entry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (len < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return value;
}

TimePoint to_time_point(const ASN1_TIME* t) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(t, &parts) != 1) throw IdentityError("Certificate validity cannot be read");
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// ---------------------------------------------------------------- signing

std::string plain_value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::null:
      return "None";
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    default:
      throw std::invalid_argument(std::string("cannot sign a value of type ") + value.type_name());
  }
}

// ECDSA over SHA-256 of the message's signing text; the DER signature in base64.
std::string sign_text(const nlohmann::ordered_json& message, EVP_PKEY* key) {
  const std::string text = canonical_signing_text(message);
  spdlog::debug("SHA1 checksum of Joined Fields: {}", crypto_utils::sha1_hex(text));
  MdCtxPtr ctx(check(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  check_ok(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), "signature init");
  size_t size = 0;
  check_ok(EVP_DigestSign(ctx.get(), nullptr, &size, bytes(text), text.size()), "signature size");
  std::string signature(size, '\0');
  check_ok(
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes(text), text.size()),
      "signature");
  signature.resize(size);
  return base64_encode(signature);
}

KeyPtr der_private_key(const std::string& der) {
  const unsigned char* p = bytes(der);
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!key) throw_crypto("join key is not a DER private key");
  return KeyPtr(key);
}

// ---------------------------------------------------------------- payloads

void require_agent_private_key(EVP_PKEY* key) {
  if (!key) throw AgentKeyError("Agent Private Key is not set");
  if (!is_ec(key)) throw AgentKeyError("Agent Private Key is not an EC key");
}

std::string ecdh_shared_secret(EVP_PKEY* own_private, EVP_PKEY* peer_public) {
  PkeyCtxPtr ctx(
      check(EVP_PKEY_CTX_new_from_pkey(nullptr, own_private, nullptr), "ECDH context"));
  check_ok(EVP_PKEY_derive_init(ctx.get()), "ECDH init");
  check_ok(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_public, 1), "ECDH peer key");
  size_t size = 0;
  check_ok(EVP_PKEY_derive(ctx.get(), nullptr, &size), "ECDH size");
  std::string secret(size, '\0');
  check_ok(EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &size), "ECDH");
  secret.resize(size);
  return secret;
}

std::string hkdf_sha256(const std::string& secret, const std::string& salt, const std::string& info) {
  KdfPtr kdf(check(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), "HKDF"));
  KdfCtxPtr ctx(check(EVP_KDF_CTX_new(kdf.get()), "HKDF context"));
  auto octets = [](const char* name, const std::string& s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(s.data()), s.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         octets(OSSL_KDF_PARAM_KEY, secret), octets(OSSL_KDF_PARAM_SALT, salt),
                         octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
  std::string key(AES_KEY_BYTES, '\0');
  check_ok(EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params), "HKDF");
  return key;
}

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  check_ok(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)), "random bytes");
  return out;
}


// Throws for every fault of the payload; the caller turns that into "nothing".
std::string open_payload(const std::string& ciphertext, EVP_PKEY* private_key, const std::string& ephemeral_public_der,
                         const std::string& iv, const std::string& tag, const std::string& salt,
                         const std::string& info) {
  if (iv.size() != GCM_IV_BYTES) throw std::invalid_argument("IV must be 12 bytes");
  if (tag.size() != GCM_TAG_BYTES) throw std::invalid_argument("tag must be 16 bytes");

  const unsigned char* p = bytes(ephemeral_public_der);
  KeyPtr ephemeral(d2i_PUBKEY(nullptr, &p, static_cast<long>(ephemeral_public_der.size())));
  if (!ephemeral) throw_crypto("ephemeral public key");
  if (!is_ec(ephemeral.get()))
    throw std::invalid_argument("Loaded ephemeral public key is not an EllipticCurvePublicKey");

  const std::string key = hkdf_sha256(ecdh_shared_secret(private_key, ephemeral.get()), salt, info);

  CipherCtxPtr ctx(check(EVP_CIPHER_CTX_new(), "cipher context"));
  check_ok(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)), "AES-GCM init");
  std::string plain(ciphertext.size(), '\0');
  int len = 0;
  if (!ciphertext.empty()) {
    check_ok(EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(ciphertext),
                               int_length(ciphertext)),
             "AES-GCM");
  }
  std::string tag_copy = tag;  // the control call takes a writable buffer
  check_ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_copy.size()), tag_copy.data()),
           "AES-GCM tag");
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1)
    throw_crypto("authentication tag does not match");
  plain.resize(static_cast<size_t>(len + final_len));
  if (!utf8::is_valid_utf8(plain)) throw std::invalid_argument("plaintext is not UTF-8");
  return plain;
}

void log_decrypt_failure(const std::exception& e) {
  ERR_clear_error();
  spdlog::error("decrypt_str: Unable to decrypt string {}", e.what());
}

std::string payload_field(const nlohmann::ordered_json& payload, const char* name) {
  if (!payload.is_object()) throw std::invalid_argument("payload is not an object");
  auto it = payload.find(name);
  if (it == payload.end()) throw std::invalid_argument(std::string("payload lacks ") + name);
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " is not a text");
  try {
    return base64_decode(it->get_ref<const std::string&>());
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string(name) + " is not base64: " + e.what());
  }
}

}  // namespace

fs::path private_key_path(const fs::path& agent_root) { return agent_root / CERTS_DIRECTORY / PRIVATE_KEY_FILE; }

fs::path certificate_path(const fs::path& agent_root) { return agent_root / CERTS_DIRECTORY / CERTIFICATE_FILE; }

std::string get_private_key_password(const std::string& agent_uuid) {
  return std::string(build_settings::KEY_PASSPHRASE_TEXT) + agent_uuid;
}

std::string machine_identity_digest(const std::string& machine_id) {
  return crypto_utils::sha1_hex(machine_id + build_settings::MACHINE_DIGEST_SEPARATOR +
                                build_settings::MACHINE_DIGEST_SALT);
}

void create_keys(const fs::path& agent_root, const std::string& agent_uuid, const std::string& hostname,
                 const std::string& organisation_uuid, const std::string& machine_guid_hash) {
  fs_utils::ensure_private_directory(agent_root / CERTS_DIRECTORY, 0700);
  KeyPtr key = generate_p256_key();
  CertPtr cert = build_certificate(key.get(), agent_uuid, hostname, organisation_uuid, machine_guid_hash);
  fs_utils::write_file_atomic(private_key_path(agent_root),
                              private_key_pem(key.get(), get_private_key_password(agent_uuid)), 0600);
  fs_utils::write_file_atomic(certificate_path(agent_root), certificate_pem(cert.get()), 0600);
  spdlog::debug("EC certificate and private key generated");
}

AgentIdentity load_keys(const fs::path& agent_root, const std::string& agent_uuid,
                        const std::string& machine_guid_hash) {
  AgentIdentity identity;
  identity.agent_uuid = agent_uuid;
  identity.private_key = read_private_key(private_key_path(agent_root), get_private_key_password(agent_uuid));
  identity.certificate = read_certificate(certificate_path(agent_root));
  X509* cert = identity.certificate.get();

  if (!is_ec(identity.private_key.get())) throw IdentityError("Private key is not an EC key");
  identity.public_key.reset(X509_get_pubkey(cert));
  if (!identity.public_key || !is_ec(identity.public_key.get())) {
    ERR_clear_error();
    throw IdentityError("Public key is not an EC key");
  }
  if (EVP_PKEY_eq(identity.private_key.get(), identity.public_key.get()) != 1) {
    ERR_clear_error();
    throw IdentityError("Public key does not match private key");
  }

  X509_NAME* subject = X509_get_subject_name(cert);
  if (first_name_entry(subject, NID_commonName) != agent_uuid)
    throw IdentityError("Certificate does not match agent UUID");
  // Compared with the full precision of the clock: a certificate made earlier
  // within the same second is already valid.
  const TimePoint now = clock().now();
  if (to_time_point(X509_get0_notAfter(cert)) <= now) throw IdentityError("Certificate is expired");
  if (to_time_point(X509_get0_notBefore(cert)) >= now) throw IdentityError("Certificate is not valid yet");
  auto org = first_name_entry(subject, NID_organizationName);
  if (!org || org->empty()) throw IdentityError("Certificate does not contain a valid organization UUID");
  identity.org_uuid = *org;
  if (first_name_entry(subject, NID_surname) != machine_guid_hash)
    throw IdentityError("Certificate does not match machine GUID hash");
  return identity;
}

std::string canonical_signing_text(const nlohmann::ordered_json& message) {
  std::string text;
  for (const auto& [key, value] : message.items()) text += key + ":" + plain_value(value) + ";";
  return text;
}

std::optional<MessageSignature> sign_message(const nlohmann::ordered_json& message, EVP_PKEY* agent_private_key,
                                             X509* agent_cert, EVP_PKEY* agent_public_key,
                                             const std::string& agent_uuid) {
  if (!agent_private_key) throw AgentKeyError("Agent Private Key is not set");
  if (!agent_cert) throw AgentKeyError("Agent Cert is not set");
  if (!agent_public_key) throw AgentKeyError("Agent Public Key is not set");
  if (agent_uuid.empty()) throw AgentKeyError("Agent UUID is not set");
  if (!is_ec(agent_private_key)) throw AgentKeyError("Agent Private Key is not an EC key");
  try {
    MessageSignature result;
    result.signature_b64 = sign_text(message, agent_private_key);
    spdlog::debug("Signature base64: {}", result.signature_b64);
    result.public_key_b64 = public_key_der_base64(agent_public_key);
    spdlog::debug("Base64 DER-Encoded Public Key: {}", result.public_key_b64);
    return result;
  } catch (const std::exception& e) {
    ERR_clear_error();
    spdlog::error("sign_message: Unable to sign message {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> sign_message_server_key(const nlohmann::ordered_json& message,
                                                   const std::string& server_key_hex) {
  spdlog::debug("sign_message_server_key");
  try {
    KeyPtr key = der_private_key(crypto_utils::hex_decode(server_key_hex));
    if (!is_ec(key.get())) throw std::invalid_argument("join key is not an EC key");
    std::string signature = sign_text(message, key.get());
    spdlog::debug("Signature base64: {}", signature);
    return signature;
  } catch (const std::exception& e) {
    ERR_clear_error();
    spdlog::error("sign_message_server_key: Unable to sign message {}", e.what());
    return std::nullopt;
  }
}

std::string public_key_der_base64(EVP_PKEY* key) { return base64_encode(public_key_der(key)); }

std::string certificate_der_base64(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) throw_crypto("certificate encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return base64_encode(out);
}

std::optional<std::string> decrypt(const nlohmann::ordered_json& payload, EVP_PKEY* private_key) {
  std::string ciphertext, iv, tag, ephemeral, salt, info;
  try {
    ciphertext = payload_field(payload, "encrypted_b64");
    iv = payload_field(payload, "iv_b64");
    tag = payload_field(payload, "tag_b64");
    ephemeral = payload_field(payload, "ephemeral_pub_b64");
    salt = payload_field(payload, "salt_b64");
    info = payload_field(payload, "info_b64");
  } catch (const std::exception& e) {
    log_decrypt_failure(e);
    return std::nullopt;
  }
  return decrypt_bytes(ciphertext, private_key, ephemeral, iv, tag, salt, info);
}

std::optional<std::string> decrypt_bytes(const std::string& ciphertext, EVP_PKEY* private_key,
                                         const std::string& ephemeral_public_der, const std::string& iv,
                                         const std::string& tag, const std::string& salt, const std::string& info) {
  require_agent_private_key(private_key);
  try {
    return open_payload(ciphertext, private_key, ephemeral_public_der, iv, tag, salt, info);
  } catch (const std::exception& e) {
    log_decrypt_failure(e);
    return std::nullopt;
  }
}

nlohmann::ordered_json encrypt_str(const std::string& plain_str, EVP_PKEY* recipient_public_key) {
  if (!recipient_public_key) throw CryptoError("Recipient public key is not set");
  KeyPtr ephemeral = generate_p256_key();
  const std::string salt = random_bytes(HKDF_SALT_BYTES);
  const std::string info = PAYLOAD_INFO;
  const std::string key = hkdf_sha256(ecdh_shared_secret(ephemeral.get(), recipient_public_key), salt, info);
  const std::string iv = random_bytes(GCM_IV_BYTES);

  CipherCtxPtr ctx(check(EVP_CIPHER_CTX_new(), "cipher context"));
  check_ok(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)), "AES-GCM init");
  std::string ciphertext(plain_str.size(), '\0');
  int len = 0;
  if (!plain_str.empty()) {
    check_ok(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &len, bytes(plain_str),
                               int_length(plain_str)),
             "AES-GCM");
  }
  int final_len = 0;
  check_ok(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + len, &final_len),
           "AES-GCM final");
  std::string tag(GCM_TAG_BYTES, '\0');
  check_ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()),
           "AES-GCM tag");

  nlohmann::ordered_json payload;
  payload["encrypted_b64"] = base64_encode(ciphertext);
  payload["iv_b64"] = base64_encode(iv);
  payload["tag_b64"] = base64_encode(tag);
  payload["ephemeral_pub_b64"] = public_key_der_base64(ephemeral.get());
  payload["salt_b64"] = base64_encode(salt);
  payload["info_b64"] = base64_encode(info);
  return payload;
}

}  // namespace zavro_agent::utils::jwt_utils
