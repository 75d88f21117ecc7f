#include "zavro_agent/actions/download/download_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <spdlog/spdlog.h>

#include "zavro_agent/actions/download/download_names.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/curl_handle.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::download2 {

namespace {

using utils::clock;
using utils::Seconds;
using utils::UniqueFd;
using utils::string_utils::iequals;
using utils::string_utils::to_lower;
using utils::string_utils::trim;
using Outcome = TryResult::Outcome;

constexpr long RECEIVE_BUFFER_SIZE = 512 * 1024;
constexpr long MAX_REDIRECTS = 30;
constexpr size_t CHECKSUM_FILE_LIMIT = 1024 * 1024;  // only the first line counts
constexpr double PROGRESS_INTERVAL_SECONDS = 1;

// Writes to the partial file; the error text on failure, none on success.
std::optional<std::string> write_to(AtomicFileWriter& file, std::string_view data) {
  try {
    file.write(data);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> start_anew(AtomicFileWriter& file) {
  try {
    file.truncate();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Progress, speed and the kill flag while a body is written. Progress goes to
// the status reporter per 10 MiB and at least once a second; the speed is the
// bytes really received since the previous report.
class ProgressMeter {
 public:
  ProgressMeter(GenericStatusUpdate& status, uint64_t start_size, std::optional<uint64_t> total)
      : status_(status), current_(start_size), total_(total), reference_(clock().steady_now()) {
    status_.update_stage("download");
  }

  void add(uint64_t bytes) {
    current_ += bytes;
    since_reference_ += bytes;
    since_chunk_ += bytes;
    if (since_chunk_ >= CHUNK_SIZE) {
      since_chunk_ %= CHUNK_SIZE;
      report();
    } else if (clock().steady_now() - reference_ >= Seconds(PROGRESS_INTERVAL_SECONDS)) {
      report();
    }
  }

  void report() {
    const auto now = clock().steady_now();
    const double seconds = Seconds(now - reference_).count();
    const double speed = seconds > 0 ? static_cast<double>(since_reference_) * 8 / MBIT / seconds : 0;
    const double total = total_ ? static_cast<double>(*total_) : 0;
    spdlog::debug("{:.2f}%", total > 0 ? static_cast<double>(current_) * 100 / total : 0.0);
    status_.update_progress(current_, total_ ? json(*total_) : json(nullptr));
    status_.update_stage("download");
    status_.update_speed(speed);
    reference_ = now;
    since_reference_ = 0;
  }

  bool kill_requested() const { return status_.got_kill_from_server(); }

 private:
  GenericStatusUpdate& status_;
  uint64_t current_;
  std::optional<uint64_t> total_;
  std::chrono::steady_clock::time_point reference_;
  uint64_t since_reference_ = 0;
  uint64_t since_chunk_ = 0;
};

// The speed cap on the bytes really received: after each block, waits until
// the bytes so far have taken the time the cap allows. libcurl's own limit
// (set as well) averages over windows and lets a first burst through; this
// one holds the whole transfer to the cap. The wait is cut into short steps
// so that the server's kill flag is still seen at once.
class SpeedCap {
 public:
  explicit SpeedCap(double max_speed_mbit) : bytes_per_second_(max_speed_mbit * MBIT / 8) {}
  // False when the kill flag came during the wait.
  bool hold(uint64_t bytes, const GenericStatusUpdate& status) {
    if (bytes_per_second_ <= 0) return true;
    done_ += bytes;
    const double due = static_cast<double>(done_) / bytes_per_second_;
    for (;;) {
      const double wait = due - Seconds(clock().steady_now() - start_).count();
      if (wait < 0.001) return true;
      if (status.got_kill_from_server()) return false;
      clock().sleep_for(Seconds(std::min(wait, KILL_CHECK_SECONDS)));
    }
  }

 private:
  static constexpr double KILL_CHECK_SECONDS = 0.25;
  double bytes_per_second_;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_ = clock().steady_now();
};

}  // namespace

// "bytes {first}-{last}/{total or *}" -> first
std::optional<uint64_t> content_range_start(const std::string& value) {
  const std::string text = trim(value);
  if (!text.starts_with("bytes ")) return std::nullopt;
  const size_t dash = text.find('-', 6);
  const size_t slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash || dash == 6) return std::nullopt;
  const std::string first = text.substr(6, dash - 6);
  if (!std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  try {
    return std::stoull(first);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::optional<uint64_t> parse_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text = trim(*value);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string error_kind_of(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "SSLError";
    case CURLE_PARTIAL_FILE:
      return "IncompleteRead";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return "Connections";
    default:
      return "other";
  }
}

// The state of one GET while libcurl runs it.
class HttpTry {
 public:
  HttpTry(CURL* curl, AtomicFileWriter& partial, const SourceSettings& source, ValidatorState& state,
          GenericStatusUpdate& status)
      : curl_(curl),
        partial_(partial),
        source_(source),
        state_(state),
        previous_(state),
        status_(status),
        existing_(partial.size()),
        speed_cap_(source.max_speed_mbit) {}

  std::vector<std::string> request_headers() const {
    std::vector<std::string> lines;
    for (const auto& [name, value] : source_.extend_headers) lines.push_back(name + ": " + value);
    if (existing_ > 0 && previous_.accept_ranges) {
      lines.push_back("Range: bytes=" + std::to_string(existing_) + "-");
      if (previous_.etag)
        lines.push_back("If-Range: " + *previous_.etag);
      else if (previous_.last_modified)
        lines.push_back("If-Range: " + *previous_.last_modified);
    }
    return lines;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTry*>(self);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {
      t->headers_.clear();  // a new answer begins (after a redirect or 100 Continue)
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      t->headers_.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTry*>(self);
    const size_t bytes = size * count;
    if (!t->prepared_ && !t->prepare()) return 0;
    if (t->decision_ != Decision::kWrite) return 0;
    if (t->meter_->kill_requested()) {
      t->killed_ = true;
      return 0;
    }
    if ((t->write_error_ = write_to(t->partial_, std::string_view(data, bytes)))) return 0;
    t->written_ += bytes;
    t->meter_->add(bytes);
    if (!t->speed_cap_.hold(bytes, t->status_)) {
      t->killed_ = true;
      return 0;
    }
    return bytes;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<HttpTry*>(self);
    if (t->status_.got_kill_from_server()) {
      t->killed_ = true;
      return 1;
    }
    return 0;
  }

  TryResult finish(CURLcode code, const std::string& error_text) {
    TryResult r;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    if (code == CURLE_OK && !prepared_) prepare();  // an answer without body
    r.server_file_name = server_file_name_;
    if (killed_) {
      r.outcome = Outcome::kKilled;
      return r;
    }
    if (prepared_) {
      switch (decision_) {
        case Decision::kHttpError:
          r.outcome = Outcome::kHttpError;
          return r;
        case Decision::kComplete:
          r.outcome = Outcome::kAlreadyComplete;
          return r;
        case Decision::kFail:
          r.outcome = Outcome::kFailed;
          r.error_kind = "other";
          r.detail = fail_text_;
          return r;
        case Decision::kWrite:
          break;
      }
    }
    if (write_error_) {
      r.outcome = Outcome::kFailed;
      r.error_kind = "other";
      r.detail = *write_error_;
      return r;
    }
    if (code != CURLE_OK) {
      r.outcome = Outcome::kFailed;
      r.error_kind = error_kind_of(code);
      r.detail = error_text;
      return r;
    }
    if (meter_) meter_->report();
    r.outcome = Outcome::kWritten;
    return r;
  }

 private:
  enum class Decision { kWrite, kHttpError, kComplete, kFail };

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers_)
      if (iequals(key, name)) return value;
    return std::nullopt;
  }

  // Looks at the answer once its headers are in: remembers its validators,
  // takes the server's file name and opens the partial file in the right mode.
  bool prepare() {
    prepared_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      decision_ = Decision::kHttpError;
      return false;
    }
    for (const auto& [name, value] : headers_) spdlog::info("{}: {}", name, loggable_header_value(name, value));
    state_.etag = header("ETag");
    state_.last_modified = header("Last-Modified");
    state_.accept_ranges = to_lower(trim(header("Accept-Ranges").value_or(""))) == "bytes";

    if (const auto disposition = header("Content-Disposition")) {
      server_file_name_ = content_disposition_file_name(*disposition);
      if (!server_file_name_) spdlog::info("could not parse filename from Content-Disposition header {}", *disposition);
    } else {
      char* effective = nullptr;
      curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
      if (effective) server_file_name_ = url_file_name(effective);
    }

    const auto length = parse_length(header("Content-Length"));
    bool append = false;
    if (status == 200) {
      // The partial file holds the whole entity only when the answer is
      // for the same entity as the one it was written from.
      const bool same_entity = (previous_.etag && state_.etag == previous_.etag) ||
                               (!previous_.etag && previous_.last_modified &&
                                state_.last_modified == previous_.last_modified);
      if (existing_ > 0 && length && *length == existing_ && same_entity) {
        spdlog::info("File already exists fully downloaded");
        decision_ = Decision::kComplete;
        return false;
      }
    } else if (status == 206) {
      const auto range = header("Content-Range").value_or("");
      const auto first = content_range_start(range);
      if (!first || *first != existing_) {
        fail_text_ = "Content Range " + range + " does not match file size " + std::to_string(existing_);
        decision_ = Decision::kFail;
        return false;
      }
      append = true;
    } else {
      fail_text_ = "unexpected status " + std::to_string(status) + " of " + loggable_url(source_.url);
      decision_ = Decision::kFail;
      return false;
    }
    decision_ = Decision::kWrite;
    if (!append && (write_error_ = start_anew(partial_))) return false;
    spdlog::info("File is being downloaded with {}", append ? "append" : "replace");
    const uint64_t start = append ? existing_ : 0;
    meter_.emplace(status_, start, length ? std::optional<uint64_t>(*length + start) : std::nullopt);
    return true;
  }

  CURL* curl_;
  AtomicFileWriter& partial_;
  const SourceSettings& source_;
  ValidatorState& state_;
  const ValidatorState previous_;
  GenericStatusUpdate& status_;
  const uint64_t existing_;

  std::vector<std::pair<std::string, std::string>> headers_;
  bool prepared_ = false;
  Decision decision_ = Decision::kWrite;
  std::string fail_text_;
  std::optional<std::string> server_file_name_;
  uint64_t written_ = 0;
  std::optional<std::string> write_error_;
  bool killed_ = false;
  std::optional<ProgressMeter> meter_;
  SpeedCap speed_cap_;
};

std::string scheme_of(const std::string& url) {
  const size_t colon = url.find("://");
  return colon == std::string::npos ? "" : to_lower(url.substr(0, colon));
}

}  // namespace

fs::path partial_path(const fs::path& complete_path) {
  return complete_path.parent_path() / (complete_path.filename().string() + PARTIAL_SUFFIX);
}

TryResult fetch_http(AtomicFileWriter& partial, const SourceSettings& source, const fs::path& agent_root,
                     ValidatorState& state, GenericStatusUpdate& status) {
  const auto session = utils::http_utils::get_configured_session(agent_root, nullptr, source.ignore_certificate);
  utils::curl_handle::EasyHandle handle;
  CURL* c = handle.get();
  HttpTry attempt(c, partial, source, state, status);
  const auto headers = utils::curl_handle::header_list(attempt.request_headers());
  const double timeout = source.request_timeout_seconds;

  curl_easy_setopt(c, CURLOPT_URL, source.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
  // A capped transfer reads in blocks no larger than a second's worth.
  const double cap_bytes = source.max_speed_mbit * MBIT / 8;
  long buffer_size = RECEIVE_BUFFER_SIZE;
  if (cap_bytes > 0) buffer_size = std::clamp(static_cast<long>(cap_bytes), CURL_MAX_WRITE_SIZE * 1L, buffer_size);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, buffer_size);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpTry::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpTry::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &HttpTry::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &attempt);
  if (source.basic_auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, source.basic_auth->first.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, source.basic_auth->second.c_str());
  }
  if (source.max_speed_mbit > 0)
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(std::max(1.0, source.max_speed_mbit * MBIT / 8)));
  utils::http_utils::apply_session_options(c, session, source.url);
  // The source's own proxies come before the settings' proxy.
  const std::string scheme = scheme_of(source.url);
  std::string proxy;
  for (const char* key : {scheme.c_str(), "all"}) {
    const auto it = source.proxies.find(key);
    if (it != source.proxies.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      proxy = it->get<std::string>();
      break;
    }
  }
  if (!proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }

  const CURLcode code = curl_easy_perform(c);
  return attempt.finish(code, code == CURLE_OK ? "" : handle.error_text(code));
}

