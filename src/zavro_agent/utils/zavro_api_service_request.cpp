// ZavroApiService: one exchange with the server (libcurl), the check of the
// answer's signature and the certificate dump after a transport failure.
#include "zavro_agent/utils/zavro_api_service.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <cctype>
#include <cmath>
#include <memory>

#include <spdlog/spdlog.h>

#include "zavro_agent/constants/public_keys.h"
#include "zavro_agent/utils/bench_probe.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/curl_handle.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/url_utils.h"
#include "zavro_agent/utils/openssl_ptr.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::utils::zavro_api_service {

namespace {

using openssl::BioPtr;
using openssl::bio_text;

using string_utils::iequals;
using string_utils::to_lower;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Percent-encodes the bytes that may not stand in a URL at all (blanks,
// controls, non-ASCII, and a "%" that starts no escape); everything else,
// reserved characters included, stays as it is.
std::string requote(const std::string& url) { return url_utils::percent_encode(url, ":/?#[]@!$&'()*+,;=", true); }

std::string param_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string with_params(const std::string& url, const json& params) {
  std::string query;
  if (params.is_object()) {
    for (auto& [key, value] : params.items()) {
      if (value.is_null()) continue;
      query += (query.empty() ? "" : "&") + url_utils::form_encode(key) + "=" + url_utils::form_encode(param_text(value));
    }
  }
  if (query.empty()) return url;
  const size_t q = url.find('?');
  if (q == std::string::npos) return url + "?" + query;
  if (q + 1 == url.size()) return url + query;
  return url + "&" + query;
}

// The parts of a URL that the bearer rule and the certificate dump look at.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // only when the URL names one
  bool has_user = false;
};

std::optional<UrlParts> split_url(const std::string& url) {
  curl_handle::UrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  UrlParts parts;
  parts.scheme = to_lower(part(CURLUPART_SCHEME).value_or(""));
  parts.host = part(CURLUPART_HOST).value_or("");
  parts.port = part(CURLUPART_PORT);
  parts.has_user = part(CURLUPART_USER).has_value();
  return parts;
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// An answer body handed on to the caller's sink, with its SHA-256 digest
// taken on the way for the signature check.
struct StreamedBody {
  const std::function<bool(std::string_view)>* sink = nullptr;
  openssl::MdCtxPtr digest{EVP_MD_CTX_new()};
  bool refused = false;

  StreamedBody() {
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("unable to start a SHA-256 digest");
  }
  std::string final_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(digest.get(), out, &len) != 1) throw std::runtime_error("unable to end a SHA-256 digest");
    return std::string(reinterpret_cast<char*>(out), len);
  }
};

