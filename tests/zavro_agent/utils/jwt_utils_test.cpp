#include "zavro_agent/utils/jwt_utils.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/test_support.h"
#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/crypto_utils.h"

namespace ju = zavro_agent::utils::jwt_utils;
namespace cu = zavro_agent::utils::crypto_utils;
using json = nlohmann::ordered_json;
using namespace zavro_test;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "3f2b8c4e-1d7a-4b6e-9c2f-5a8d7e6b4c31";
const std::string kOrg = "9a1c2e3f-4b5d-4e6f-8a7b-0c1d2e3f4a5b";
const std::string kHost = "web-01.example.test";
const std::string kHash = std::string(40, 'a');

// A clock standing still at a chosen instant.
class FixedClock : public zavro_agent::utils::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : now_(t) {}
  std::chrono::system_clock::time_point now() override { return now_; }
  void set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  std::chrono::system_clock::time_point now_;
};

std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

ju::KeyPtr p256_key() { return ju::KeyPtr(EVP_EC_gen("P-256")); }
ju::KeyPtr ed25519_key() { return ju::KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

std::string der_private(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The stored key, read by OpenSSL directly with the agent's pass phrase.
ju::KeyPtr read_stored_key(const fs::path& root, const std::string& uuid) {
  const std::string pem = read_text(ju::private_key_path(root));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::string pass = ju::get_private_key_password(uuid);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass.data());
  BIO_free(bio);
  return ju::KeyPtr(key);
}

ju::CertPtr read_stored_cert(const fs::path& root) {
  const std::string pem = read_text(ju::certificate_path(root));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return ju::CertPtr(cert);
}

std::string name_entry(X509_NAME* name, int index) {
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

// A certificate made by the test, to put what create_keys never writes on disk.
struct CertSpec {
  std::vector<std::pair<int, std::string>> subject;
  EVP_PKEY* public_key;
  time_t not_before;
  time_t not_after;
};

void write_cert(const fs::path& root, const CertSpec& wanted) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [nid, value] : wanted.subject)
    X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  X509_set_issuer_name(cert, name);
  ASN1_TIME_set(X509_getm_notBefore(cert), wanted.not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert), wanted.not_after);
  X509_set_pubkey(cert, wanted.public_key);
  ju::KeyPtr signer = p256_key();  // load_keys does not check the certificate's own signature
  X509_sign(cert, signer.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  std::ofstream(ju::certificate_path(root), std::ios::trunc) << bio_text(bio);
}

std::vector<std::pair<int, std::string>> good_subject() {
  return {
      {NID_organizationName, kOrg}, {NID_organizationalUnitName, kHost}, {NID_commonName, kUuid}, {NID_surname, kHash}};
}

std::vector<std::pair<int, std::string>> subject_without(int nid) {
  auto s = good_subject();
  std::erase_if(s, [nid](const auto& e) { return e.first == nid; });
  return s;
}

std::vector<std::pair<int, std::string>> subject_with(int nid, const std::string& value) {
  auto s = good_subject();
  for (auto& e : s)
    if (e.first == nid) e.second = value;
  return s;
}

bool verify(EVP_PKEY* key, const std::string& text, const std::string& signature_b64) {
  const std::string sig = cu::base64_decode(signature_b64);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  return rc == 1;
}

// Catches what the code logs (every level) while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), previous_(spdlog::default_logger()) {
    sink_->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has_line_starting(const std::string& start) const {
    for (const auto& l : lines())
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }
  bool mentions(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- identity

TEST(JwtUtilsIdentity, PassPhraseIsBuiltInTextAndUuid) {
  EXPECT_EQ(ju::get_private_key_password(kUuid), std::string(zavro_agent::build_settings::KEY_PASSPHRASE_TEXT) + kUuid);
  EXPECT_EQ(ju::get_private_key_password(kUuid).size(), 56u);
}

TEST(JwtUtilsIdentity, MachineDigestIsSha1OfIdSeparatorAndSalt) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string text =
      nil + zavro_agent::build_settings::MACHINE_DIGEST_SEPARATOR + zavro_agent::build_settings::MACHINE_DIGEST_SALT;
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  EXPECT_EQ(ju::machine_identity_digest(nil), hex(std::string(reinterpret_cast<char*>(md), len)));
  EXPECT_NE(ju::machine_identity_digest(nil), ju::machine_identity_digest("another machine"));
}

