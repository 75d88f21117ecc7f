#include "zavro_agent/utils/http_utils.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/process_runner.h"
#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::utils::http_utils {

HttpsConfigStore::HttpsConfigStore(const fs::path& directory) : ConfigStore(directory / HTTPS_CONFIG_FILE) {}

nlohmann::ordered_json HttpsConfigStore::get_all() const {
  nlohmann::ordered_json defaults = {
      {"DEFAULT", {{"http_proxy", nullptr}, {"https_proxy", nullptr}, {"verify", true}, {"cert_store", "certifi"}}}};
  return ConfigStore::get_all(defaults);
}

fs::path agent_ca_file(const fs::path& rootdir) { return rootdir / build_settings::CA_FILE_NAME; }

namespace {
using string_utils::to_lower;
using string_utils::trim;

// A lookup that never throws: a broken value counts as absent.
std::optional<std::string> safe_get(const config_store::ConfigStore& store, const std::string& key) {
  try {
    return store.get(key);
  } catch (const std::exception& ex) {
    spdlog::warn("ignoring unreadable value of {} in {}: {}", key, HTTPS_CONFIG_FILE, ex.what());
    return std::nullopt;
  }
}
}  // namespace

bool parse_verify(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string v = to_lower(trim(*text));
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  spdlog::warn("https_config.ini: verify = '{}' is neither true nor false, keeping verification on", *text);
  return true;
}

SessionOptions get_configured_session(const fs::path& rootdir, const HttpsConfigStore* store,
                                      std::optional<bool> ignore_certificate) {
  std::optional<HttpsConfigStore> own;
  if (!store) {
    try {
      own.emplace(rootdir);
    } catch (const std::exception& ex) {
      // An unreadable settings file must not stop the agent from talking to
      // its server: fall back to the safe defaults.
      spdlog::error("unable to read {}: {}", (rootdir / HTTPS_CONFIG_FILE).string(), ex.what());
    }
    if (own) store = &*own;
  }
  SessionOptions options;
  options.ca_file = agent_ca_file(rootdir);
  if (!store) return options;

  const auto proxy = safe_get(*store, "https_proxy");
  if (proxy && !proxy->empty()) {
    options.https_proxy = *proxy;
    spdlog::debug("Using https proxy {}", *proxy);
  }
  const auto cert_store = safe_get(*store, "cert_store");
  const auto verify = safe_get(*store, "verify");
  if (cert_store && *cert_store == CERT_STORE_CERTIFI && verify && *verify == "True" && !ignore_certificate) {
    spdlog::debug("Using certifi default certificate store");
    return options;
  }
  const std::string name = (cert_store && !cert_store->empty()) ? *cert_store : CERT_STORE_CERTIFI;
  options.verify = ignore_certificate ? !*ignore_certificate : parse_verify(verify);
  options.trust = name == CERT_STORE_SYSTEM ? Trust::SystemStore : Trust::AgentCaFile;
  spdlog::debug("Using certificate store {} with verify={}", name, options.verify ? "True" : "False");
  return options;
}

void apply_session_options(CURL* curl, const SessionOptions& options, const std::string& url) {
  const bool https = to_lower(url.substr(0, 8)) == "https://";
  // Always set the proxy so that libcurl never takes one from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, https ? options.https_proxy.c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, https && !options.https_proxy.empty() ? "" : "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, options.verify ? 2L : 0L);
  if (options.trust == Trust::AgentCaFile) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
}

std::pair<std::string, std::string> change_cert_store(const fs::path& rootdir,
                                                      const std::optional<std::string>& cert_store) {
  HttpsConfigStore store(rootdir);
  auto previous = safe_get(store, "cert_store").value_or("");
  if (previous.empty()) previous = CERT_STORE_CERTIFI;
  std::string next;
  if (cert_store)
    next = *cert_store;
  else
    next = previous == CERT_STORE_SYSTEM ? CERT_STORE_CERTIFI : CERT_STORE_SYSTEM;
  store.set("cert_store", next);
  return {previous, next};
}

bool change_cert_store_if_no_value_set(const fs::path& rootdir) {
  if (fs::exists(rootdir / HTTPS_CONFIG_FILE)) return false;
  HttpsConfigStore(rootdir).set("cert_store", CERT_STORE_CERTIFI);
  return true;
}

namespace {
void log_output(const std::string& title, const std::string& text) { spdlog::info("{}\n{}", title, text); }

process_runner::CapturedRun run_certutil(const std::vector<std::string>& args) {
  auto run = process_runner::run_captured(args);
  log_output("certutil stdout:", run.out);
  log_output("certutil stderr:", run.err);
  if (!run.started) throw std::runtime_error("unable to start certutil: " + run.err);
  if (run.exit_status != 0)
    throw std::runtime_error("certutil " + args[1] + " failed with exit status " + std::to_string(run.exit_status));
  return run;
}
}  // namespace

void force_cert_store_update(const fs::path& rootdir) {
  if (!platform::is_windows()) {
    spdlog::info("Not Windows, no need to force cert store update");
    return;
  }
  spdlog::info("Windows detected, force a cert store update");
  std::string tmpl = (fs::temp_directory_path() / "zavro-certutil-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("unable to create a temporary directory");
  const fs::path dir = tmpl;
  spdlog::info("Temporary directory created at: {}", dir.string());
  spdlog::info("Running certutil -syncWithWU {}", dir.string());
  try {
    run_certutil({"certutil", "-syncWithWU", dir.string()});
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  clock().sleep_for(Seconds(120));
  auto verify = run_certutil({"certutil", "-verifyctl", "AuthRoot"});
  bool found = false;
  size_t start = 0;
  while (start <= verify.out.size()) {
    size_t end = verify.out.find('\n', start);
    std::string line = verify.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string l = to_lower(line);
    if (l.find("lastsynctime") != std::string::npos || l.find("thisupdate") != std::string::npos) {
      spdlog::info("certutil -verifyctl AuthRoot: {}", line);
      found = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!found) {
    spdlog::warn("lastsynctime not found in certutil output.");
    log_output("certutil -verifyctl AuthRoot stdout:", verify.out);
    log_output("certutil -verifyctl AuthRoot stderr:", verify.err);
  }
  HttpsConfigStore(rootdir).set("cert_store", CERT_STORE_SYSTEM);
}

}  // namespace zavro_agent::utils::http_utils
