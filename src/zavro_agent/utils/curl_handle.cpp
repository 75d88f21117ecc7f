#include "zavro_agent/utils/curl_handle.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <mutex>
#include <stdexcept>

namespace zavro_agent::utils::curl_handle {

namespace {

// Creates the socket close-on-exec in the same call, so no fork in another
// thread can slip in between creating it and marking it.
curl_socket_t open_socket_cloexec(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void preload() {
  global_init();
  // A context made and dropped: the algorithms it looks up stay cached.
  if (SSL_CTX* context = SSL_CTX_new(TLS_client_method())) SSL_CTX_free(context);
}

EasyHandle::EasyHandle() : error_buffer_(std::make_unique<char[]>(CURL_ERROR_SIZE)) {
  global_init();
  curl_.reset(curl_easy_init());
  if (!curl_) throw std::runtime_error("unable to create an HTTP session");
  apply_common_options();
}

void EasyHandle::reset() {
  curl_easy_reset(curl_.get());
  apply_common_options();
}

void EasyHandle::apply_common_options() {
  CURL* c = curl_.get();
  error_buffer_[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer_.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

std::string EasyHandle::error_text(CURLcode code) const {
  std::string text = curl_easy_strerror(code);
  if (error_buffer_[0]) text += std::string(": ") + error_buffer_.get();
  return text;
}

long EasyHandle::new_connections() const {
  long count = 0;
  curl_easy_getinfo(curl_.get(), CURLINFO_NUM_CONNECTS, &count);
  return count;
}

SlistPtr header_list(const std::vector<std::string>& lines) {
  SlistPtr list;
  for (const auto& line : lines) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw std::runtime_error("unable to build the request headers");
    if (!list) list.reset(head);
  }
  return list;
}

EasyHandle HandlePool::take(const std::string& key) {
  std::vector<EasyHandle> dropped;  // cleaned up outside the lock
  {
    MutexLock lock(mutex_);
    if (key != key_) {
      dropped.swap(idle_);
      key_ = key;
    }
    if (!idle_.empty()) {
      EasyHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return EasyHandle();
}

void HandlePool::give_back(EasyHandle handle, const std::string& key) {
  // Nothing of the last transfer stays set: its options point into the caller's data.
  handle.reset();
  MutexLock lock(mutex_);
  if (key != key_ || idle_.size() >= max_idle_) return;  // the handle is cleaned up on the way out
  idle_.push_back(std::move(handle));
}

void HandlePool::clear() {
  std::vector<EasyHandle> dropped;
  MutexLock lock(mutex_);
  dropped.swap(idle_);
}

}  // namespace zavro_agent::utils::curl_handle
