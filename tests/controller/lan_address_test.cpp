// The same-network address the phone panel offers when the tunnel is off.
#include "controller/lan_address.hpp"

#include <gtest/gtest.h>

#include "test_app.hpp"
#include "test_sandbox.hpp"

namespace velmora::controller {
namespace {

TEST(ChooseLanAddress, PicksTheAddressAPhoneOnTheSameNetworkReaches) {
  const InterfaceAddress lo{"lo", "127.0.0.1", true, true};
  const InterfaceAddress wifi{"wlp2s0", "192.168.1.20", true, false};
  const InterfaceAddress office{"enp3s0", "10.4.0.7", true, false};
  const InterfaceAddress docker{"docker0", "172.17.0.1", true, false};
  const InterfaceAddress bridge{"br-5f2a", "172.18.0.1", true, false};
  const InterfaceAddress vm{"virbr0", "192.168.122.1", true, false};
  const InterfaceAddress link_local{"eth1", "169.254.10.2", true, false};
  const InterfaceAddress down{"wlan1", "192.168.5.5", false, false};
  const InterfaceAddress lab{"eth0", "172.20.3.4", true, false};
  const InterfaceAddress plain{"eth0", "192.0.2.2", true, false};
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing but the loopback", {lo}, std::nullopt},
      {"no interfaces", {}, std::nullopt},
      {"Wi-Fi beside the loopback", {lo, wifi}, "192.168.1.20"},
      {"container and VM bridges are skipped", {lo, docker, bridge, vm, office}, "10.4.0.7"},
      {"only bridges", {docker, vm}, std::nullopt},
      {"link-local and down interfaces are skipped", {link_local, down, lab}, "172.20.3.4"},
      {"192.168 before 10 before 172.16", {lab, office, wifi}, "192.168.1.20"},
      {"a public address when nothing private is there", {lo, plain}, "192.0.2.2"},
      {"private before public", {plain, lab}, "172.20.3.4"},
      {"not an address", {{"eth0", "nonsense", true, false}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_lan_address(c.addresses), c.want) << c.name;
}

TEST(InterfaceAddresses, ListsTheLoopback) {
  bool loopback = false;
  // The other interfaces depend on the machine, so the loopback being up is the one thing asked of
  // the real list.
  for (const auto& a : interface_addresses()) loopback = loopback || (a.loopback && a.up);
  EXPECT_TRUE(loopback);
}

// Derives from SandboxTest for set_env, since the answer depends on an environment variable.
class LanAddressCommandTest : public testing::SandboxTest {};

TEST_F(LanAddressCommandTest, SaysWhetherTheTunnelIsConfigured) {
  testing::TestApp app;
  // The controller server of this test process is not serving: no address.
  set_env("VELMORA_TUNNEL_SHA256", std::nullopt);
  auto off =
      testing::call_handler(app, cmd_get_controller_lan_address, "get_controller_lan_address");
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_EQ(off.text, R"({"tunnel_configured":false,"address":null})");
  // A SHA-256 written in hex has 64 digits, so this value has the right form. Only
  // tunnel_configured changes; the address stays null.
  set_env("VELMORA_TUNNEL_SHA256", std::string(64, 'a'));
  auto on =
      testing::call_handler(app, cmd_get_controller_lan_address, "get_controller_lan_address");
  EXPECT_EQ(on.text, R"({"tunnel_configured":true,"address":null})");
}

}  // namespace
}  // namespace velmora::controller
