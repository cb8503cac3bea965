/*
 * Checks how status records are stored in shared cells and how they are written as JSON. The
 * setter tests make a cell, pass records through the setter and read the snapshot back, covering
 * the setters that skip equal records, those that accept them again, and the capped notification
 * list. A cell whose writer threw is broken for good as far as these tests go: setters answer an
 * error text and snapshots are empty. The record tests compare JSON text byte for byte and check
 * how progress values and phases turn into a status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/wiring.hpp"
#include "core/json_form.hpp"

using namespace velmora::app;
using namespace velmora::core;
using namespace velmora::accounts;
using namespace velmora::launch;
using namespace velmora::mods;
using namespace velmora::update;
using namespace velmora::storage;
using namespace velmora::transfer;
using namespace velmora::versions;

namespace {

// A record that differs from the default in several fields, so storing it over a fresh cell counts
// as a change.
LaunchStatus running_launch() {
  LaunchStatus s;
  s.active = true;
  s.profile_id = "1.20.1-vanilla";
  s.phase = "running";
  s.progress = 1.0f;
  s.step = "Minecraft window detected";
  s.pid = 4242;
  return s;
}

}  // namespace

TEST(StatusSetters, ReplaceUnlessEqualKeepsEqualRecordAndStoresAnyDifference) {
  auto cell = make_cell(InstallStatus{});
  InstallStatus next;
  next.phase = "downloading";
  next.progress = 0.25f;
  ASSERT_TRUE(set_install_status(cell, next));
  EXPECT_EQ(cell->snapshot()->phase, "downloading");

  // Differences only in progress or only in the letter case of the step count.
  InstallStatus progress_only = next;
  progress_only.progress = 0.26f;
  ASSERT_TRUE(set_install_status(cell, progress_only));
  EXPECT_FLOAT_EQ(cell->snapshot()->progress, 0.26f);

  InstallStatus case_only = progress_only;
  // The default step is "Idle", so this record differs from the stored one by a single letter's
  // case. Equality must compare the exact text.
  case_only.step = "idle";
  ASSERT_TRUE(set_install_status(cell, case_only));
  EXPECT_EQ(cell->snapshot()->step, "idle");
}

TEST(StatusSetters, FloatEqualityRulesForProgress) {
  InstallStatus a, b;
  // Records compare progress as floats do. A change from 0.0 to -0.0 alone is therefore no change,
  // while a NaN differs even from its own copy.
  a.progress = 0.0f;
  b.progress = -0.0f;
  EXPECT_TRUE(a == b) << "0.0 equals -0.0";
  a.progress = std::numeric_limits<float>::quiet_NaN();
  b.progress = a.progress;
  EXPECT_FALSE(a == b) << "NaN equals nothing, so it is always stored";

  UpdaterStatus u1, u2;
  u1.progress = u2.progress = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(u1 == u2);
  ModInstallStatus m1, m2;
  EXPECT_TRUE(m1 == m2);
  m2.content_type = "Shader";
  EXPECT_FALSE(m1 == m2);
}

TEST(StatusSetters, LaunchSetterKeepsPresenceCopyOnlyForChangedRecords) {
  auto cell = make_cell(LaunchStatus{});
  auto running = running_launch();
  ASSERT_TRUE(set_launch_status(cell, running));
  // The presence copy is shared by the whole process and not tied to a cell, which is what lets
  // the second cell below overwrite it.
  auto copy = presence_launch_state();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, running);

  // An equal record changes nothing, not even the presence copy: prove it by
  // storing a different copy through another cell first.
  auto other = make_cell(LaunchStatus{});
  LaunchStatus stopped = running;
  stopped.phase = "stopped";
  ASSERT_TRUE(set_launch_status(other, stopped));
  ASSERT_TRUE(set_launch_status(cell, running));  // equal to the stored one
  // The last call found its record equal to the one in its cell and wrote nothing. Had it
  // refreshed the copy, the phase here would read "running".
  EXPECT_EQ(presence_launch_state()->phase, "stopped");
}

TEST(StatusSetters, ReplaceRuleStoresEvenEqualRecords) {
  auto cell = make_cell(LoginStatus{});
  LoginStatus pending;
  pending.phase = LoginPhase::Pending;
  ASSERT_TRUE(set_login_status(cell, pending));
  // Storing the same record a second time must succeed as well, and not be reported as a failure
  // or a missing change.
  ASSERT_TRUE(set_login_status(cell, pending));
  EXPECT_EQ(cell->snapshot()->phase, LoginPhase::Pending);

  auto catalog = make_cell(VersionCatalogState{});
  ASSERT_TRUE(set_version_catalog_state(catalog, VersionCatalogState{nullptr, true, std::nullopt}));
  EXPECT_TRUE(catalog->snapshot()->loading);
}

TEST(StatusSetters, NotificationListKeepsNewestTwenty) {
  auto cell = make_cell(std::vector<InstallNotification>{});
  // One push more than the limit: n21 ends up in front, and the oldest, n1, falls off the back,
  // leaving n2 last.
  for (int i = 1; i <= 21; ++i) {
    InstallNotification n;
    n.id = "n" + std::to_string(i);
    ASSERT_TRUE(push_install_notification(cell, n));
  }
  auto list = *cell->snapshot();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().id, "n21");
  EXPECT_EQ(list.back().id, "n2");

  // Equal notifications are not merged.
  InstallNotification dup;
  dup.id = "n21";
  // The ids match, yet the list gets a second entry instead of replacing the first.
  ASSERT_TRUE(push_install_notification(cell, dup));
  list = *cell->snapshot();
  EXPECT_EQ(list[0].id, "n21");
  EXPECT_EQ(list[1].id, "n21");
}

TEST(StatusSetters, BrokenCellAnswersItsTextAndKeepsOldRecord) {
  // A writer that throws under the lock leaves the cell broken.
  auto install = make_cell(InstallStatus{});
  // The exception reaches the caller unchanged, and the cell stays broken afterwards. Later
  // setters do not repair it, even with a complete new record.
  EXPECT_THROW(install->update([](InstallStatus&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  InstallStatus next;
  next.phase = "downloading";
  auto result = set_install_status(install, next);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Install state is unavailable");
  EXPECT_FALSE(install->snapshot().has_value());

  struct Case {
    // The exact error text a broken cell must give, also used to name the case when an assertion
    // fails.
    const char* expected;
    std::function<SetResult()> call;
  };
  auto login = make_cell(LoginStatus{});
  auto launch = make_cell(LaunchStatus{});
  auto updater = make_cell(UpdaterStatus{});
  auto mod = make_cell(ModInstallStatus{});
  auto notes = make_cell(std::vector<InstallNotification>{});
  auto catalog = make_cell(VersionCatalogState{});
  // These cells are broken directly, which spares a throwing writer for each type.
  login->mark_broken();
  launch->mark_broken();
  updater->mark_broken();
  mod->mark_broken();
  notes->mark_broken();
  catalog->mark_broken();
  std::vector<Case> cases = {
      {"Login state is unavailable", [&] { return set_login_status(login, {}); }},
      {"Launch state is unavailable", [&] { return set_launch_status(launch, running_launch()); }},
      {"Updater state is unavailable", [&] { return set_updater_status(updater, {}); }},
      {"Content install state is unavailable",
       [&] {
         // The phase is changed from the default, so this is not an equal record that could be
         // answered without a write.
         ModInstallStatus m;
         m.phase = "queued";
         return set_mod_install_status(mod, m);
       }},
      {"Install notifications are unavailable",
       [&] { return push_install_notification(notes, {}); }},
      {"Version catalog state is unavailable",
       [&] { return set_version_catalog_state(catalog, {}); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(StatusRecords, RestingJsonFormsAreByteExact) {
  // The raw string pieces join into one line, so field order and spacing count. Absent values
  // appear as null instead of being left out, and a zero progress keeps its decimal as 0.0.
  EXPECT_EQ(
      to_json(InstallStatus{}),
      R"({"active":false,"profile_id":null,"display_name":null,"phase":"idle","progress":0.0,)"
      R"("step":"Idle","downloaded_bytes":0,"total_bytes":null,"finished_at":null,"error":null,)"
      R"("job_profile_id":null})");
  EXPECT_EQ(
      to_json(LaunchStatus{}),
      R"({"active":false,"profile_id":null,"display_name":null,"log_id":null,"phase":"idle",)"
      R"("progress":0.0,"step":"Idle","downloaded_bytes":0,"total_bytes":null,"pid":null,"error":null,)"
      R"("notice":null,"error_detail":null,"sign_in_required":false})");
  EXPECT_EQ(
      to_json(ModInstallStatus{}),
      R"({"active":false,"profile_id":null,"project_id":null,"title":null,"content_type":null,)"
      R"("phase":"idle","progress":0.0,"step":"Idle","downloaded_bytes":0,"total_bytes":null,)"
      R"("finished_at":null,"error":null})");
  EXPECT_EQ(to_json(LoginStatus{}), R"({"phase":"idle","account":null,"message":null})");

  LoginStatus success;
  success.phase = LoginPhase::Success;
  // The account has no refresh token, which must show as null inside the nested object too.
  success.account = Account{"abc", "Steve", "tok", std::nullopt};
  success.message = "Login completed.";
  EXPECT_EQ(to_json(success),
            R"({"phase":"success","account":{"id":"abc","username":"Steve","access_token":"tok",)"
            R"("refresh_token":null},"message":"Login completed."})");
}

TEST(StatusRecords, ProgressIsShortestF32OrNull) {
  InstallStatus s;
  // As a double, 0.02f is about 0.01999999955. The text must be the shortest one that gives the
  // same float, so progress must not be widened before printing.
  s.progress = 0.02f;
  EXPECT_NE(to_json(s).find(R"("progress":0.02,)"), std::string::npos);
  s.progress = 0.44f;
  EXPECT_NE(to_json(s).find(R"("progress":0.44,)"), std::string::npos);
  // JSON has no infinity, so the field stays in place with null as its value.
  s.progress = std::numeric_limits<float>::infinity();
  EXPECT_NE(to_json(s).find(R"("display_name":null,"phase":"idle","progress":null,"step")"),
            std::string::npos);
}

TEST(StatusRecords, ActiveInstallStatusAndContentProgress) {
  auto s = active_install_status("installing_loader", "1.20.1-forge-47.2.0", "Forge 1.20.1",
                                 "Installing Forge runtime", 0.86f);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.downloaded_bytes, 0u);
  // An active status starts with no known size, no end time and no error.
  EXPECT_FALSE(s.total_bytes || s.finished_at || s.error);

  InstallModRequest req;
  req.profile_id = "p";
  req.project_id = "42";
  req.title = "Sodium";
  req.content_type = "Shader";
  struct Case {
    const char* phase;
    bool active;
  };
  // The phase is matched by exact case: "completed" ends the job, but "Completed" is an unknown
  // phase and therefore counts as active.
  for (auto c : {Case{"completed", false}, Case{"downloading", true}, Case{"idle", false},
                 Case{"error", false}, Case{"cancelled", false}, Case{"Completed", true}}) {
    ProgressUpdate u;
    u.phase = c.phase;
    u.progress = 1.5f;
    auto st = mod_install_status_from_progress(req, u);
    EXPECT_EQ(st.active, c.active) << c.phase;
    EXPECT_FLOAT_EQ(st.progress, 1.5f) << "the callback does not clamp";
    EXPECT_EQ(st.content_type, "Shader");
  }
  // Unlike the conversion above, this builder clamps progress to the range 0 to 1, so 1.5 becomes
  // 1 and -2 becomes 0.
  EXPECT_FLOAT_EQ(stage_progress_update("resolving", "x", 1.5f).progress, 1.0f);
  EXPECT_FLOAT_EQ(stage_progress_update("resolving", "x", -2.0f).progress, 0.0f);
}
