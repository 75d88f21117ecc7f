#include "support/test_server_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/openssl_ptr.h"

namespace zavro_test::server_crypto {

namespace {

using zavro_agent::utils::openssl::bio_text;
using zavro_agent::utils::openssl::BioPtr;
using zavro_agent::utils::openssl::CertPtr;
using zavro_agent::utils::openssl::MdCtxPtr;

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(what + ": " + buf);
}

template <typename T>
T* check(T* value, const char* what) {
  if (!value) fail(what);
  return value;
}

void check_ok(int rc, const char* what) {
  if (rc <= 0) fail(what);
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string certificate_pem(X509* cert) {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check_ok(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check_ok(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "X509V3_EXT_conf_nid");
  int rc = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check_ok(rc, "X509_add_ext");
}

CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, const std::string& organisation) {
  CertPtr cert(check(X509_new(), "X509_new"));
  check_ok(X509_set_version(cert.get(), 2), "X509_set_version");
  std::string serial = random_bytes(16);
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = check(BN_bin2bn(bytes(serial), static_cast<int>(serial.size()), nullptr), "BN_bin2bn");
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  check(sn, "BN_to_ASN1_INTEGER");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, bytes(organisation), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes(common_name), -1, -1, 0);
  check_ok(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
  return cert;
}

}  // namespace

KeyPtr generate_rsa_key(int bits) { return KeyPtr(check(EVP_RSA_gen(bits), "EVP_RSA_gen")); }

KeyPtr generate_ec_key() { return KeyPtr(check(EVP_EC_gen("P-256"), "EVP_EC_gen")); }

KeyPtr load_private_key_pem(const std::string& path) {
  BioPtr bio(check(BIO_new_file(path.c_str(), "r"), "BIO_new_file"));
  return KeyPtr(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_PrivateKey"));
}

std::string public_key_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  if (len <= 0) fail("i2d_PUBKEY");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string certificate_public_key_der(std::string_view certificate_der) {
  const unsigned char* p = bytes(certificate_der);
  CertPtr cert(check(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())), "d2i_X509"));
  return public_key_der(check(X509_get0_pubkey(cert.get()), "X509_get0_pubkey"));
}

KeyPtr public_key_from_der(std::string_view der) {
  const unsigned char* p = bytes(der);
  return KeyPtr(check(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), "d2i_PUBKEY"));
}

std::string private_key_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int len = i2d_PrivateKey(key, &out);
  if (len <= 0) fail("i2d_PrivateKey");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string sha256(std::string_view data) {
  return zavro_agent::utils::crypto_utils::hex_decode(zavro_agent::utils::crypto_utils::sha256_hex(data));
}

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  check_ok(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)), "RAND_bytes");
  return out;
}

std::string base64url(std::string_view data) {
  std::string text = zavro_agent::utils::crypto_utils::base64_encode(data);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string rsa_sign_sha256(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr ctx(check(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  check_ok(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), "EVP_DigestSignInit");
  size_t len = 0;
  check_ok(EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()), "EVP_DigestSign");
  std::string sig(len, '\0');
  check_ok(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data), data.size()),
           "EVP_DigestSign");
  sig.resize(len);
  return sig;
}

bool ecdsa_verify_sha256(EVP_PKEY* public_key, std::string_view data, std::string_view der_signature) {
  if (!public_key || EVP_PKEY_get_base_id(public_key) != EVP_PKEY_EC) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, public_key) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes(der_signature), der_signature.size(), bytes(data), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

TlsIdentity make_tls_identity(const std::string& ca_name, const std::string& alt_names) {
  KeyPtr ca_key = generate_ec_key();
  CertPtr ca = new_certificate(ca_key.get(), ca_name, "Zavro Test");
  check_ok(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "X509_set_issuer_name");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check_ok(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), "X509_sign");

  KeyPtr key = generate_ec_key();
  CertPtr cert = new_certificate(key.get(), "localhost", "Zavro Test Server");
  check_ok(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())), "X509_set_issuer_name");
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt_names.c_str());
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check_ok(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), "X509_sign");

  return {certificate_pem(ca.get()), certificate_pem(cert.get()), private_key_pem(key.get())};
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = const_cast<Bytef*>(bytes(data));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string make_jwt(const nlohmann::ordered_json& claims, std::string_view secret) {
  const nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(), bytes(signing_input),
                 signing_input.size(), mac, sizeof mac, &mac_len))
    fail("EVP_Q_mac");
  return signing_input + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), mac_len));
}

}  // namespace zavro_test::server_crypto
