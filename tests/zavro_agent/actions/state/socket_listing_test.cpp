#include "zavro_agent/actions/state/socket_listing.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zavro_agent::actions::state;
using ::testing::HasSubstr;

constexpr const char* HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000     0        0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

class SocketListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(proc_ / "4242" / "fd");
    fs::create_symlink("socket:[3076]", proc_ / "4242" / "fd" / "3");
    proc_.write("4242/comm", "sshd\n");
  }
  zavro_test::TempDir proc_;
};

TEST_F(SocketListingTest, ListeningTcpSocketsOfBothFamiliesWithTheirOwner) {
  proc_.write("net/tcp", std::string(HEADER) + row("00000000:0016", "0A", "3076") + row("0100007F:0277", "0A", "0") +
                             row("0F02000A:0016", "01", "5555"));
  proc_.write("net/tcp6", std::string(HEADER) + row("00000000000000000000000001000000:1F90", "0A", "77"));
  const SocketListing listing = list_sockets(Protocol::Tcp, proc_.path());
  ASSERT_TRUE(listing.ok) << listing.error;
  ASSERT_EQ(listing.sockets.size(), 3u);
  EXPECT_EQ(listing.sockets[0].address, "0.0.0.0");
  EXPECT_EQ(listing.sockets[0].port, 22);
  EXPECT_TRUE(listing.sockets[0].has_owner);
  EXPECT_EQ(listing.sockets[0].process_name, "sshd");
  EXPECT_EQ(listing.sockets[1].address, "127.0.0.1");
  EXPECT_EQ(listing.sockets[1].port, 631);
  EXPECT_FALSE(listing.sockets[1].has_owner);
  EXPECT_EQ(listing.sockets[2].address, "::1");
  EXPECT_EQ(listing.sockets[2].port, 8080);
}

// Only hexadecimal digits are numbers: a sign, blank or prefix that the
// number conversion would take must not turn into a negative port or an
// address of all ones.
TEST_F(SocketListingTest, FieldsThatAreNoHexadecimalNumbersFailTheListing) {
  for (const std::string local : {"00000000:-1", "00000000:+16", "00000000:0x16", "00000000:", "00000000:10000",
                                  "-0000001:0016", "+0000001:0016", "0x000001:0016"}) {
    proc_.write("net/udp", std::string(HEADER) + row(local, "07", "1"));
    const SocketListing listing = list_sockets(Protocol::Udp, proc_.path());
    EXPECT_FALSE(listing.ok) << local;
    EXPECT_THAT(listing.error, HasSubstr("net/udp")) << local;
  }
}

TEST_F(SocketListingTest, MissingIpv4TableFailsAndMissingIpv6TableIsNoSockets) {
  EXPECT_FALSE(list_sockets(Protocol::Udp, proc_.path()).ok);
  proc_.write("net/udp", std::string(HEADER) + row("3500007F:0035", "07", "3076"));
  const SocketListing listing = list_sockets(Protocol::Udp, proc_.path());
  ASSERT_TRUE(listing.ok);
  ASSERT_EQ(listing.sockets.size(), 1u);
  EXPECT_EQ(listing.sockets[0].address, "127.0.0.53");
  EXPECT_EQ(listing.sockets[0].port, 53);
}

}  // namespace