size_t stream_body(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<StreamedBody*>(target);
  const std::string_view piece(data, size * count);
  if (EVP_DigestUpdate(body->digest.get(), piece.data(), piece.size()) != 1 || !(*body->sink)(piece)) {
    body->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return piece.size();
}

// A request body read from a file while it is sent.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

struct FileBody {
  FilePtr file;
  curl_off_t length = 0;    // bytes to send
  curl_off_t position = 0;  // bytes read so far
  bool ended_early = false;
};

size_t read_file_body(char* buffer, size_t size, size_t count, void* source) {
  auto* body = static_cast<FileBody*>(source);
  const curl_off_t left = body->length - body->position;
  if (left <= 0) return 0;
  const size_t want = std::min(size * count, static_cast<size_t>(left));
  const size_t got = std::fread(buffer, 1, want, body->file.get());
  // A file that ends early (or fails) must not pass as a complete body.
  if (got == 0) {
    body->ended_early = true;
    return CURL_READFUNC_ABORT;
  }
  body->position += static_cast<curl_off_t>(got);
  return got;
}

// libcurl rewinds the body when it sends the request again on a new
// connection (a kept-alive one that the server had closed).
int seek_file_body(void* source, curl_off_t offset, int origin) {
  auto* body = static_cast<FileBody*>(source);
  if (origin != SEEK_SET || offset < 0 || offset > body->length) return CURL_SEEKFUNC_CANTSEEK;
  if (fseeko(body->file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
  body->position = offset;
  return CURL_SEEKFUNC_OK;
}

std::string sha256_raw(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("unable to compute a SHA-256 digest");
  return std::string(reinterpret_cast<char*>(out), len);
}

size_t append_header(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(target);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response begins (after 100 Continue or a proxy's answer)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

class TransportError : public std::runtime_error {
 public:
  TransportError(CURLcode code, const std::string& text) : std::runtime_error(text), code(code) {}
  CURLcode code;
};

// What the connections of a client depend on: when any of it changes, kept
// connections are dropped and new ones made. The CA file counts with its
// identity on disk, so a replaced trust store is never trusted through a
// connection verified against the old one.
std::string connection_key(const http_utils::SessionOptions& options) {
  std::string key = options.https_proxy + '\n' + (options.verify ? "verify" : "no-verify") + '\n' +
                    (options.trust == http_utils::Trust::SystemStore ? "system" : "agent-ca") + '\n' +
                    options.ca_file.string();
  struct stat st {};
  if (::stat(options.ca_file.c_str(), &st) == 0) {
    key += '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) +
           ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
  }
  return key;
}

// The first certificate the server presented, as DER.
std::optional<std::string> first_certificate_der(CURL* curl) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
    return std::nullopt;
  for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
    std::string_view entry(item->data);
    if (entry.substr(0, 5) != "Cert:") continue;
    BioPtr bio(BIO_new_mem_buf(item->data + 5, static_cast<int>(entry.size() - 5)));
    openssl::CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) break;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) break;
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
  }
  ERR_clear_error();
  return std::nullopt;
}

std::optional<std::string> name_entry(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Subject, issuer, serial number, validity and alternative names, one per line.
std::string certificate_fields(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  BIO_puts(bio.get(), "subject: ");
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  BIO_puts(bio.get(), "\nissuer: ");
  X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253);
  BIO_puts(bio.get(), "\nserialNumber: ");
  i2a_ASN1_INTEGER(bio.get(), X509_get0_serialNumber(cert));
  BIO_puts(bio.get(), "\nnotBefore: ");
  ASN1_TIME_print(bio.get(), X509_get0_notBefore(cert));
  BIO_puts(bio.get(), "\nnotAfter: ");
  ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert));
  BIO_puts(bio.get(), "\nsubjectAltName: ");
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      if (i) BIO_puts(bio.get(), ", ");
      GENERAL_NAME_print(bio.get(), sk_GENERAL_NAME_value(names, i));
    }
    GENERAL_NAMES_free(names);
  }
  return bio_text(bio.get());
}

// A host name as part of a file name: only letters, digits, "-" and "_".
std::string file_name_part(const std::string& host) {
  std::string out = host;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  return out;
}

// RSASSA-PKCS1-v1_5 with SHA-256, checked against the body's digest.
bool rsa_signature_valid(const std::string& public_key_der, const std::string& signature,
                         const std::string& body_sha256) {
  const unsigned char* p = bytes(public_key_der);
  openssl::KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), bytes(signature), signature.size(), bytes(body_sha256),
                                  body_sha256.size()) == 1;
  ERR_clear_error();
  return ok;
}

