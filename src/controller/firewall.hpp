// The inbound firewall rule that lets phones on the network reach the controller port.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::controller {

inline constexpr std::string_view kFirewallRuleName = "Velmora Controller";

// Asks whether the rule exists and adds it when the listing lacks its name.
// Every failure is silent.
void ensure_controller_firewall_rule(std::uint16_t port);
// Runs ensure_controller_firewall_rule on a thread of its own; returns at once.
void start_firewall_rule_thread(std::uint16_t port);

}  // namespace velmora::controller
