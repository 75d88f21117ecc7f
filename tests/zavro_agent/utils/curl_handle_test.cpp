#include "zavro_agent/utils/curl_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/test_server.h"

namespace zavro_agent::utils::curl_handle {
namespace {

// A socket a handle opens must not reach a process that another thread
// starts while the connection is open.
TEST(CurlHandle, SocketsAreOpenedCloseOnExecAlsoAfterAReset) {
  zavro_test::TestServer server;
  EasyHandle handle;
  // The second host makes the reset handle open a connection of its own.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    if (host == "localhost") handle.reset();
    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    EXPECT_EQ(handle.new_connections(), 1);
    curl_socket_t socket = CURL_SOCKET_BAD;
    ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket), CURLE_OK);
    ASSERT_NE(socket, CURL_SOCKET_BAD);
    EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC) << host;
  }
}

TEST(CurlHandle, PoolKeepsHandlesPerKey) {
  HandlePool pool(1);
  EasyHandle first = pool.take("a");
  CURL* const kept = first.get();
  pool.give_back(std::move(first), "a");
  EasyHandle again = pool.take("a");
  EXPECT_EQ(again.get(), kept);
  pool.give_back(std::move(again), "a");
  EasyHandle other = pool.take("b");  // another key: the idle handle is dropped, a new one made
  EXPECT_NE(other.get(), nullptr);
  EXPECT_NE(other.get(), kept);
}

}  // namespace
}  // namespace zavro_agent::utils::curl_handle
