/*
 * Looks for the controller's inbound rule by name and adds it when the listing fails or lacks that
 * name.
 */
#include "controller/firewall.hpp"

#include <string>

#include "core/job.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace velmora::controller {

void ensure_controller_firewall_rule(std::uint16_t port) {
  const std::string name(kFirewallRuleName);
  if (auto listed = platform::show_firewall_rule(name)) {
    // The name alone decides: a listed rule stays, whatever port it was added for.
    if (util::lossy_utf8(*listed).find(name) != std::string::npos) return;
  }
  (void)platform::add_firewall_rule(name, port);
}

void start_firewall_rule_thread(std::uint16_t port) {
  (void)core::start_job_thread([port] { ensure_controller_firewall_rule(port); });
}

}  // namespace velmora::controller