TryResult fetch_local(AtomicFileWriter& partial, const SourceSettings& source, GenericStatusUpdate& status) {
  TryResult r;
  const std::string file_to_download = source.url.substr(std::min<size_t>(7, source.url.size()));
  std::error_code ec;
  const bool exists = fs::is_regular_file(file_to_download, ec);
  const std::string base_name = fs::path(file_to_download).filename().string();
  spdlog::info("File to download: {}", file_to_download);
  spdlog::info("File exists: {}", exists ? "True" : "False");
  spdlog::info("Base Name: {}", base_name);
  if (!exists) {
    r.status = 404;
    r.outcome = Outcome::kHttpError;
    return r;
  }
  r.status = 200;
  r.server_file_name = content_disposition_file_name("attachment; filename=" + base_name);
  UniqueFd in(::open(file_to_download.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) {
    r.detail = "unable to read " + file_to_download + ": " + std::strerror(errno);
    r.error_kind = "other";
    return r;
  }
  if (const auto error = start_anew(partial)) {
    r.detail = *error;
    r.error_kind = "other";
    return r;
  }
  spdlog::info("File is being downloaded with replace");
  ProgressMeter meter(status, 0, static_cast<uint64_t>(st.st_size));
  SpeedCap speed_cap(source.max_speed_mbit);
  std::vector<char> block(RECEIVE_BUFFER_SIZE);
  for (;;) {
    if (meter.kill_requested()) {
      r.outcome = Outcome::kKilled;
      return r;
    }
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.detail = std::string("unable to copy ") + file_to_download + ": " + std::strerror(errno);
      r.error_kind = "other";
      return r;
    }
    if (const auto error = write_to(partial, std::string_view(block.data(), static_cast<size_t>(n)))) {
      r.detail = *error;
      r.error_kind = "other";
      return r;
    }
    if (n == 0) break;
    meter.add(static_cast<uint64_t>(n));
    if (!speed_cap.hold(static_cast<uint64_t>(n), status)) {
      r.outcome = Outcome::kKilled;
      return r;
    }
  }
  meter.report();
  r.outcome = Outcome::kWritten;
  return r;
}

std::string checksum_from_first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (fields.size() == 2) return fields[0];
  std::string out;
  for (char c : fields[0]) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

ChecksumFetch fetch_checksum(const std::string& url, const fs::path& agent_root) {
  ChecksumFetch result;
  std::string body;
  try {
    utils::curl_handle::EasyHandle handle;
    CURL* c = handle.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(CHECKSUM_REQUEST_TIMEOUT_SECONDS * 1000));
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = utils::http_utils::agent_ca_file(agent_root).string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    using Sink = size_t (*)(char*, size_t, size_t, void*);
    Sink sink = [](char* data, size_t size, size_t count, void* target) -> size_t {
      auto* text = static_cast<std::string*>(target);
      const size_t bytes = size * count;
      if (text->size() + bytes > CHECKSUM_FILE_LIMIT) return 0;  // a checksum file is never that long
      text->append(data, bytes);
      return bytes;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.find('\n') != std::string::npos)) {
      result.error = handle.error_text(code);
      return result;
    }
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  if (result.status == 200) result.checksum = checksum_from_first_line(body);
  return result;
}

}  // namespace zavro_agent::actions::download2
