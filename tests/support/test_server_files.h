// File serving of the test management server: files from a folder or from
// memory under the path prefix /files/, with byte ranges (206, If-Range),
// ETag and Last-Modified, redirects, and fault switches that cut the
// connection, stall, answer an error status, announce a wrong length or range,
// or send altered bytes. Files on disk are streamed in blocks, so a server of a huge
// file stays small.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace zavro_test {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct FileFault {
  enum class Kind {
    kCut,           // closes the connection after after_bytes body bytes
    kStall,         // sends after_bytes body bytes, then nothing until the client gives up
    kStatus,        // answers status (no file)
    kWrongLength,   // announces the length plus length_delta, sends the real bytes, then closes
    kWrongContent,  // the first body byte altered
    kWrongRange,    // a range answer names its first byte shifted by length_delta (the bytes sent are right)
  };
  Kind kind = Kind::kCut;
  uint64_t after_bytes = 0;
  int status = 500;
  int64_t length_delta = 0;
};

struct ServedFileOptions {
  bool accept_ranges = true;        // "Accept-Ranges: bytes", and Range honoured
  bool validators = true;           // ETag and Last-Modified
  std::string content_disposition{};  // empty: no such header
};

// The record of a request as read: method, target split into path and
// query, headers and body.
RecordedRequest record_request(const boost::beast::http::request<boost::beast::http::string_body>& request);

class FileServer {
 public:
  static constexpr std::string_view kPrefix = "/files/";

  // Serves the files below the folder as /files/<relative path>.
  void serve_folder(const fs::path& folder, ServedFileOptions options = {});
  // Serves the content as /files/<name> (before the folder).
  void put(const std::string& name, std::string content, ServedFileOptions options = {});
  // /files/<name> answers the status with a Location header.
  void redirect(const std::string& name, const std::string& location, int status = 302);
  // The next `times` file requests (< 0: every one until cleared) take the fault; faults queue up in order.
  void add_fault(FileFault fault, int times = 1);
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  // Control commands without the "files_" prefix: folder, put, redirect, fault, clear_faults, requests.
  json control(const std::string& command, const json& argument);

  bool handles(const boost::beast::http::request<boost::beast::http::string_body>& request) const {
    return std::string_view(request.target().data(), request.target().size()).starts_with(kPrefix);
  }
  // Answers one request; false when the connection must not be used again.
  boost::asio::awaitable<bool> serve(TlsStream& stream,
                                     const boost::beast::http::request<boost::beast::http::string_body>& request);

 private:
  struct MemoryFile {
    std::string content;
    ServedFileOptions options;
    std::string last_modified;
  };
  struct Redirect {
    std::string location;
    int status;
  };
  struct QueuedFault {
    FileFault fault;
    int times;
  };
  std::optional<FileFault> take_fault();

  mutable std::mutex mutex_;
  fs::path folder_;
  ServedFileOptions folder_options_;
  std::map<std::string, MemoryFile> memory_;
  std::map<std::string, Redirect> redirects_;
  std::deque<QueuedFault> faults_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zavro_test
