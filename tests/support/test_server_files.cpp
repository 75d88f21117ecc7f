#include "support/test_server_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/unique_fd.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

using zavro_agent::utils::url_utils::percent_decode;

constexpr size_t kBlock = 256 * 1024;

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string hex(uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

// "bytes=N-" or "bytes=N-M" -> (N, M or none)
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  const std::string text(value.substr(6));
  const size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0 || text.find(',') != std::string::npos) return std::nullopt;
  try {
    const uint64_t first = std::stoull(text.substr(0, dash));
    if (dash + 1 == text.size()) return std::make_pair(first, std::optional<uint64_t>());
    return std::make_pair(first, std::optional<uint64_t>(std::stoull(text.substr(dash + 1))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct DiskFileInfo {
  uint64_t size;
  std::string last_modified;
  std::string etag;
};

// Kept out of the coroutine: GCC 12 cannot put a struct stat into a coroutine frame.
std::optional<DiskFileInfo> disk_file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t mtime_ns =
      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return DiskFileInfo{size, http_date(st.st_mtim.tv_sec), "\"" + hex(size) + "-" + hex(mtime_ns) + "\""};
}

// The header of an answer whose body follows as raw bytes.
asio::awaitable<bool> write_head(TlsStream& stream, http::response<http::empty_body>& head) {
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> serializer{head};
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// A short answer with its body in memory.
asio::awaitable<bool> write_small(TlsStream& stream, unsigned version, bool keep_alive, int status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  boost::system::error_code ec;
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::server, "zavro-test-server");
  for (auto& [field, value] : headers) response.set(field, value);
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && response.keep_alive();
}

const std::map<std::string, FileFault::Kind> kFaultKinds = {
    {"cut", FileFault::Kind::kCut},
    {"stall", FileFault::Kind::kStall},
    {"status", FileFault::Kind::kStatus},
    {"wrong_length", FileFault::Kind::kWrongLength},
    {"wrong_content", FileFault::Kind::kWrongContent},
    {"wrong_range", FileFault::Kind::kWrongRange},
};

ServedFileOptions options_from(const json& arg) {
  ServedFileOptions o;
  o.accept_ranges = arg.value("accept_ranges", true);
  o.validators = arg.value("validators", true);
  o.content_disposition = arg.value("content_disposition", "");
  return o;
}

}  // namespace

void FileServer::serve_folder(const fs::path& folder, ServedFileOptions options) {
  std::lock_guard lock(mutex_);
  folder_ = folder;
  folder_options_ = std::move(options);
}

void FileServer::put(const std::string& name, std::string content, ServedFileOptions options) {
  std::lock_guard lock(mutex_);
  static long generation = 0;
  // A new content gets a new date, so that If-Range can tell the versions apart.
  memory_[name] = {std::move(content), std::move(options), http_date(1600000000 + ++generation)};
}

void FileServer::redirect(const std::string& name, const std::string& location, int status) {
  std::lock_guard lock(mutex_);
  redirects_[name] = {location, status};
}

void FileServer::add_fault(FileFault fault, int times) {
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  faults_.push_back({fault, times});
}

void FileServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<FileFault> FileServer::take_fault() {
  if (faults_.empty()) return std::nullopt;
  FileFault fault = faults_.front().fault;
  if (faults_.front().times > 0 && --faults_.front().times == 0) faults_.pop_front();
  return fault;
}

std::vector<RecordedRequest> FileServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

json FileServer::control(const std::string& command, const json& arg) {
  if (command == "folder") {
    serve_folder(arg.at("folder").get<std::string>(), options_from(arg));
  } else if (command == "put") {
    put(arg.at("name").get<std::string>(), arg.at("content").get<std::string>(), options_from(arg));
  } else if (command == "redirect") {
    redirect(arg.at("name").get<std::string>(), arg.at("location").get<std::string>(), arg.value("status", 302));
  } else if (command == "fault") {
    const auto kind = kFaultKinds.find(arg.at("kind").get<std::string>());
    if (kind == kFaultKinds.end()) throw std::invalid_argument("unknown file fault");
    FileFault fault;
    fault.kind = kind->second;
    fault.after_bytes = arg.value("after_bytes", 0ULL);
    fault.status = arg.value("status", 500);
    fault.length_delta = arg.value("length_delta", 0LL);
    add_fault(fault, arg.value("times", 1));
  } else if (command == "clear_faults") {
    clear_faults();
  } else if (command == "requests") {
    json list = json::array();
    for (const auto& r : requests()) {
      json headers = json::array();
      for (const auto& [name, value] : r.headers) headers.push_back(json::array({name, value}));
      list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}});
    }
    return list;
  } else {
    throw std::invalid_argument("unknown command files_" + command);
  }
  return json{{"ok", true}};
}

RecordedRequest record_request(const http::request<http::string_body>& request) {
  RecordedRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  const size_t q = record.target.find('?');
  record.path = record.target.substr(0, q);
  record.query = q == std::string::npos ? "" : record.target.substr(q + 1);
  for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
  record.body = request.body();
  return record;
}

