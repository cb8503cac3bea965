// Account commands: list, show, switch and log out the stored accounts. The
// answers are summaries {"id","username"}; no token ever leaves here.
#pragma once

#include <vector>

#include "accounts/login_status.hpp"
#include "core/command.hpp"

namespace velmora::accounts {

void cmd_get_accounts(core::CommandCall& call);
void cmd_get_active_account(core::CommandCall& call);
void cmd_set_active_account(core::CommandCall& call);
void cmd_logout_active_account(core::CommandCall& call);

// Active account first, then by the full Unicode lower case of the username
// compared as UTF-8 bytes; ties keep their stored order.
std::vector<storage::Account> accounts_in_display_order(std::vector<storage::Account> accounts,
                                                        const std::optional<std::string>& active);

}  // namespace velmora::accounts
