/*
 * Checks the command layer from name lookup to answer text: names must match exactly, arguments
 * are read out of a JSON payload, and failures come back as fixed strings. The argument tests
 * build a CommandCall by hand and read it directly, while the others send a command through
 * call_command on a TestApp and look at handled, answered, ok and text. The status and
 * notification tests also reach into app.states() to prepare or break the shared records that the
 * commands then read, so the order of steps inside each of them matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "app/router.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/startup_work.hpp"
#include "launch/launch_status.hpp"
#include "mods/mod_install_status.hpp"
#include "test_app.hpp"
#include "versions/install_status.hpp"

using namespace velmora;
using velmora::testing::call_command;
using velmora::testing::TestApp;

namespace {

// Builds a call without going through the app. Text that does not parse is reported as a test
// failure, but the call is still returned with its default payload, because the ASSERT macros
// cannot be used in a function that returns a value.
core::CommandCall make_call(std::string name, std::string_view args_json) {
  core::CommandCall call;
  call.name = std::move(name);
  auto parsed = json::parse(args_json);
  EXPECT_TRUE(parsed.has_value()) << args_json;
  if (parsed) call.payload.value = *parsed;
  return call;
}

}  // namespace

// The wrong names each differ from a real one in a single way: letter case, a space at either end,
// a missing last letter, or nothing there at all.
TEST(CommandRouter, MatchesOnlyExactNames) {
  EXPECT_NE(app::find_command("get_accounts"), nullptr);
  EXPECT_NE(app::find_command("update_active_profile_keybinding_overrides"), nullptr);
  for (const char* name :
       {"get_Accounts", "GET_ACCOUNTS", "get_accounts ", " get_accounts", "get_account", ""}) {
    EXPECT_EQ(app::find_command(name), nullptr) << name;
  }
  // Lengths around those of the real names: get_accounts has 12 characters and the long keybinding
  // name 42, so 13 and 43 are each one more. The last check keeps the length at 42 and changes
  // only the final letter, so a match on length or on a prefix would be caught.
  EXPECT_EQ(app::find_command(std::string(13, 'a')), nullptr);
  EXPECT_EQ(app::find_command(std::string(43, 'a')), nullptr);
  EXPECT_EQ(app::find_command("update_active_profile_keybinding_overridex"), nullptr);
}

TEST(CommandRouter, UnknownNameIsLeftToTheShell) {
  TestApp app;
  for (const std::string& name :
       std::vector<std::string>{"get_Accounts", "get_accounts ", std::string(43, 'x')}) {
    // An unknown name is not an error answer: handled stays false and no answer is given at all,
    // which differs from a known command that fails with ok false.
    auto out = call_command(app, name);
    EXPECT_FALSE(out.handled) << name;
    EXPECT_FALSE(out.answered);
  }
  EXPECT_EQ(core::command_not_found_text("get_Accounts"), "Command get_Accounts not found");
}

// A task command may come before the start-up clean-up has run: its task
// runs the clean-up (or waits for it) before the command itself.
TEST(CommandRouter, ATaskCommandRunsAfterTheStartUpCleanUp) {
  TestApp app;
  std::atomic<bool> cleaned{false};
  // The work captures cleaned by reference and may run on another thread, hence the atomic. The
  // flag is read only after the answer has been asserted, since before that the clean-up may still
  // be running.
  core::defer_startup_work([&] { cleaned = true; });
  auto out = call_command(app, "get_bedrock_process_status");
  ASSERT_TRUE(out.answered);
  EXPECT_TRUE(cleaned);
}

TEST(CommandRouter, ArgumentTexts) {
  struct Case {
    const char* args;
    const char* expected;
  };
  // The wording depends on what is wrong. A fraction or a string has the wrong type, while -1 is
  // an integer of the right kind outside the unsigned range and so counts as an invalid value. The
  // string "12" is not converted to a number.
  const Case cases[] = {
      {R"({"maxBytes":1.5})",
       "invalid args `maxBytes` for command `read_launch_log`: invalid type: floating point "
       "`1.5`, expected u64"},
      {R"({"maxBytes":-1})",
       "invalid args `maxBytes` for command `read_launch_log`: invalid value: integer `-1`, "
       "expected u64"},
      {R"({"maxBytes":"12"})",
       "invalid args `maxBytes` for command `read_launch_log`: invalid type: string \"12\", "
       "expected u64"},
  };
  for (const auto& c : cases) {
    auto call = make_call("read_launch_log", c.args);
    auto r = core::optional_arg<std::uint64_t>(call, "maxBytes");
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.expected);
  }

  // Optional: absent, null, or a payload that is not an object all give none.
  for (const char* args : {"{}", R"({"maxBytes":null})", "[1,2]", "7"}) {
    auto call = make_call("read_launch_log", args);
    // Two levels of result: r itself tells whether reading worked, and the optional inside it
    // tells whether there was a value. Absence is therefore a success holding an empty optional,
    // not an error.
    auto r = core::optional_arg<std::uint64_t>(call, "maxBytes");
    ASSERT_TRUE(r) << args;
    EXPECT_FALSE(r->has_value()) << args;
  }

  // Required: absent key or a payload that is not an object.
  for (const char* args : {"{}", "[]", R"({"AccountId":"x"})"}) {
    auto call = make_call("set_active_account", args);
    auto r = core::required_arg<std::string>(call, "accountId");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `accountId` for command `set_active_account`: command "
              "set_active_account missing required key accountId");
  }

  // A raw byte payload.
  core::CommandCall bytes;
  bytes.name = "set_active_account";
  // With is_bytes set there is no object to look the key up in, and the error says so instead of
  // calling the key missing.
  bytes.payload.is_bytes = true;
  auto r = core::required_arg<std::string>(bytes, "accountId");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `accountId` for command `set_active_account`: command set_active_account "
            "expected a value for key accountId but the IPC call used a bytes payload");

  // 32-bit range for a pid.
  auto big = make_call("get_bedrock_process_status", R"({"pid":4294967296})");
  auto pid = core::required_arg<std::uint32_t>(big, "pid");
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(),
            "invalid args `pid` for command `get_bedrock_process_status`: invalid value: integer "
            "`4294967296`, expected u32");
}

TEST(StatusCommands, AnswerRestingRecords) {
  TestApp app;
  struct Case {
    const char* command;
    const char* answer;
  };
  // The answers are compared as whole strings, so key order, explicit nulls and the form 0.0 for a
  // progress of zero are all part of the contract. Renaming or reordering a field breaks this
  // test.
  const Case cases[] = {
      {"get_install_status",
       R"({"active":false,"profile_id":null,"display_name":null,"phase":"idle","progress":0.0,"step":"Idle","downloaded_bytes":0,"total_bytes":null,"finished_at":null,"error":null,"job_profile_id":null})"},
      {"get_mod_install_status",
       R"({"active":false,"profile_id":null,"project_id":null,"title":null,"content_type":null,"phase":"idle","progress":0.0,"step":"Idle","downloaded_bytes":0,"total_bytes":null,"finished_at":null,"error":null})"},
      {"get_launch_status",
       R"({"active":false,"profile_id":null,"display_name":null,"log_id":null,"phase":"idle","progress":0.0,"step":"Idle","downloaded_bytes":0,"total_bytes":null,"pid":null,"error":null,"notice":null,"error_detail":null,"sign_in_required":false})"},
      {"get_microsoft_login_status", R"({"phase":"idle","account":null,"message":null})"},
      {"get_install_notifications", "[]"},
      {"get_launcher_meta", R"({"product_name":"Velmora Client","version":"1.6.2"})"},
  };
  for (const auto& c : cases) {
    // The surplus argument shows that a command without parameters ignores what it is sent instead
    // of refusing it.
    auto out = call_command(app, c.command, R"({"extra":"ignored"})");
    ASSERT_TRUE(out.handled && out.answered && out.ok) << c.command << ": " << out.text;
    EXPECT_EQ(out.text, c.answer) << c.command;
  }
}

TEST(StatusCommands, BrokenStateAnswersUnavailable) {
  TestApp app;
  // A record marked broken still leads to an answer: the command is answered with ok false and a
  // fixed text.
  app.states().launch->status->mark_broken();
  auto out = call_command(app, "get_launch_status");
  ASSERT_TRUE(out.answered);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Launch state is unavailable");
}

TEST(PauseModInstall, RefusedWhenIdlePausesWhenRunning) {
  TestApp app;
  // A reference to the state the command itself works on, so changes made here are seen by the
  // next call and its effects can be read back.
  auto& m = *app.states().mod_install;
  auto out = call_command(app, "pause_mod_install");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "No content install is running.");
  EXPECT_FALSE(m.paused->load()) << "a refused pause leaves the flag alone";

  // The running flag and the status record are separate, so both are set to look like an install
  // in progress.
  m.running->store(true);
  mods::ModInstallStatus running;
  running.active = true;
  running.phase = "downloading";
  running.step = "Downloading Sodium";
  running.progress = 0.5f;
  ASSERT_TRUE(mods::set_mod_install_status(m.status, running));
  // Pausing twice gives the same success, so a second request while the phase is already "paused"
  // is not refused.
  for (int i = 0; i < 2; ++i) {
    out = call_command(app, "pause_mod_install");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
  }
  EXPECT_TRUE(m.paused->load());
  auto st = *m.status->snapshot();
  EXPECT_EQ(st.phase, "paused");
  EXPECT_EQ(st.step, "Paused by user");
  // Pausing replaces phase and step but keeps the progress, here 0.5, so the display does not jump
  // back.
  EXPECT_FLOAT_EQ(st.progress, 0.5f);

  m.status->mark_broken();
  // The flag is still true from the earlier pauses. Clearing it first makes the check below prove
  // that this very call set it, although the call ends in an error.
  m.paused->store(false);
  out = call_command(app, "pause_mod_install");
  EXPECT_EQ(out.text, "Content install state is unavailable");
  EXPECT_TRUE(m.paused->load()) << "the flag is set before the status is read";
}

TEST(InstallNotifications, RemoveMarkAndClear) {
  TestApp app;
  auto& notes = app.states().install->notifications;
  // Ids need not be unique: pushing "dup" twice keeps two entries, which the steps below rely on.
  for (const char* id : {"install-a", "dup", "dup"}) {
    versions::InstallNotification n;
    n.id = id;
    n.title = std::string(id) + " title";
    ASSERT_TRUE(versions::push_install_notification(notes, n));
  }
  // List is newest first: dup, dup, install-a. Mark the newer dup read, then
  // remove it: the older dup stays, unread.
  auto out = call_command(app, "mark_install_notification_read", R"({"notificationId":"dup"})");
  ASSERT_TRUE(out.ok) << out.text;
  // Marking by id touches the first match in the list, which is the newer of the two.
  EXPECT_TRUE((*notes->snapshot())[0].read);
  out = call_command(app, "remove_install_notification", R"({"notificationId":"dup"})");
  ASSERT_TRUE(out.ok) << out.text;
  auto list = *notes->snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "dup");
  EXPECT_FALSE(list[0].read);
  EXPECT_EQ(list[1].id, "install-a");

  out = call_command(app, "remove_install_notification", R"({"notificationId":"nope"})");
  EXPECT_EQ(out.text, "Notification not found");
  // The argument is converted before the list is searched, so a number gives an argument error and
  // not "Notification not found".
  out = call_command(app, "remove_install_notification", R"({"notificationId":5})");
  EXPECT_EQ(out.text,
            "invalid args `notificationId` for command `remove_install_notification`: invalid "
            "type: integer `5`, expected a string");

  out = call_command(app, "clear_install_notifications");
  ASSERT_TRUE(out.ok);
  EXPECT_TRUE(notes->snapshot()->empty());

  // The list is empty by now, so a lookup would end in "Notification not found". The different
  // text shows that the broken state is noticed first.
  notes->mark_broken();
  out = call_command(app, "remove_install_notification", R"({"notificationId":"dup"})");
  EXPECT_EQ(out.text, "Install notifications are unavailable");
}