asio::awaitable<bool> FileServer::serve(TlsStream& stream, const http::request<http::string_body>& request) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  RecordedRequest record = record_request(request);
  record.endpoint = "files";
  const std::string name = percent_decode(std::string_view(record.path).substr(kPrefix.size()));

  // What to answer, taken under the lock; the bytes are sent without it.
  std::optional<FileFault> fault;
  std::optional<Redirect> redirect_to;
  std::string memory_content;
  bool in_memory = false;
  fs::path disk_path;
  ServedFileOptions options;
  std::string last_modified;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(record);
    fault = take_fault();
    if (auto r = redirects_.find(name); r != redirects_.end()) {
      redirect_to = r->second;
    } else if (auto m = memory_.find(name); m != memory_.end()) {
      in_memory = true;
      memory_content = m->second.content;
      options = m->second.options;
      last_modified = m->second.last_modified;
    } else if (!folder_.empty() && name.find("..") == std::string::npos) {
      disk_path = folder_ / name;
      options = folder_options_;
    }
  }

  const std::vector<std::pair<std::string, std::string>> no_headers;
  auto answer_small = [&](int status, const char* body,
                          std::vector<std::pair<std::string, std::string>> headers) {
    return write_small(stream, request.version(), request.keep_alive(), status, std::string(body), std::move(headers));
  };


  if (fault && fault->kind == FileFault::Kind::kStatus) co_return co_await answer_small(fault->status, "fault", no_headers);
  if (redirect_to) {
    // Named first: GCC 12 cannot keep a braced list alive across co_await.
    std::vector<std::pair<std::string, std::string>> location;
    location.emplace_back("Location", redirect_to->location);
    co_return co_await answer_small(redirect_to->status, "", std::move(location));
  }

  uint64_t size = 0;
  zavro_agent::utils::UniqueFd fd;
  std::string etag;
  if (in_memory) {
    size = memory_content.size();
    etag = "\"" + hex(std::hash<std::string>{}(memory_content)) + "-" + hex(size) + "\"";
  } else {
    if (!disk_path.empty()) fd = zavro_agent::utils::UniqueFd(::open(disk_path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto info = fd ? disk_file_info(fd.get()) : std::nullopt;
    if (!info) co_return co_await answer_small(404, "File not found", no_headers);
    size = info->size;
    last_modified = info->last_modified;
    etag = info->etag;
  }

  // The part of the file this answer carries.
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  const auto range_header = record.header("Range");
  const auto if_range = record.header("If-Range");
  const bool range_allowed = options.accept_ranges && (!if_range || (options.validators && (*if_range == etag ||
                                                                                             *if_range == last_modified)));
  std::vector<std::pair<std::string, std::string>> headers;
  if (options.accept_ranges) headers.emplace_back("Accept-Ranges", "bytes");
  if (options.validators) {
    headers.emplace_back("ETag", etag);
    headers.emplace_back("Last-Modified", last_modified);
  }
  if (!options.content_disposition.empty()) headers.emplace_back("Content-Disposition", options.content_disposition);
  if (range_header && range_allowed) {
    if (const auto range = parse_range(*range_header)) {
      if (range->first >= size)
        {
        std::vector<std::pair<std::string, std::string>> unsatisfiable;
        unsatisfiable.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        co_return co_await answer_small(416, "", std::move(unsatisfiable));
      }
      first = range->first;
      if (range->second && *range->second < last) last = *range->second;
      partial = true;
      int64_t named_first = static_cast<int64_t>(first);
      if (fault && fault->kind == FileFault::Kind::kWrongRange) named_first = std::max<int64_t>(0, named_first + fault->length_delta);
      headers.emplace_back("Content-Range", "bytes " + std::to_string(named_first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(size));
    }
  }
  const uint64_t length = size == 0 ? 0 : last - first + 1;
  int64_t announced = static_cast<int64_t>(length);
  if (fault && fault->kind == FileFault::Kind::kWrongLength) announced = std::max<int64_t>(0, announced + fault->length_delta);

  http::response<http::empty_body> head{partial ? http::status::partial_content : http::status::ok, request.version()};
  head.set(http::field::server, "zavro-test-server");
  head.set(http::field::content_type, "application/octet-stream");
  for (auto& [field, value] : headers) head.set(field, value);
  head.content_length(static_cast<uint64_t>(announced));
  head.keep_alive(request.keep_alive());
  if (!co_await write_head(stream, head)) co_return false;
  if (request.method() == http::verb::head) co_return head.keep_alive();

  uint64_t limit = length;
  const bool cut = fault && (fault->kind == FileFault::Kind::kCut || fault->kind == FileFault::Kind::kStall);
  if (cut) limit = std::min(limit, fault->after_bytes);
  std::vector<char> block(kBlock);
  uint64_t sent = 0;
  while (sent < limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, limit - sent));
    if (in_memory) {
      std::copy_n(memory_content.data() + first + sent, n, block.data());
    } else {
      const ssize_t got = ::pread(fd.get(), block.data(), n, static_cast<off_t>(first + sent));
      if (got != static_cast<ssize_t>(n)) co_return false;
    }
    if (sent == 0 && fault && fault->kind == FileFault::Kind::kWrongContent) block[0] = static_cast<char>(block[0] ^ 0x5a);
    co_await asio::async_write(stream, asio::buffer(block.data(), n), token);
    if (ec) co_return false;
    sent += n;
  }
  if (fault && fault->kind == FileFault::Kind::kStall) {
    // Holds the connection until the client gives up.
    std::array<char, 256> sink;
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), token);
    co_return false;
  }
  if (cut || (fault && fault->kind == FileFault::Kind::kWrongLength)) {
    beast::get_lowest_layer(stream).socket().close(ec);
    co_return false;
  }
  co_return head.keep_alive();
}

}  // namespace zavro_test
