// The one set-up of libcurl easy handles in the agent: every transfer (API
// requests, the certificate dump, error reports) starts from a handle made
// here, whose sockets are created close-on-exec so that a process started by
// another thread at the same moment never inherits a connection. A pool
// keeps handles between transfers so that their connections are reused.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zavro_agent/utils/thread_annotations.h"

namespace zavro_agent::utils::curl_handle {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using UrlPtr = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;

// Makes libcurl ready for the process; safe to call from any thread, any number of times.
void global_init();

// global_init and the TLS library's own start-up work that each first
// connection of a process would otherwise do (its configuration file, the
// lookup of its algorithms). A process that makes children by fork calls it
// once, single-threaded, so that its children start with this done. The
// random generator is not shared by them: the TLS library reseeds it in a
// process of its own.
void preload();

// One easy handle with the agent's common options: no signals, sockets
// created close-on-exec, no redirects followed, only http and https, and an
// error buffer for the failure text.
class EasyHandle {
 public:
  EasyHandle();  // throws std::runtime_error when libcurl cannot make a handle
  EasyHandle(EasyHandle&&) noexcept = default;
  EasyHandle& operator=(EasyHandle&&) noexcept = default;

  CURL* get() const { return curl_.get(); }
  // Forgets every option of the last transfer and sets the common ones
  // again; the handle's open connections and caches stay.
  void reset();
  // The failure text of a transfer: libcurl's word for the code and, when
  // there is one, the detail from the error buffer.
  std::string error_text(CURLcode code) const;
  // Connections this handle opened in its last transfer (0 when it reused one).
  long new_connections() const;

 private:
  void apply_common_options();

  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, Cleanup> curl_;
  std::unique_ptr<char[]> error_buffer_;  // on the heap, so a moved handle keeps pointing at it
};

// The header lines as libcurl takes them; throws std::runtime_error when out of memory.
SlistPtr header_list(const std::vector<std::string>& lines);

// Easy handles kept for reuse between transfers, so that one client talks to
// its server over one kept-alive connection instead of a new TCP and TLS
// handshake per request. A handle serves one transfer at a time: transfers
// that run at the same time take different handles. Every handle belongs to
// a key naming the settings its connections were made with (trust store,
// proxy, verification); taking a handle with another key drops the idle ones.
class HandlePool {
 public:
  explicit HandlePool(size_t max_idle = 4) : max_idle_(max_idle) {}

  // An idle handle of this key (its options reset) or a new handle.
  EasyHandle take(const std::string& key) EXCLUDES(mutex_);
  // Resets the handle's options and keeps it, with its connection, for the
  // next transfer of the same key (unless the key changed meanwhile or enough
  // handles are idle).
  void give_back(EasyHandle handle, const std::string& key) EXCLUDES(mutex_);
  // Drops every idle handle and its connections.
  void clear() EXCLUDES(mutex_);

 private:
  const size_t max_idle_;
  Mutex mutex_;
  std::string key_ GUARDED_BY(mutex_);
  std::vector<EasyHandle> idle_ GUARDED_BY(mutex_);
};

}  // namespace zavro_agent::utils::curl_handle
