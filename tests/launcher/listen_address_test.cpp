// Where zul listens for the daemons of a Slurm step: the address comes from the route towards
// the nodes, the port from the system, whatever port the route's probe was lent.
#include "engine_slurm_step.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

TEST(ListenAddress, TheRouteGivesTheAddressAndTheSystemThePort) {
  unsetenv("ZUL_LISTEN");
  sockaddr_storage at{};
  socklen_t len = 0;
  std::string why;
  // A documentation address: reached, if at all, through this machine's default route.
  if (!zul::launcher::listen_address({"192.0.2.1"}, at, len, why))
    GTEST_SKIP() << "this machine has no route off itself: " << why;
  EXPECT_EQ(port_of(at), 0) << "a port bound here may already be a TCP connection's";
}

TEST(ListenAddress, ThePortGivenInTheSettingIsKept) {
  setenv("ZUL_LISTEN", "127.0.0.1:4242", 1);
  sockaddr_storage at{};
  socklen_t len = 0;
  std::string why;
  ASSERT_TRUE(zul::launcher::listen_address({"node1"}, at, len, why)) << why;
  EXPECT_EQ(at.ss_family, AF_INET);
  EXPECT_EQ(port_of(at), 4242);
  unsetenv("ZUL_LISTEN");
}

}  // namespace