TEST(JwtUtilsIdentity, CreateWritesPrivateFilesInTraditionalEncryptedForm) {
  TempDir root;
  fs::create_directories(root / "certs");
  fs::permissions(root / "certs", fs::perms(0755));
  ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);

  EXPECT_EQ(mode_of(root / "certs"), 0700u);
  EXPECT_EQ(mode_of(ju::private_key_path(root.path())), 0600u);
  EXPECT_EQ(mode_of(ju::certificate_path(root.path())), 0600u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "certs")) ++files;
  EXPECT_EQ(files, 2u) << "no temporary files are left behind";

  const std::string pem = read_text(ju::private_key_path(root.path()));
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,", 0), 0u)
      << pem.substr(0, 120);
  EXPECT_FALSE(read_stored_key(root.path(), "00000000-0000-0000-0000-000000000000")) << "other pass phrase opens it";
  ju::KeyPtr key = read_stored_key(root.path(), kUuid);
  ASSERT_TRUE(key);
  char curve[64] = {};
  EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
}

TEST(JwtUtilsIdentity, CertificateCarriesIdentityAndSignsItself) {
  TempDir root;
  ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
  ju::CertPtr cert = read_stored_cert(root.path());
  ASSERT_TRUE(cert);
  ju::KeyPtr key = read_stored_key(root.path(), kUuid);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 4);
  const int nids[] = {NID_organizationName, NID_organizationalUnitName, NID_commonName, NID_surname};
  const std::string values[] = {kOrg, kHost, kUuid, kHash};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, i))), nids[i]) << i;
    EXPECT_EQ(name_entry(subject, i), values[i]);
  }
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);

  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(seconds, 0);
  int skew_days = 0, skew_seconds = 0;
  ASN1_TIME_diff(&skew_days, &skew_seconds, X509_get0_notBefore(cert.get()), nullptr);
  EXPECT_EQ(skew_days, 0);
  EXPECT_GE(skew_seconds, -1) << "time() may lag the precise clock by a tick";
  EXPECT_LE(skew_seconds, 5);
}

TEST(JwtUtilsIdentity, CreatedIdentityLoadsAtOnceManyTimes) {
  TempDir root;
  for (int round = 0; round < 5; ++round) {
    ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
    for (int i = 0; i < 10; ++i) {
      ju::AgentIdentity id = ju::load_keys(root.path(), kUuid, kHash);
      EXPECT_EQ(id.agent_uuid, kUuid);
      ASSERT_EQ(id.org_uuid, kOrg);
      ASSERT_TRUE(id.private_key && id.public_key && id.certificate);
      EXPECT_EQ(EVP_PKEY_eq(id.private_key.get(), id.public_key.get()), 1);
    }
  }
}

// Made in 2027 (the end in UTCTime) and in 2042 (the end in GeneralizedTime).
TEST(JwtUtilsIdentity, ValidityBoundariesCountAtFullClockPrecision) {
  for (long long start : {1'800'000'000LL, 2'300'000'000LL}) {
    SCOPED_TRACE(start);
    TempDir root;
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(start));
    const auto end = t + std::chrono::days(7300);
    FixedClock clock(t + 500ms);
    ScopedClock scoped(clock);
    ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);  // starts at t, the second of its creation

    struct Case {
      std::chrono::system_clock::time_point now;
      const char* error;  // nullptr: loads
    } cases[] = {
        {t + 500ms, nullptr},  // the moment of creation
        {t + 1ns, nullptr},   {t, "Certificate is not valid yet"}, {t - 1s, "Certificate is not valid yet"},
        {end - 1ns, nullptr}, {end, "Certificate is expired"},     {end + 1s, "Certificate is expired"},
    };
    for (const auto& c : cases) {
      clock.set(c.now);
      SCOPED_TRACE(c.now.time_since_epoch().count());
      if (c.error) {
        try {
          ju::load_keys(root.path(), kUuid, kHash);
          ADD_FAILURE() << "loaded";
        } catch (const ju::IdentityError& e) {
          EXPECT_STREQ(e.what(), c.error);
        }
      } else {
        EXPECT_NO_THROW(ju::load_keys(root.path(), kUuid, kHash));
      }
    }
  }
}

