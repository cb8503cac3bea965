/*
 * Checks the online probe and its cache, the offline message, the shared HTTP clients and the
 * settings read from the environment. The probe tests point VELMORA_PROBE_TARGETS at loopback
 * ports that either listen or are closed, and move a replaced clock by hand, so cache expiry is
 * tested without waiting. The client test sends real requests to an in-process server and reads
 * back the headers it recorded. The settings tests set variables and compare the parsed result
 * with the defaults.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/network.hpp"
#include "core/settings.hpp"
#include "fakes/fake_server.hpp"
#include "test_sandbox.hpp"

namespace velmora::core {
namespace {

using velmora::testing::closed_local_port;
using velmora::testing::ScopedEnv;

// A local port that accepts TCP connections (the backlog is enough; nothing
// needs to call accept).
class Listener {
 public:
  // The address keeps port 0, so the kernel picks a free port at bind, and getsockname then reads
  // back which one it was. The calls must run in this order.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener setup failed";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second close harmless. Without this the destructor could
    // close an unrelated descriptor that had been given the same number.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string target(int port) { return "127.0.0.1:" + std::to_string(port); }

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake time starts far from zero, so a test can also step it backwards and stay in a
    // plausible range.
    now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    set_probe_clock_for_tests([this] { return now_; });
    // The cached answer outlives a single test, so it is dropped here and again in TearDown.
    // Otherwise one test's answer would be served to the next for as long as the clock allowed.
    reset_probe_cache_for_tests();
  }
  void TearDown() override {
    set_probe_clock_for_tests(nullptr);
    reset_probe_cache_for_tests();
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }

  std::chrono::steady_clock::time_point now_;
};

TEST_F(ProbeTest, ClosedPortsMeanOffline) {
  ScopedEnv targets("VELMORA_PROBE_TARGETS",
                    target(closed_local_port()) + "," + target(closed_local_port()));
  EXPECT_FALSE(probe_network_online());
  EXPECT_EQ(
      network_status_json(),
      R"({"online":false,"message":"Offline mode. Downloads, login, search, and updates need an internet connection."})");
}

TEST_F(ProbeTest, OneListeningPortMeansOnline) {
  Listener listener;
  // The space after the comma is part of the test: entries are trimmed before use.
  ScopedEnv targets("VELMORA_PROBE_TARGETS",
                    target(closed_local_port()) + ", " + target(listener.port()));
  EXPECT_TRUE(probe_network_online());
  EXPECT_EQ(network_status_json(), R"({"online":true,"message":"Online"})");
}

TEST_F(ProbeTest, UnresolvableFirstHostThenListeningSecondIsOnline) {
  Listener listener;
  // The .invalid domain is reserved and does not resolve. A failed lookup must count as one failed
  // target and not end the whole probe.
  ScopedEnv targets("VELMORA_PROBE_TARGETS",
                    "velmora-probe.invalid:443," + target(listener.port()));
  EXPECT_TRUE(probe_network_online());
}

TEST_F(ProbeTest, AnswerIsCachedForFiveSeconds) {
  auto listener = std::make_unique<Listener>();
  auto targets = std::make_unique<ScopedEnv>("VELMORA_PROBE_TARGETS", target(listener->port()));
  EXPECT_TRUE(probe_network_online());
  listener.reset();  // the endpoint goes away; only a new probe can notice
  targets.reset();   // restore before replacing, or the old value comes back
  targets = std::make_unique<ScopedEnv>("VELMORA_PROBE_TARGETS", target(closed_local_port()));

  advance(std::chrono::milliseconds(4900));
  EXPECT_TRUE(probe_network_online());
  advance(std::chrono::milliseconds(99));  // 4.999 s
  EXPECT_TRUE(probe_network_online());
  advance(std::chrono::milliseconds(1));  // 5.000 s
  // The cached answer is valid only while its age is below five seconds. At exactly 5.000 s a new
  // probe runs and finds the closed port.
  EXPECT_FALSE(probe_network_online());

  // The offline answer is cached too, even once the endpoint is back.
  Listener back;
  targets.reset();
  targets = std::make_unique<ScopedEnv>("VELMORA_PROBE_TARGETS", target(back.port()));
  advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(probe_network_online());
  // A clock that reads earlier than the stored time still uses the cache.
  now_ -= std::chrono::seconds(60);
  EXPECT_FALSE(probe_network_online());
  // The offline answer was stored at T. The clock went to T+4.9 s, then back to T-55.1 s, and now
  // reads T+9.9 s, which is past the lifetime, so a new probe finds the listener.
  now_ += std::chrono::seconds(65);
  EXPECT_TRUE(probe_network_online());
}

TEST(NetworkTest, OfflineActionMessageInsertsThePhraseUnchanged) {
  EXPECT_EQ(
      offline_action_message("sign in with Microsoft"),
      "You appear to be offline. Connect to the internet to sign in with Microsoft. Local play is "
      "still available for installed profiles that already have their files.");
}

TEST(NetworkTest, SharedClientsAreBuiltOnceWithTheLauncherUserAgent) {
  EXPECT_EQ(shared_http_client().get(), shared_http_client().get());
  // Each getter must hand out one client per purpose: the same pointer on every call, but never
  // the shared client's. These getters return a result that can fail, so it is checked before use.
  for (auto getter : {&launch_http_client, &content_http_client, &versions_http_client}) {
    auto a = getter();
    auto b = getter();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), shared_http_client().get());
    EXPECT_EQ((*a)->options().connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ((*a)->options().request_timeout, std::chrono::seconds(900));
  }

  velmora::testing::FakeServer server;
  server.on("GET", "/ua", velmora::testing::FakeResponse::text("ok"));
  auto res = shared_http_client()->send_checked({.url = server.url() + "/ua"});
  ASSERT_TRUE(res) << res.error();
  auto versions = versions_http_client().value()->send_checked({.url = server.url() + "/ua"});
  ASSERT_TRUE(versions) << versions.error();
  const auto seen = server.requests();
  // The count is asserted first, since the loop below would pass on an empty list.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), "VelmoraClient/1");
}

class SettingsTest : public velmora::testing::SandboxTest {};

TEST_F(SettingsTest, BaseUrlsComeFromTheEnvironmentTrimmedWithoutTrailingSlash) {
  set_env("VELMORA_MODRINTH_API_URL", std::nullopt);
  EXPECT_EQ(modrinth_api_url(), "https://api.modrinth.com/v2");
  set_env("VELMORA_MODRINTH_API_URL", "  http://127.0.0.1:9000/v2/ \n");
  EXPECT_EQ(modrinth_api_url(), "http://127.0.0.1:9000/v2");
  // A value that is blank after trimming counts as unset and gives the default.
  set_env("VELMORA_MOJANG_META_URL", " \t ");
  EXPECT_EQ(mojang_meta_url(), "https://piston-meta.mojang.com");

  set_env("VELMORA_CAPES_URL", std::nullopt);
  // This setting has no default address, so an unset variable gives no value at all.
  EXPECT_EQ(capes_url(), std::nullopt);
  set_env("VELMORA_CAPES_URL", "http://127.0.0.1:1/capes/");
  EXPECT_EQ(capes_url(), "http://127.0.0.1:1/capes");

  EXPECT_EQ(env_setting("VELMORA_TEST_UNSET_SETTING", "dflt"), "dflt");
}

TEST_F(SettingsTest, ProbeTargetsParseOrFallBackToTheFourHosts) {
  using Targets = std::vector<std::pair<std::string, std::uint16_t>>;
  const Targets defaults = {{"login.live.com", 443},
                            {"piston-meta.mojang.com", 443},
                            {"api.modrinth.com", 443},
                            {"api.curseforge.com", 443}};
  set_env("VELMORA_PROBE_TARGETS", std::nullopt);
  EXPECT_EQ(probe_targets(), defaults);
  // A missing port becomes 443, and the brackets around an IPv6 address are stripped. A port that
  // is not a number, port 0 and empty entries are dropped without affecting their neighbours.
  set_env("VELMORA_PROBE_TARGETS", "a.test:80, b.test ,[::1]:8443,bad:port,c:0,,");
  EXPECT_EQ(probe_targets(), (Targets{{"a.test", 80}, {"b.test", 443}, {"::1", 8443}}));
  // When no entry survives parsing, the defaults are used instead of an empty list.
  set_env("VELMORA_PROBE_TARGETS", ",bad:x");
  EXPECT_EQ(probe_targets(), defaults);
}

}  // namespace
}  // namespace velmora::core
