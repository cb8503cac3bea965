// The same-network address of the phone page: which address of this machine
// a phone on the same Wi-Fi reaches the controller server at, for when the
// internet link (the tunnel) is not configured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace velmora::controller {

struct InterfaceAddress {
  std::string interface_name;
  std::string ipv4;  // dotted quad
  bool up = false;
  bool loopback = false;
};

// The IPv4 addresses of this machine's network interfaces.
std::vector<InterfaceAddress> interface_addresses();

// The address a phone on the local network is most likely to reach: an
// interface that is up, not the loopback, not a container or VM bridge,
// not link-local; private ranges (192.168/16, 10/8, 172.16/12) before
// others. None when there is no such address.
std::optional<std::string> choose_lan_address(const std::vector<InterfaceAddress>& addresses);

// Front-end command: {"tunnel_configured": bool, "address": "http://<LAN address>:<port>" or
// null when this machine has no such address or the controller server is not serving}.
void cmd_get_controller_lan_address(core::CommandCall& call);

}  // namespace velmora::controller