struct LoadCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  std::string uuid = kUuid;
  std::string hash = kHash;
  std::string error;  // the whole text, or its start followed by "*"
};

std::vector<LoadCase> load_cases() {
  const time_t now = time(nullptr);
  const time_t later = now + 86400;
  auto with_cert = [=](std::vector<std::pair<int, std::string>> subject, time_t from = 0, time_t to = 0) {
    return [=](const fs::path& root) {
      ju::KeyPtr key = read_stored_key(root, kUuid);
      write_cert(root, {subject, key.get(), from ? from : now - 60, to ? to : later});
    };
  };
  return {
      {"missing key file", [](const fs::path& r) { fs::remove(ju::private_key_path(r)); }, kUuid, kHash,
       "Unable to read private key*"},
      {"missing certificate", [](const fs::path& r) { fs::remove(ju::certificate_path(r)); }, kUuid, kHash,
       "Unable to read certificate*"},
      {"other agent uuid opens no key", [](const fs::path&) {}, "11111111-2222-4333-8444-555555555555", kHash,
       "Unable to decrypt private key*"},
      {"damaged key file",
       [](const fs::path& r) {
         std::string pem = read_text(ju::private_key_path(r));
         pem[pem.size() / 2] ^= 0x01;
         std::ofstream(ju::private_key_path(r), std::ios::trunc) << pem;
       },
       kUuid, kHash, "Unable to decrypt private key*"},
      {"public key in place of the private key",
       [](const fs::path& r) {
         ju::CertPtr cert = read_stored_cert(r);
         BIO* bio = BIO_new(BIO_s_mem());
         PEM_write_bio_PUBKEY(bio, X509_get0_pubkey(cert.get()));
         std::ofstream(ju::private_key_path(r), std::ios::trunc) << bio_text(bio);
       },
       kUuid, kHash, "Unable to decrypt private key*"},
      {"damaged certificate",
       [](const fs::path& r) { std::ofstream(ju::certificate_path(r), std::ios::trunc) << "-----BEGIN CERTIFICATE"; },
       kUuid, kHash, "Unable to parse certificate*"},
      {"private key not EC",
       [](const fs::path& r) {
         ju::KeyPtr ed = ed25519_key();
         std::string pass = ju::get_private_key_password(kUuid);
         BIO* bio = BIO_new(BIO_s_mem());
         PEM_write_bio_PrivateKey(bio, ed.get(), EVP_aes_256_cbc(), reinterpret_cast<unsigned char*>(pass.data()),
                                  static_cast<int>(pass.size()), nullptr, nullptr);
         std::ofstream(ju::private_key_path(r), std::ios::trunc) << bio_text(bio);
       },
       kUuid, kHash, "Private key is not an EC key"},
      {"certificate key not EC",
       [=](const fs::path& r) {
         ju::KeyPtr ed = ed25519_key();
         write_cert(r, {good_subject(), ed.get(), now - 60, later});
       },
       kUuid, kHash, "Public key is not an EC key"},
      {"certificate of another key",
       [=](const fs::path& r) {
         ju::KeyPtr other = p256_key();
         write_cert(r, {good_subject(), other.get(), now - 60, later});
       },
       kUuid, kHash, "Public key does not match private key"},
      {"other common name", with_cert(subject_with(NID_commonName, "someone-else")), kUuid, kHash,
       "Certificate does not match agent UUID"},
      {"no common name", with_cert(subject_without(NID_commonName)), kUuid, kHash,
       "Certificate does not match agent UUID"},
      {"uuid checked before expiry", with_cert(subject_with(NID_commonName, "x"), now - 7200, now - 3600), kUuid, kHash,
       "Certificate does not match agent UUID"},
      {"expired", with_cert(good_subject(), now - 7200, now - 3600), kUuid, kHash, "Certificate is expired"},
      {"not valid yet", with_cert(good_subject(), now + 3600, now + 7200), kUuid, kHash,
       "Certificate is not valid yet"},
      {"no organisation", with_cert(subject_without(NID_organizationName)), kUuid, kHash,
       "Certificate does not contain a valid organization UUID"},
      {"empty organisation", with_cert(subject_with(NID_organizationName, "")), kUuid, kHash,
       "Certificate does not contain a valid organization UUID"},
      {"copied from another computer", [](const fs::path&) {}, kUuid, std::string(40, 'b'),
       "Certificate does not match machine GUID hash"},
      {"no surname", with_cert(subject_without(NID_surname)), kUuid, kHash,
       "Certificate does not match machine GUID hash"},
  };
}

