// A small HTTP proxy on the loopback address for tests of proxy settings: it
// answers CONNECT to a loopback address by relaying the bytes both ways (a
// tunnel, so TLS runs end to end through it), refuses every other request
// with 403, and records the request line of each connection.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_test {

class TunnelProxy {
 public:
  TunnelProxy();
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // "http://127.0.0.1:{port}"
  std::string url() const;
  // The first line of every request, in order ("CONNECT 127.0.0.1:443 HTTP/1.1").
  std::vector<std::string> request_lines();

 private:
  void run();
  void serve(int client);

  zavro_agent::utils::UniqueFd listener_;
  zavro_agent::utils::Pipe stop_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

}  // namespace zavro_test
