/*
 * Works out the URL at which a phone on the same network can open the controller page. The
 * system's IPv4 interface addresses are copied into plain records, each record is ranked or ruled
 * out, and the best one is joined with the serving port for the front end.
 */
#include "controller/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "controller/server.hpp"
#include "controller/tunnel.hpp"
#include "util/json.hpp"

namespace velmora::controller {

namespace {

// Returned in host byte order, so the shifts in rank find the first octet in the top eight bits.
std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// Bridges of containers and virtual machines: a phone never reaches them.
bool virtual_bridge(std::string_view name) {
  constexpr std::array<std::string_view, 5> kPrefixes = {"docker", "br-", "veth", "virbr", "lxcbr"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// Lower is better; none: not usable.
std::optional<int> rank(const InterfaceAddress& a) {
  if (!a.up || a.loopback || virtual_bridge(a.interface_name)) return std::nullopt;
  auto ip = parse_ipv4(a.ipv4);
  if (!ip) return std::nullopt;
  const std::uint32_t v = *ip;
  if ((v >> 24) == 127 || (v >> 24) == 0) return std::nullopt;
  if ((v >> 16) == 0xA9FE) return std::nullopt;  // 169.254/16, link-local
  if ((v >> 16) == 0xC0A8) return 0;             // 192.168/16
  if ((v >> 24) == 10) return 1;                 // 10/8
  // The top twelve bits cover the whole /12: 172.16 up to 172.31 give 0xAC1, while 172.32 gives
  // 0xAC2.
  if ((v >> 20) == 0xAC1) return 2;              // 172.16/12
  return 3;
}

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family.
    // Only AF_INET makes the cast to sockaddr_in below valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({i->ifa_name ? i->ifa_name : "", text, (i->ifa_flags & IFF_UP) != 0,
                   (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> choose_lan_address(const std::vector<InterfaceAddress>& addresses) {
  std::optional<std::string> best;
  int best_rank = 0;
  for (const auto& a : addresses) {
    const auto r = rank(a);
    // Strictly lower, so the first of equals stays: ranks 1, 0, 0 choose the second entry.
    if (r && (!best || *r < best_rank)) {
      best = a.ipv4;
      best_rank = *r;
    }
  }
  return best;
}

void cmd_get_controller_lan_address(core::CommandCall& call) {
  json::Writer w;
  w.begin_object();
  w.field("tunnel_configured", controller_tunnel_configured());
  const auto port = controller_serving_port();
  // An address is looked for only when there is a port, so ip being set makes *port below valid.
  const auto ip = port ? choose_lan_address(interface_addresses()) : std::nullopt;
  std::optional<std::string> address;
  if (ip) address = "http://" + *ip + ":" + std::to_string(*port);
  w.field("address", address);
  w.end_object();
  core::respond_json(call, w.take());
}

}  // namespace velmora::controller