TEST(JwtUtilsIdentity, EachFailedLoadCheckGivesItsText) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
    c.damage(root.path());
    try {
      ju::load_keys(root.path(), c.uuid, c.hash);
      ADD_FAILURE() << "loaded";
    } catch (const ju::IdentityError& e) {
      if (c.error.ends_with('*'))
        EXPECT_EQ(std::string(e.what()).rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << e.what();
      else
        EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(JwtUtilsIdentity, CreateReplacesTheOldIdentity) {
  TempDir root;
  ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
  ju::AgentIdentity first = ju::load_keys(root.path(), kUuid, kHash);
  ju::create_keys(root.path(), kUuid, kHost, "00000000-0000-0000-0000-000000000000", kHash);
  ju::AgentIdentity second = ju::load_keys(root.path(), kUuid, kHash);
  EXPECT_NE(EVP_PKEY_eq(first.private_key.get(), second.private_key.get()), 1);
  EXPECT_EQ(second.org_uuid, "00000000-0000-0000-0000-000000000000");
}

TEST(JwtUtilsIdentity, CreateReportsAnUnwritableFolder) {
  TempDir root;
  root.write("certs", "a file where the folder should be");
  EXPECT_THROW(ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash), std::system_error);
}

// ---------------------------------------------------------------- signing

TEST(JwtUtilsSigning, CanonicalTextOfEveryValueKind) {
  struct Case {
    json message;
    const char* text;
  } cases[] = {
      {json{{"agentUuid", "a1"}, {"timestampUtcIsoString", "t1"}}, "agentUuid:a1;timestampUtcIsoString:t1;"},
      {json{{"b", "2"}, {"a", "1"}}, "b:2;a:1;"},  // the record's order, not sorted
      {json{{"jwtLoginCount", nullptr}}, "jwtLoginCount:None;"},
      {json{{"t", true}, {"f", false}}, "t:True;f:False;"},
      {json{{"n", -42}, {"u", 18446744073709551615ull}}, "n:-42;u:18446744073709551615;"},
      {json{{"text", "a:b;c ü {\"x\": 1}"}}, "text:a:b;c ü {\"x\": 1};"},
      {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ju::canonical_signing_text(c.message), c.text);
  EXPECT_THROW(ju::canonical_signing_text(json{{"f", 1.5}}), std::invalid_argument);
  EXPECT_THROW(ju::canonical_signing_text(json{{"o", json::array()}}), std::invalid_argument);
}

TEST(JwtUtilsSigning, AgentSignatureVerifiesWithTheStoredCertificate) {
  TempDir root;
  ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
  ju::AgentIdentity id = ju::load_keys(root.path(), kUuid, kHash);
  const json message{{"agentUuid", "a1"}, {"jwtLoginCount", nullptr}, {"timestampUtcIsoString", "t1"}};

  auto result = ju::sign_message(message, id.private_key.get(), id.certificate.get(), id.public_key.get(), kUuid);
  ASSERT_TRUE(result);
  ju::CertPtr cert = read_stored_cert(root.path());
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  EXPECT_TRUE(verify(cert_key, "agentUuid:a1;jwtLoginCount:None;timestampUtcIsoString:t1;", result->signature_b64));
  EXPECT_FALSE(verify(cert_key, "agentUuid:a1;jwtLoginCount:0;timestampUtcIsoString:t1;", result->signature_b64));

  const std::string spki = cu::base64_decode(result->public_key_b64);
  EXPECT_EQ(spki.size(), 91u) << "P-256 SubjectPublicKeyInfo with an uncompressed point";
  EXPECT_EQ(static_cast<unsigned char>(spki[26]), 0x04);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  ju::KeyPtr decoded(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  EXPECT_EQ(EVP_PKEY_eq(decoded.get(), cert_key), 1);

  const std::string der = cu::base64_decode(ju::certificate_der_base64(id.certificate.get()));
  p = reinterpret_cast<const unsigned char*>(der.data());
  ju::CertPtr from_der(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(from_der);
  EXPECT_EQ(X509_cmp(from_der.get(), cert.get()), 0);
}

TEST(JwtUtilsSigning, MissingOrWrongAgentKeyIsAProgrammingError) {
  TempDir root;
  ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
  ju::AgentIdentity id = ju::load_keys(root.path(), kUuid, kHash);
  ju::KeyPtr ed = ed25519_key();
  EVP_PKEY* key = id.private_key.get();
  X509* cert = id.certificate.get();
  EVP_PKEY* pub = id.public_key.get();
  struct Case {
    EVP_PKEY* key;
    X509* cert;
    EVP_PKEY* pub;
    std::string uuid;
    const char* error;
  } cases[] = {
      {nullptr, cert, pub, kUuid, "Agent Private Key is not set"},
      {key, nullptr, pub, kUuid, "Agent Cert is not set"},
      {key, cert, nullptr, kUuid, "Agent Public Key is not set"},
      {key, cert, pub, "", "Agent UUID is not set"},
      {ed.get(), cert, pub, kUuid, "Agent Private Key is not an EC key"},
  };
  for (const auto& c : cases) {
    try {
      ju::sign_message(json{{"a", "b"}}, c.key, c.cert, c.pub, c.uuid);
      ADD_FAILURE() << c.error;
    } catch (const ju::AgentKeyError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_FALSE(ju::sign_message(json{{"a", json::array()}}, key, cert, pub, kUuid)) << "unsignable value";
}

TEST(JwtUtilsSigning, LogsOnlyTheDigestOfTheSignedText) {
  TempDir root;
  ju::create_keys(root.path(), kUuid, kHost, kOrg, kHash);
  ju::AgentIdentity id = ju::load_keys(root.path(), kUuid, kHash);
  ju::KeyPtr join = p256_key();
  const std::string join_hex = hex(der_private(join.get(), "type-specific"));
  const json message{{"username", kOrg}, {"password", "pw-secret-1"}};
  LogCapture log;

  auto signed_by_agent =
      ju::sign_message(message, id.private_key.get(), id.certificate.get(), id.public_key.get(), kUuid);
  ASSERT_TRUE(signed_by_agent);
  ASSERT_TRUE(ju::sign_message_server_key(message, join_hex));
  EXPECT_FALSE(ju::sign_message_server_key(message, "zz" + join_hex));

  EXPECT_TRUE(
      log.has_line_starting("SHA1 checksum of Joined Fields: " + cu::sha1_hex(ju::canonical_signing_text(message))));
  EXPECT_TRUE(log.has_line_starting("Signature base64: " + signed_by_agent->signature_b64));
  EXPECT_TRUE(log.has_line_starting("Base64 DER-Encoded Public Key: " + signed_by_agent->public_key_b64));
  EXPECT_TRUE(log.has_line_starting("sign_message_server_key: Unable to sign message "));
  EXPECT_FALSE(log.mentions("pw-secret-1"));
  EXPECT_FALSE(log.mentions(join_hex.substr(20, 40))) << "the join key stays out of the log";
}

TEST(JwtUtilsSigning, JoinKeyInBothDerFormsSigns) {
  ju::KeyPtr join = p256_key();
  const std::string sec1 = der_private(join.get(), "type-specific");
  const std::string pkcs8 = der_private(join.get(), "PrivateKeyInfo");
  ASSERT_NE(sec1, pkcs8);
  const json message{{"username", kOrg}, {"password", "pw"}, {"agentUuid", kUuid}};
  const std::string text = ju::canonical_signing_text(message);
  for (const std::string& hex_key : {hex(sec1), hex(pkcs8)}) {
    auto signature = ju::sign_message_server_key(message, hex_key);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verify(join.get(), text, *signature));
  }
  std::string upper = hex(sec1);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_TRUE(ju::sign_message_server_key(message, upper));
}

TEST(JwtUtilsSigning, UnusableJoinKeyGivesNothing) {
  ju::KeyPtr ed = ed25519_key();
  ju::KeyPtr join = p256_key();
  const std::string sec1_hex = hex(der_private(join.get(), "type-specific"));
  const std::string cases[] = {
      "",
      "not hex at all",
      sec1_hex.substr(1),                        // odd length
      sec1_hex.substr(0, sec1_hex.size() - 20),  // cut short
      hex("garbage bytes"),
      hex(der_private(ed.get(), "PrivateKeyInfo")),                   // not an EC key
      hex(cu::base64_decode(ju::public_key_der_base64(join.get()))),  // a public key
  };
  for (const auto& c : cases) {
    std::optional<std::string> result;
    EXPECT_NO_THROW(result = ju::sign_message_server_key(json{{"a", "b"}}, c)) << c;
    EXPECT_FALSE(result) << c;
  }
}

// ---------------------------------------------------------------- payloads

struct Vector {
  ju::KeyPtr key;
  std::string plaintext;
  json payload;
};

// Made by tests/fixtures/make_payload_vector.py with an independent
// implementation of the scheme (Python cryptography), then frozen.
Vector payload_vector() {
  const fs::path file = fs::path(ZAVRO_TEST_FIXTURES_DIR) / "payload_vector.json";
  const json v = json::parse(read_text(file));
  const std::string pem = v.at("private_key_pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Vector out{ju::KeyPtr(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)), v.at("plaintext"), v.at("payload")};
  BIO_free(bio);
  return out;
}

TEST(JwtUtilsPayload, RoundTrip) {
  ju::KeyPtr agent = p256_key();
  ju::KeyPtr other = p256_key();
  const std::string texts[] = {"", "{}", R"({"arg1":"echo grüße 🚀","password":"x"})", std::string(100000, 'z'),
                               "\xf0\x9f\x9a\x80"};
  for (const auto& text : texts) {
    json payload = ju::encrypt_str(text, agent.get());
    EXPECT_EQ(ju::decrypt(payload, agent.get()), text);
    EXPECT_EQ(ju::decrypt(payload, other.get()), std::nullopt) << "another agent's key";
  }
}

TEST(JwtUtilsPayload, EncryptedFormHasTheAgreedFields) {
  ju::KeyPtr agent = p256_key();
  json payload = ju::encrypt_str("twelve bytes", agent.get());
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"encrypted_b64", "iv_b64", "tag_b64", "ephemeral_pub_b64", "salt_b64",
                                            "info_b64"}));
  EXPECT_EQ(cu::base64_decode(payload["encrypted_b64"].get<std::string>()).size(), 12u);
  EXPECT_EQ(cu::base64_decode(payload["iv_b64"].get<std::string>()).size(), 12u);
  EXPECT_EQ(cu::base64_decode(payload["tag_b64"].get<std::string>()).size(), 16u);
  EXPECT_EQ(cu::base64_decode(payload["salt_b64"].get<std::string>()).size(), 16u);
  EXPECT_EQ(cu::base64_decode(payload["info_b64"].get<std::string>()), "action data");
  EXPECT_EQ(cu::base64_decode(payload["ephemeral_pub_b64"].get<std::string>()).size(), 91u);
  EXPECT_NE(ju::encrypt_str("twelve bytes", agent.get())["iv_b64"], payload["iv_b64"]);
}

TEST(JwtUtilsPayload, DecryptsTheIndependentlyMadeVector) {
  Vector v = payload_vector();
  ASSERT_TRUE(v.key);
  EXPECT_EQ(ju::decrypt(v.payload, v.key.get()), v.plaintext);
}

ju::KeyPtr public_key_from_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return ju::KeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Bits to flip in a field of n bytes: every bit of the first and last byte and
// one bit (moving along) of every byte between.
std::vector<size_t> flip_positions(size_t n) {
  std::vector<size_t> bits;
  for (size_t byte = 0; byte < n; ++byte) {
    if (byte == 0 || byte + 1 == n) {
      for (size_t b = 0; b < 8; ++b) bits.push_back(byte * 8 + b);
    } else {
      bits.push_back(byte * 8 + byte % 8);
    }
  }
  return bits;
}

// Single-bit flips in every field; each must make decryption fail. The one
// exception: bits of the ephemeral key's encoding that leave the key itself the
// same (the unused-bit count of its bit string, the hybrid point form); the
// payload then still opens, as it should.
TEST(JwtUtilsPayload, EverySingleBitFlipFails) {
  Vector v = payload_vector();
  const std::string ephemeral = cu::base64_decode(v.payload["ephemeral_pub_b64"].get<std::string>());
  ju::KeyPtr ephemeral_key = public_key_from_der(ephemeral);
  int same_key_flips = 0;
  for (const char* field : {"encrypted_b64", "iv_b64", "tag_b64", "salt_b64", "info_b64", "ephemeral_pub_b64"}) {
    const std::string original = cu::base64_decode(v.payload[field].get<std::string>());
    for (size_t bit : flip_positions(original.size())) {
      std::string flipped = original;
      flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      json payload = v.payload;
      payload[field] = cu::base64_encode(flipped);
      ju::KeyPtr flipped_key = field == std::string("ephemeral_pub_b64") ? public_key_from_der(flipped) : nullptr;
      if (flipped_key && EVP_PKEY_eq(flipped_key.get(), ephemeral_key.get()) == 1) {
        ++same_key_flips;
        EXPECT_EQ(ju::decrypt(payload, v.key.get()), v.plaintext) << field << " bit " << bit;
      } else {
        EXPECT_EQ(ju::decrypt(payload, v.key.get()), std::nullopt) << field << " bit " << bit;
      }
    }
  }
  EXPECT_LE(same_key_flips, 4);
}

TEST(JwtUtilsPayload, MalformedPayloadsFailCleanly) {
  Vector v = payload_vector();
  ju::KeyPtr ed = ed25519_key();
  ju::KeyPtr p384(EVP_EC_gen("P-384"));
  auto with = [&](const char* field, json value) {
    json p = v.payload;
    p[field] = std::move(value);
    return p;
  };
  auto without = [&](const char* field) {
    json p = v.payload;
    p.erase(field);
    return p;
  };
  auto b64_prefix = [&](const char* field, size_t n) {
    return with(field, cu::base64_encode(cu::base64_decode(v.payload[field].get<std::string>()).substr(0, n)));
  };
  const std::string iv = cu::base64_decode(v.payload["iv_b64"].get<std::string>());
  const std::string tag = cu::base64_decode(v.payload["tag_b64"].get<std::string>());
  struct Case {
    const char* name;
    json payload;
  } cases[] = {
      {"no encrypted_b64", without("encrypted_b64")},
      {"no iv_b64", without("iv_b64")},
      {"no tag_b64", without("tag_b64")},
      {"no ephemeral_pub_b64", without("ephemeral_pub_b64")},
      {"no salt_b64", without("salt_b64")},
      {"no info_b64", without("info_b64")},
      {"not base64", with("encrypted_b64", "@@@@")},
      {"missing padding", with("tag_b64", v.payload["tag_b64"].get<std::string>().substr(0, 22))},
      {"number", with("iv_b64", 12)},
      {"null", with("salt_b64", nullptr)},
      {"text instead of object", json(v.payload.dump())},
      {"array", json::array({v.payload})},
      {"null payload", json(nullptr)},
      {"short IV", b64_prefix("iv_b64", 8)},
      {"long IV", with("iv_b64", cu::base64_encode(iv + iv))},
      {"truncated tag", b64_prefix("tag_b64", 12)},
      {"long tag", with("tag_b64", cu::base64_encode(tag + "x"))},
      {"cut ciphertext", b64_prefix("encrypted_b64", 10)},
      {"empty ephemeral key", with("ephemeral_pub_b64", "")},
      {"cut ephemeral key", b64_prefix("ephemeral_pub_b64", 60)},
      {"ephemeral key on P-384", with("ephemeral_pub_b64", ju::public_key_der_base64(p384.get()))},
      {"ephemeral key not EC", with("ephemeral_pub_b64", ju::public_key_der_base64(ed.get()))},
      {"ephemeral key is the agent's own", with("ephemeral_pub_b64", ju::public_key_der_base64(v.key.get()))},
  };
  for (const auto& c : cases) {
    std::optional<std::string> result;
    EXPECT_NO_THROW(result = ju::decrypt(c.payload, v.key.get())) << c.name;
    EXPECT_EQ(result, std::nullopt) << c.name;
  }
}

TEST(JwtUtilsPayload, FailureIsLoggedWithoutThePlaintext) {
  Vector v = payload_vector();
  json tampered = v.payload;
  tampered["tag_b64"] = cu::base64_encode(std::string(16, 'x'));
  LogCapture log;
  EXPECT_EQ(ju::decrypt(v.payload, v.key.get()), v.plaintext);
  EXPECT_EQ(ju::decrypt(tampered, v.key.get()), std::nullopt);
  EXPECT_TRUE(log.has_line_starting("decrypt_str: Unable to decrypt string "));
  EXPECT_FALSE(log.mentions("s3cr3t"));
}

TEST(JwtUtilsPayload, PlaintextThatIsNotUtf8Fails) {
  ju::KeyPtr agent = p256_key();
  for (const std::string bad : {"\xff", "ok\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_EQ(ju::decrypt(ju::encrypt_str(bad, agent.get()), agent.get()), std::nullopt) << hex(bad);
}

TEST(JwtUtilsPayload, MissingOrWrongAgentKeyIsAProgrammingError) {
  Vector v = payload_vector();
  ju::KeyPtr ed = ed25519_key();
  try {
    ju::decrypt(v.payload, nullptr);
    ADD_FAILURE();
  } catch (const ju::AgentKeyError& e) {
    EXPECT_STREQ(e.what(), "Agent Private Key is not set");
  }
  try {
    ju::decrypt(v.payload, ed.get());
    ADD_FAILURE();
  } catch (const ju::AgentKeyError& e) {
    EXPECT_STREQ(e.what(), "Agent Private Key is not an EC key");
  }
  // A public key alone cannot open the payload.
  ju::KeyPtr public_only = public_key_from_der(cu::base64_decode(ju::public_key_der_base64(v.key.get())));
  EXPECT_EQ(ju::decrypt(v.payload, public_only.get()), std::nullopt);
}

}  // namespace