RequestResult failure(std::optional<HttpResponse> response, const std::string& error) {
  return {false, std::move(response), error};
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

json HttpResponse::parse_json() const { return json_utils::parse_json(body); }

RequestResult ZavroApiService::request(std::string_view type, const std::string& url, const RequestOptions& options) {
  const TokenState token = token_state();
  const std::string expanded =
      expand(url, options.log_info_level, options.host, options.data_for_url_expand, token, server_config());
  // A URL the caller gave whole may carry credentials or a signed query: it
  // is logged without them. Expanded templates hold nothing of the kind.
  const bool given_whole = !url.starts_with("/");
  const std::string shown = given_whole ? url_utils::loggable_url(expanded) : expanded;
  const std::string scheme = to_lower(expanded.substr(0, 8));
  if (scheme != "https://" && scheme.substr(0, 7) != "http://")
    return failure(std::nullopt, "URL " + shown + " is not starting with http or https");

  std::vector<std::string> headers;
  for (const auto& [name, value] : options.headers) headers.push_back(name + ": " + value);
  if (token.token && token.aud) {
    auto parts = split_url(expanded);
    const std::string location = parts ? parts->host + (parts->port ? ":" + *parts->port : "") : "";
    if (parts && parts->scheme == "https" && !parts->has_user && location == *token.aud)
      headers.push_back("Authorization: Bearer " + *token.token);
    else
      spdlog::warn("JWT token not valid for {}, don't use it", shown);
  }
  const double timeout = options.timeout.value_or(DEFAULT_TIMEOUT_SECONDS);
  const std::string target = requote(with_params(expanded, options.params));
  const std::string method = string_utils::to_upper(type);

  HttpResponse response;
  response.url = target;
  std::optional<std::string> body_sha256;  // of a streamed body
  const std::shared_ptr<const http_utils::HttpsConfigStore> https_store = https_config_store();
  try {
    std::string body;
    bool has_body = false;
    std::optional<FileBody> body_file;
    if (options.data && !options.data->empty()) {
      body = *options.data;
      has_body = true;
    } else if (!options.json && options.body_file) {
      body_file.emplace();
      body_file->file.reset(std::fopen(options.body_file->c_str(), "rbe"));
      struct stat st {};
      if (!body_file->file || ::fstat(fileno(body_file->file.get()), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "unable to read " + options.body_file->string());
      if (!S_ISREG(st.st_mode)) throw std::runtime_error(options.body_file->string() + " is not a regular file");
      body_file->length = options.body_file_length ? static_cast<curl_off_t>(*options.body_file_length)
                                                   : static_cast<curl_off_t>(st.st_size);
      has_body = true;
    } else if (options.json) {
      body = options.json->dump();  // throws type_error for text that is not UTF-8
      has_body = true;
      const bool typed = std::any_of(options.headers.begin(), options.headers.end(),
                                     [](const auto& h) { return iequals(h.first, "content-type"); });
      if (!typed) headers.push_back("Content-Type: application/json");
    }
    // libcurl would announce bodies over 1 KiB with "Expect: 100-continue" and
    // wait a round trip (or a whole second) before sending them.
    if (has_body) headers.push_back("Expect:");

    const http_utils::SessionOptions session = http_utils::get_configured_session(agent_root_, https_store.get());
    const std::string key = connection_key(session);
    curl_handle::EasyHandle handle = connections_->take(key);
    const curl_handle::SlistPtr header_list = curl_handle::header_list(headers);
    CURL* c = handle.get();
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    std::optional<StreamedBody> streamed;
    if (options.body_sink) {
      streamed.emplace();
      streamed->sink = &options.body_sink;
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &*streamed);
    } else {
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
    if (method == "GET" && !has_body) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body_file) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, body_file->length);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file_body);
        curl_easy_setopt(c, CURLOPT_READDATA, &*body_file);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seek_file_body);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &*body_file);
      } else if (method == "POST" || has_body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      }
    }
    http_utils::apply_session_options(c, session, target);
    bench_probe::mark("perform");
    const CURLcode code = curl_easy_perform(c);
    connections_opened_ += handle.new_connections();
    // After a failure the handle and whatever connection it holds are dropped.
    if (code != CURLE_OK) {
      // The caller's refusal is no transport failure (no certificate dump, no trust-store switch).
      if (streamed && streamed->refused) throw std::runtime_error("the answer's body could not be stored");
      if (body_file && body_file->ended_early)
        throw std::runtime_error(options.body_file->string() + " ended before " + std::to_string(body_file->length) +
                                 " bytes were read");
      throw TransportError(code, handle.error_text(code));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status_code);
    if (streamed) body_sha256 = streamed->final_digest();
    // Kept, with its connection, for the next request.
    connections_->give_back(std::move(handle), key);
  } catch (const nlohmann::json::type_error& e) {
    spdlog::info("url: {}", shown);
    spdlog::error("Unable to send request, got exception {}", e.what());
    return failure(std::nullopt, std::string("Type Error ") + e.what());
  } catch (const TransportError& e) {
    if (e.code == CURLE_OPERATION_TIMEDOUT) {
      spdlog::info("Timeout: Unable to send request, got exception {}", e.what());
      return failure(std::nullopt, std::string("Timeout ") + e.what());
    }
    spdlog::info("RequestException: Unable to send request, got exception {}", e.what());
    ssl_error_ = true;
    dump_server_certificate(expanded, std::min(timeout, CERTIFICATE_DUMP_TIMEOUT_SECONDS));
    return failure(std::nullopt, std::string("Request Exception ") + e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Unable to send request, got exception {}", e.what());
    return failure(std::nullopt, std::string("Exception ") + e.what());
  }

  if (response.status_code != 200) {
    if (!response.body.empty()) spdlog::info("{}", response.body);
    spdlog::warn("calling {} not possible. got http {}", shown, response.status_code);
    const long status = response.status_code;
    return failure(std::move(response), "Wrong Status Code " + std::to_string(status));
  }
  if (options.validate) {
    RequestResult checked = body_sha256 ? validate_respoinse_digest(std::move(response), *body_sha256)
                                        : validate_respoinse(std::move(response));
    if (!checked.ok) return failure(std::move(checked.response), "Certificate missmatch");
    response = std::move(*checked.response);
  }
  if (ssl_error_.exchange(false)) spdlog::info("SSL error resolved");
  return {true, std::move(response), std::nullopt};
}

RequestResult ZavroApiService::validate_respoinse(HttpResponse response) const {
  const std::string digest = sha256_raw(response.body);
  return validate_respoinse_digest(std::move(response), digest);
}

