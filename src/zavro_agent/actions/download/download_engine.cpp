#include "zavro_agent/actions/download/download_engine.h"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/download/download_names.h"
#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::download2 {

namespace {

using utils::clock;
using utils::Seconds;
using Outcome = TryResult::Outcome;

std::optional<std::string> text_of(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

double positive_number(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  return std::isfinite(value) && value > 0 ? value : 0;
}

std::string header_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

SourceSettings settings_of(const json& source) {
  SourceSettings s;
  s.url = text_of(source, "url").value_or("");
  if (const double timeout = positive_number(source, "timeout"); timeout > 0) s.request_timeout_seconds = timeout;
  s.max_speed_mbit = positive_number(source, "maxDownloadSpeed_MBit");
  if (const auto auth = source.find("authentication"); auth != source.end() && auth->is_object() && !auth->empty()) {
    const auto user = auth->find("username");
    const auto password = auth->find("password");
    s.basic_auth.emplace(user != auth->end() && user->is_string() ? user->get<std::string>() : "",
                         password != auth->end() && password->is_string() ? password->get<std::string>() : "");
  }
  if (const auto headers = source.find("extend_headers"); headers != source.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      const std::string text = header_text(value);
      // A line break would start a header of the sender's choosing.
      if (name.empty() || has_line_break(name) || has_line_break(text) || name.find(':') != std::string::npos) {
        spdlog::error("A header of the source is not a single header line; left out");
        continue;
      }
      s.extend_headers.emplace_back(name, text);
    }
  }
  if (const auto ignore = source.find("ignoreCertificate"); ignore != source.end() && ignore->is_boolean())
    s.ignore_certificate = ignore->get<bool>();
  if (const auto proxies = source.find("proxies"); proxies != source.end() && proxies->is_object())
    s.proxies = *proxies;
  return s;
}

std::string scheme_of(const std::string& url) {
  const size_t colon = url.find("://");
  return colon == std::string::npos ? "" : utils::string_utils::to_lower(url.substr(0, colon));
}

// Makes the partial file of a source on its first try; the error text when
// that fails (a link or another non-regular file at its name, say).
std::optional<std::string> ensure_partial(std::optional<AtomicFileWriter>& partial, const fs::path& complete_path) {
  if (partial) return std::nullopt;
  try {
    partial.emplace(complete_path, PARTIAL_FILE_OPTIONS);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The expected checksum of an entry: the first line of its checksum file when
// it names one, else its "checksum". A checksum file that cannot be had is an
// error (with the status of its answer): nothing is taken unverified.
struct ExpectedChecksum {
  std::optional<std::string> checksum;
  long status = 0;
  std::optional<std::string> error;
};

ExpectedChecksum expected_checksum(const json& entry, const fs::path& agent_root) {
  ExpectedChecksum out;
  const auto checksum_url = text_of(entry, "checksum_from_url");
  if (!checksum_url) {
    out.checksum = text_of(entry, "checksum");
    return out;
  }
  const std::string shown = loggable_url(*checksum_url);
  const ChecksumFetch fetched = fetch_checksum(*checksum_url, agent_root);
  out.status = fetched.status;
  if (!fetched.error.empty()) {
    out.status = 0;
    out.error = "Unable to load checksum from " + shown + " got exception " + fetched.error;
  } else if (fetched.status != 200) {
    out.error = "Unable to load checksum from " + shown + " got status code " + std::to_string(fetched.status);
  } else if (!fetched.checksum || fetched.checksum->empty()) {
    out.error = "Unable to load checksum from " + shown + " got no checksum";
  } else {
    out.checksum = fetched.checksum;
    spdlog::info("got checksum {} from {}", *out.checksum, shown);
  }
  return out;
}

// Something, a link included, stands at the path.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string none_or(const std::optional<std::string>& text) { return text.value_or("None"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return Seconds(clock().steady_now() - start).count();
}

// The keys of one SourceResult: the file at the entry's path (when there is
// one), then the values of the source.
json source_result(const fs::path& complete_path, const SourceOutcome& outcome, const json& source) {
  json r = json::object();
  std::error_code ec;
  if (fs::is_regular_file(complete_path, ec)) {
    const auto size = fs::file_size(complete_path, ec);
    const auto sums = calculate_multiple_checksums(complete_path, {"md5", "sha1", "sha256"});
    r["filesize_on_disk"] = ec ? 0 : size;
    r["filename_on_disk"] = complete_path.filename().string();
    r["md5_on_disk"] = utils::json_access::value_or_null(sums[0].digest);
    r["sha1_on_disk"] = utils::json_access::value_or_null(sums[1].digest);
    r["sha256_on_disk"] = utils::json_access::value_or_null(sums[2].digest);
    r["download_speed_MBit"] =
        outcome.elapsed_seconds > 0 ? static_cast<double>(size) * 8 / MBIT / outcome.elapsed_seconds : 0.0;
  }
  r["download_msg"] = utils::json_access::value_or_null(outcome.message);
  r["download_ok"] = outcome.ok;
  r["http_status_code"] = outcome.http_status;
  const auto url = source.find("url");
  r["url"] = url == source.end() ? json(nullptr) : *url;
  r["download_time_sec"] = outcome.elapsed_seconds;
  return r;
}

std::string failure_message(const std::string& url, const TryResult& attempt) {
  if (attempt.error_kind == "SSLError" || attempt.error_kind == "IncompleteRead")
    return "Source: " + url + ".\nError: " + attempt.error_kind + ".\nDetails: " + attempt.detail;
  if (attempt.error_kind == "Connections")
    return "Source: " + url + ".\nError: Error related to Connections.\nDetails: " + attempt.detail;
  return "other exception " + attempt.detail;
}

}  // namespace

SourceOutcome download_file(const fs::path& complete_path, const json& source, const fs::path& agent_root,
                            const std::optional<std::string>& checksum, const std::string& checksum_algorithm,
                            GenericStatusUpdate& status) {
  const SourceSettings settings = settings_of(source);
  const double given_timeout = positive_number(source, "timeout");
  const double budget = given_timeout > 0 ? given_timeout : DEFAULT_SOURCE_BUDGET_SECONDS;
  SourceOutcome out;
  if (settings.url.empty()) {
    spdlog::info("source: {}", loggable_record(source).dump());
    spdlog::error("URL is not set in source");
    out.http_status = 400;
    out.message = "URL is not set in source";
    return out;
  }
  const std::string shown_url = loggable_url(settings.url);
  const std::string scheme = scheme_of(settings.url);
  // Made anew for each source: a new source never continues the bytes of another one.
  std::optional<AtomicFileWriter> partial;

  const auto start = clock().steady_now();
  const double pause = std::max(1.0, budget / 10);
  ValidatorState state;
  int tries = 0;
  auto fail = [&](long status_code) {
    partial.reset();  // removes the partial file
    out.ok = false;
    out.http_status = status_code;
    out.elapsed_seconds = seconds_since(start);
    return out;
  };

  while (tries <= MAX_RETRIES && seconds_since(start) <= budget) {
    if (tries > 0) spdlog::info("Retry {} of {} after {} seconds", tries, MAX_RETRIES, seconds_since(start));
    ++tries;
    status.clear_progress();
    status.update_stage("request");
    status.update_part(shown_url);

    TryResult attempt;
    if (scheme != "file" && scheme != "http" && scheme != "https") {
      attempt.error_kind = "other";
      attempt.detail = "No connection adapters were found for " + shown_url;
    } else if (const auto error = ensure_partial(partial, complete_path)) {
      attempt.error_kind = "other";
      attempt.detail = *error;
    } else if (scheme == "file") {
      attempt = fetch_local(*partial, settings, status);
    } else {
      attempt = fetch_http(*partial, settings, agent_root, state, status);
    }
    if (attempt.status) out.http_status = attempt.status;
    out.server_file_name = attempt.server_file_name;

    switch (attempt.outcome) {
      case Outcome::kKilled:
        spdlog::error("Source: {}.\nError: KillFromServer.\nDetails: Got kill from server", shown_url);
        partial.reset();
        throw KillFromServer();
      case Outcome::kHttpError:
        if (attempt.status == 404) {
          out.message = "File not found";
          return fail(404);
        }
        if (attempt.status == 403) {
          out.message = "Forbidden";
          return fail(403);
        }
        if (attempt.status == 416) {
          spdlog::info("File already exists fully downloaded, got status code 416");
          return fail(200);
        }
        // Logged only: the message stays what the earlier tries left.
        spdlog::warn("Unexpected status code: {}", attempt.status);
        clock().sleep_for(Seconds(UNEXPECTED_STATUS_PAUSE_SECONDS));
        break;
      case Outcome::kFailed:
        out.message = failure_message(shown_url, attempt);
        spdlog::error("{}", *out.message);
        break;
      case Outcome::kWritten:
      case Outcome::kAlreadyComplete: {
        spdlog::info("Download {} finished Downloading", complete_path.string());
        out.http_status = 200;
        if (checksum) {
          std::optional<std::string> filehash;
          const std::string partial_name = partial_path(complete_path).string();
          try {
            filehash = calculate_checksum_of_open_file(partial->fd(), checksum_algorithm, partial_name);
          } catch (const std::exception& e) {
            spdlog::error("unable to compute the checksum of {}: {}", partial_name, e.what());
          }
          if (!compare_checksums(filehash, checksum)) {
            out.message = "File " + complete_path.string() + " downloaded successfully but checksum is different " +
                          none_or(filehash) + " != " + *checksum;
            out.checksum_ok = false;
            return fail(200);
          }
          out.message = "File " + complete_path.string() + " downloaded successfully and checksum is the same";
          out.checksum_ok = true;
        }
        try {
          partial->commit();
        } catch (const std::exception& e) {
          out.message = std::string("other exception ") + e.what();
          out.checksum_ok.reset();
          spdlog::error("{}", *out.message);
          return fail(200);
        }
        out.ok = true;
        out.elapsed_seconds = seconds_since(start);
        return out;
      }
    }
    // The pause after a failed try, unless no try could follow it.
    if (tries > MAX_RETRIES || seconds_since(start) + pause > budget) break;
    clock().sleep_for(Seconds(pause));
  }
  return fail(out.http_status);
}

SuccessMessageData download_files(const json& directory_of_downloads, const fs::path& agent_root,
                                  GenericStatusUpdate& status) {
  json results = json::array();
  auto finished = [&](bool ok, std::string message) {
    return SuccessMessageData{ok, std::move(message), json{{"download_results", results}}};
  };

  const fs::path cwd = fs::current_path();
  const auto named_directory = text_of(directory_of_downloads, "destinationDirectory");
  const fs::path destination = named_directory ? cwd / *named_directory : cwd;
  const auto downloads_it = directory_of_downloads.find("downloads");
  const json downloads = downloads_it != directory_of_downloads.end() && downloads_it->is_array() ? *downloads_it
                                                                                                  : json::array();
  spdlog::info("Download2: files to download: {}", downloads.size());
  spdlog::info("Destination Directory: {}", destination.string());
  try {
    if (!fs::exists(destination)) {
      fs::create_directories(destination);
      spdlog::info("Directory {} created as it does not exist", destination.string());
    }
  } catch (const std::exception& e) {
    spdlog::error("unable to create the destination directory {}: {}", destination.string(), e.what());
    return finished(false, "download failed: unable to create the destination directory " + destination.string() +
                               ": " + e.what());
  }

  bool all_ok = !downloads.empty();
  long last_status = 0;
  std::optional<std::string> last_message;
  for (const json& entry : downloads) {
    if (!entry.is_object()) {
      spdlog::error("download entry is not an object: {}", loggable_record(entry).dump());
      results.push_back({{"filename_after_download", UNKNOWN_FILE_NAME}, {"download_ok", false},
                         {"sources", json::array()}});
      all_ok = false;
      last_status = 0;
      last_message = "download entry is not an object";
      continue;
    }
    std::string name = text_of(entry, "filename_after_download").value_or(UNKNOWN_FILE_NAME);
    fs::path complete_path = destination / name;
    json source_results = json::array();
    bool entry_ok = false;
    auto entry_failed = [&](long status_code, std::string message) {
      spdlog::error("{}", message);
      last_status = status_code;
      last_message = std::move(message);
      results.push_back({{"filename_after_download", name}, {"download_ok", false}, {"sources", json::array()}});
      all_ok = false;
    };

    const std::string algorithm = text_of(entry, "checksum_algorithm").value_or("sha1");
    const auto sources_it = entry.find("sources");
    if (sources_it == entry.end() || !sources_it->is_array() || sources_it->empty()) {
      entry_failed(0, "No sources given for " + complete_path.string());
      continue;
    }

    // The overwrite rule for a file that is already there. The expected
    // checksum is fetched only when a comparison or a download needs it.
    bool to_download = true;
    std::optional<std::string> skip_message;
    const std::string overwrite = text_of(entry, "overwrite").value_or("");
    std::error_code ec;
    const bool exists = fs::exists(complete_path, ec);
    if (exists && overwrite == "never") {
      skip_message = "File " + complete_path.string() + " already exists and overwrite is set to never";
      spdlog::info("{}", *skip_message);
      to_download = false;
    }
    std::optional<std::string> checksum;
    if (to_download) {
      ExpectedChecksum expected = expected_checksum(entry, agent_root);
      if (expected.error) {
        entry_failed(expected.status, std::move(*expected.error));
        continue;
      }
      checksum = std::move(expected.checksum);
    }
    if (exists && overwrite == "ifchecksumdiffers") {
      spdlog::info("File {} already exists and overwrite is set to ifchecksumdiffers", complete_path.string());
      std::optional<std::string> filehash;
      try {
        filehash = calculate_checksum(complete_path, algorithm);
      } catch (const std::exception& e) {
        entry_failed(0, "unable to read " + complete_path.string() + ": " + e.what());
        continue;
      }
      if (filehash && checksum && compare_checksums(filehash, checksum)) {
        skip_message = "File " + complete_path.string() + " already exists and checksum is the same";
        spdlog::info("{}", *skip_message);
        to_download = false;
      } else {
        spdlog::info("File {} already exists but checksum is different {} != {}", complete_path.string(),
                     none_or(filehash), none_or(checksum));
      }
    }

    // The entry's folder: files in it are removed and renamed through it,
    // so that a link standing at a name is never followed.
    utils::UniqueFd folder;
    auto entry_folder = [&]() {
      if (!folder) folder = utils::fs_utils::open_folder(complete_path.parent_path());
      return folder.get();
    };

    std::optional<bool> last_checksum_ok;
    for (const json& source : *sources_it) {
      if (entry_ok) break;
      const json no_source = json::object();
      const json& src = source.is_object() ? source : no_source;
      const std::string shown_url = loggable_url(text_of(src, "url").value_or(""));
      SourceOutcome outcome;
      try {
        if (to_download) {
          if (entry_exists(complete_path)) {
            spdlog::info("File {} already exists => delete it", complete_path.string());
            utils::fs_utils::remove_file_at(entry_folder(), complete_path.filename().string(), complete_path.string());
          }
          outcome = download_file(complete_path, src, agent_root, checksum, algorithm, status);
        } else {
          outcome.ok = true;
          outcome.message = skip_message;
        }
        entry_ok = outcome.ok;
        if (entry_ok && to_download && name == UNKNOWN_FILE_NAME && outcome.server_file_name) {
          const auto new_name = safe_file_name(*outcome.server_file_name);
          if (new_name && *new_name != name) {
            const fs::path new_path = destination / *new_name;
            // The rename replaces what stands under the new name (a link
            // itself, never what it points to).
            if (entry_exists(new_path)) spdlog::info("File {} already exists => delete it", new_path.string());
            spdlog::info("rename {} to {}", complete_path.string(), new_path.string());
            utils::fs_utils::rename_at(entry_folder(), name, *new_name, complete_path.string());
            name = *new_name;
            complete_path = new_path;
          } else if (!new_name) {
            spdlog::warn("the server's file name {} is not usable; keeping {}", *outcome.server_file_name, name);
          }
        }
        if (!entry_ok) spdlog::warn("Download failed for {} from {}", complete_path.string(), shown_url);
      } catch (const KillFromServer&) {
        return finished(false, "Got kill from server");
      } catch (const std::exception& e) {
        spdlog::error("Error downloading {} from {}. Error: {}", complete_path.string(), shown_url, e.what());
        if (!outcome.message) outcome.message = std::string("other exception ") + e.what();
      }
      last_status = outcome.http_status;
      last_message = outcome.message;
      last_checksum_ok = outcome.checksum_ok;
      source_results.push_back(source_result(complete_path, outcome, src));
    }
    results.push_back({{"filename_after_download", name}, {"download_ok", entry_ok}, {"sources", source_results}});
    if (!entry_ok) {
      all_ok = false;
      if (last_checksum_ok == std::optional<bool>(false)) {
        spdlog::warn("Download failed for {} from all sources => delete file for security reasons",
                     complete_path.string());
        // The unverified bytes never left their partial file, which is gone already.
        try {
          utils::fs_utils::remove_file_at(entry_folder(), complete_path.filename().string(), complete_path.string());
        } catch (const std::exception& e) {
          spdlog::error("{}", e.what());
        }
      }
    }
  }
  if (all_ok) return finished(true, "download finished successfully");
  return finished(false, "download failed with http statuscode " + std::to_string(last_status) + " " +
                             none_or(last_message));
}

SuccessMessageData process_download(utils::zavro_api_service::ZavroApiService& api, json& action_config,
                                    const fs::path& agent_root) {
  GenericStatusUpdate& status = GenericStatusUpdate::fresh();
  status.set_api_service(&api, action_config, /*no_kill=*/false);
  status.start_periodic_send();
  SuccessMessageData result;
  try {
    result = download_files(action_config, agent_root, status);
  } catch (const std::exception& e) {
    spdlog::error("download failed: {}", e.what());
    result = {false, std::string("download failed: ") + e.what(), json{{"download_results", json::array()}}};
  }
  status.stop_periodic_send();
  return result;
}

}  // namespace zavro_agent::actions::download2
