#include "zavro_agent/actions/download_legacy/legacy_download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/curl_handle.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/openssl_ptr.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_agent::actions::download_legacy {

namespace {

namespace zas = utils::zavro_api_service;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The body on its way to disk: a temporary file beside the target that
// becomes the target only by commit(); otherwise it is removed. The SHA-1
// and the size are taken while it is written.
class PartialFile {
 public:
  // The name of the file is known only from the answer; until then it is
  // written under this one.
  static constexpr const char* PROVISIONAL_NAME = "download";

  explicit PartialFile(const fs::path& directory)
      : file_(directory / PROVISIONAL_NAME, {.mode = 0644, .exact_mode = true, .sync = true}),
        sha1_(EVP_MD_CTX_new()) {
    if (!sha1_ || EVP_DigestInit_ex(sha1_.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("unable to start SHA-1");
  }

  bool write(std::string_view piece) {
    try {
      file_.write(piece);
    } catch (const std::exception& e) {
      spdlog::error("{}", e.what());
      return false;
    }
    EVP_DigestUpdate(sha1_.get(), piece.data(), piece.size());
    size_ += piece.size();
    return true;
  }
  // Makes the complete body the file of that name in the folder (replacing one).
  void commit(const std::string& name) { file_.commit_as(name); }
  std::string sha1_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha1_.get(), digest, &len);
    return utils::crypto_utils::hex_encode(std::string_view(reinterpret_cast<char*>(digest), len));
  }
  std::uint64_t size() const { return size_; }

 private:
  utils::fs_utils::AtomicFileWriter file_;
  utils::openssl::MdCtxPtr sha1_;
  std::uint64_t size_ = 0;
};

// An answer of either way of fetching.
struct Answer {
  long status = 0;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (utils::string_utils::iequals(key, name)) return value;
    return std::nullopt;
  }
};

size_t collect_header(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<Headers*>(target);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    headers->clear();  // the next answer of a redirect chain
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

size_t write_body(char* data, size_t size, size_t count, void* target) {
  auto* file = static_cast<PartialFile*>(target);
  return file->write(std::string_view(data, size * count)) ? size * count : CURL_WRITEFUNC_ERROR;
}

// The plain request to an outside server: redirects followed (http and https
// only), no proxy, certificates checked against the agent's own CA file.
// Nothing when no answer with a status below 400 came; why tells the reason.
std::optional<Answer> fetch_external(const std::string& url, const fs::path& agent_root, PartialFile& file,
                                     std::string& why) {
  utils::curl_handle::EasyHandle handle;
  CURL* c = handle.get();
  Answer answer;
  const std::string ca_file = utils::http_utils::agent_ca_file(agent_root).string();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, EXTERNAL_CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, EXTERNAL_STALL_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &file);
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    why = handle.error_text(code);
    return std::nullopt;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.status >= 400) {
    why = "status " + std::to_string(answer.status);
    return std::nullopt;
  }
  return answer;
}

bool has_control_character(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool is_accepted_url(std::string_view url) {
  // "http://" or "https://", then a name of at least two dot-separated labels
  // of letters, digits, "_" and "-"; what follows the second label is not looked at.
  const auto in_label = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  const auto label_length = [&](std::size_t at) {
    std::size_t end = at;
    while (end < url.size() && in_label(url[end])) ++end;
    return end - at;
  };
  std::size_t at = 0;
  if (url.starts_with("https://"))
    at = 8;
  else if (url.starts_with("http://"))
    at = 7;
  else
    return false;
  const std::size_t first = label_length(at);
  at += first;
  return first > 0 && at < url.size() && url[at] == '.' && label_length(at + 1) > 0;
}

std::string url_origin(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

std::optional<std::string> filename_from_content_disposition(std::string_view header, std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  const size_t at = header.find("filename=");
  if (at == std::string_view::npos) return refuse("no filename= in Content-Disposition: " + std::string(header));
  std::string name(header.substr(at + 9));
  // Only the last component: neither the Linux nor the Windows separator may lead elsewhere.
  if (const size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);
  if (name.empty() || name == "." || name == "..") return refuse("unusable file name '" + name + "'");
  if (has_control_character(name)) return refuse("file name with a control character");
  return name;
}

bool run_download(Api& api, json& action_config, const fs::path& agent_root_directory, const std::string& server_host,
                  const fs::path& target_directory) {
  if (!action_config.is_object() || !action_config.contains("arg1"))
    throw std::invalid_argument("arg1 (the URL) is required");
  const json& arg1 = action_config["arg1"];
  const std::string url = arg1.is_string() ? arg1.get<std::string>() : arg1.dump();
  const std::string shown = utils::url_utils::loggable_url(url);
  if (!is_accepted_url(url)) {
    spdlog::error("download refused: {} is not an http or https URL with a host name", shown);
    return false;
  }
  const json arg2_value = action_config.value("arg2", json());
  const std::string arg2 = arg2_value.is_string() ? arg2_value.get<std::string>() : "";

  PartialFile file(target_directory);
  std::optional<Answer> answer;
  if (url_origin(url) == server_host) {
    spdlog::info("Downloading from internal server");
    zas::RequestOptions options;
    options.body_sink = [&file](std::string_view piece) { return file.write(piece); };
    const zas::RequestResult r = api.request("GET", url, options);
    if (r.ok) {
      answer = Answer{r.response->status_code, r.response->headers};
    } else {
      spdlog::error("Unable to download file: {}", r.error.value_or("None"));
    }
  } else {
    spdlog::info("Downloading from external server / probably unsecure?");
    std::string why;
    answer = fetch_external(url, agent_root_directory, file, why);
    if (!answer) {
      spdlog::error("Unable to download file: None");
      spdlog::warn("download of {} failed: {}", shown, why);
    }
  }

  bool ok = false;
  std::string msg;
  std::string filename = UNKNOWN_FILENAME;
  if (answer) {
    const auto disposition = answer->header("Content-Disposition");
    std::string why = "no Content-Disposition header";
    const auto name = disposition ? filename_from_content_disposition(*disposition, &why) : std::nullopt;
    if (!name) {
      spdlog::warn("could not extract filename from response {}", why);
    } else {
      filename = *name;
      try {
        file.commit(*name);
        ok = true;
      } catch (const std::exception& e) {
        spdlog::warn("could not extract filename from response {}", e.what());
      }
    }
  }
  if (ok && !arg2.empty()) {
    const std::string sha1 = file.sha1_hex();
    if (sha1 == utils::string_utils::to_lower(arg2)) {
      spdlog::info("Hash of downloaded file is OK");
    } else {
      ok = false;
      msg = "hash missmatch. downloaded file: " + sha1 + " != " + arg2 + ". file size: " + std::to_string(file.size());
      spdlog::error("{}", msg);
    }
  } else {
    spdlog::info("got no hash to verify");
  }
  utils::action_utils::write_file_result(action_config, ok, msg, filename);
  return ok;
}

bool process_download(Api& api, json& action_config, const fs::path& agent_root_directory,
                      const std::string& server_host) {
  return run_download(api, action_config, agent_root_directory, server_host, fs::current_path());
}

}  // namespace zavro_agent::actions::download_legacy