RequestResult ZavroApiService::validate_respoinse_digest(HttpResponse response, const std::string& body_sha256) const {
  auto fail = [&](const std::string& text) {
    spdlog::critical("{}", text);
    return failure(std::move(response), text);
  };
  const auto hash_b64 = response.header("X-MYHASH-B64");
  const auto sign_b64 = response.header("X-MYSIGN-B64");
  const auto pub_b64 = response.header("X-MYPUB-B64");
  if (!hash_b64 || !sign_b64 || !pub_b64) return fail("Missing Header X-MYHASH-B64 or X-MYSIGN-B64 or X-MYPUB-B64");
  std::string hash, signature, public_key;
  try {
    hash = crypto_utils::base64_decode_lenient(*hash_b64);
    signature = crypto_utils::base64_decode_lenient(*sign_b64);
    public_key = crypto_utils::base64_decode_lenient(*pub_b64);
  } catch (const std::exception& e) {
    return fail(std::string("Unable to decode the signature headers: ") + e.what());
  }
  const auto& pinned = constants::public_keys::ZAVRO_SERVER_PUBLIC_KEY_LIST;
  const bool known = std::any_of(pinned.begin(), pinned.end(), [&](std::string_view key) {
    return crypto_utils::base64_decode_lenient(key) == public_key;
  });
  if (!known) return fail("Wrong Public Key " + *pub_b64 + "/" + crypto_utils::hex_encode(public_key));
  const std::string computed = crypto_utils::hex_encode(body_sha256);
  if (computed != crypto_utils::hex_encode(hash)) return fail("Hash Missmatch " + computed + "/" + crypto_utils::hex_encode(hash));
  if (!rsa_signature_valid(public_key, signature, body_sha256)) return fail("Hash not correctly signed by ZAVRO " + *pub_b64);
  spdlog::debug("Message signature ok");
  return {true, std::move(response), std::nullopt};
}

CertificateDump ZavroApiService::dump_server_certificate(const std::string& url, double timeout_seconds) const {
  CertificateDump dump;
  try {
    auto parts = split_url(url);
    if (!parts || parts->host.empty()) throw std::runtime_error("no host in " + url);
    const std::string port = parts->port.value_or("443");
    const std::string address = "https://" + parts->host + ":" + port + "/";

    // A handle of its own: the dump must not verify, and its connection is not kept.
    curl_handle::EasyHandle handle;
    CURL* c = handle.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout_seconds * 1000)));
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) throw std::runtime_error(handle.error_text(code));
    const auto der = first_certificate_der(c);
    if (!der) {
      spdlog::info("ssock.getpeercert: Could not retrieve certificate.");
      dump.text = "Could not retrieve certificate.";
      return dump;
    }

    const fs::path log_dir = agent_root_ / "log";
    fs::create_directories(log_dir);
    const std::string base = "extracted_" + file_name_part(parts->host);
    const fs::path der_path = log_dir / (base + ".crt");
    fs_utils::write_file_atomic(der_path, *der, 0644);
    spdlog::info("DER Certificate stored as: {}", der_path.string());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    openssl::CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    BioPtr pem_bio(BIO_new(BIO_s_mem()));
    if (!cert || !pem_bio || PEM_write_bio_X509(pem_bio.get(), cert.get()) != 1)
      throw std::runtime_error("unable to convert the certificate to PEM");
    const std::string pem = bio_text(pem_bio.get());
    spdlog::info("PEM Certificate for {}:{}:\n{}", parts->host, port, pem);
    const fs::path pem_path = log_dir / (base + ".pem");
    fs_utils::write_file_atomic(pem_path, pem, 0644);
    spdlog::info("PEM Certificate stored as: {}", pem_path.string());
    dump.der_path = der_path;
    dump.pem_path = pem_path;
    dump.pem = pem;

    spdlog::info("Extracted Certificate Information:\n{}", certificate_fields(cert.get()));
    const auto common_name = name_entry(X509_get_subject_name(cert.get()), NID_commonName);
    const auto organisation = name_entry(X509_get_issuer_name(cert.get()), NID_organizationName);
    dump.text = "Common Name: " + common_name.value_or("None") + "\n" +
                "Issuer Organization Name: " + organisation.value_or("None") + "\n";
  } catch (const std::exception& e) {
    spdlog::error("Error retrieving certificate: {}", e.what());
    dump = CertificateDump{};
    dump.text = std::string("Error retrieving certificate: ") + e.what();
  }
  ERR_clear_error();
  return dump;
}

}  // namespace zavro_agent::utils::zavro_api_service
