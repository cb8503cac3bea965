// Launch log sessions: record forms, the slug, listing with recovery, the
// read window, deletion, the commands around the live session, the writer's
// secret hiding, and the refusal of anything a session file names outside
// logs/launches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_handle.hpp"
#include "core/managed_states.hpp"
#include "launch/launch_commands.hpp"
#include "launch/launch_logs.hpp"
#include "launch/launch_status.hpp"
#include "small_disk.hpp"
#include "storage/installed_versions.hpp"
#include "storage/paths.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;

class LaunchLogs : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    data_ = data_home() / "com.velmora.client";
    dir_ = storage::launch_logs_dir(data_);
  }

  // A stored session with its log.
  LaunchLogSession plant(const std::string& id, const std::string& status, std::uint64_t started,
                         const std::string& log = "old output\n",
                         std::optional<std::string> profile = "p1") {
    LaunchLogSession s;
    s.id = id;
    s.profile_id = profile;
    s.started_at_ms = started;
    s.status = status;
    s.log_path = (dir_ / (id + ".log")).string();
    velmora::testing::write_all(s.log_path, log);
    EXPECT_TRUE(write_launch_log_session(dir_ / (id + ".json"), s));
    return s;
  }

  fs::path data_;
  fs::path dir_;
};

TEST_F(LaunchLogs, RecordFormsKeepKeyOrderAndNulls) {
  LaunchLogSession s;
  s.id = "1-a";
  s.started_at_ms = 5;
  s.status = "crashed";
  s.exit_code = -1073741819;
  s.log_path = "/x/1-a.log";
  json::Writer w;
  write_json(w, s);
  EXPECT_EQ(
      w.str(),
      R"({"id":"1-a","profile_id":null,"display_name":null,"game_version":null,"loader_id":null,)"
      R"("started_at_ms":5,"finished_at_ms":null,"status":"crashed","exit_code":-1073741819,)"
      R"("log_path":"/x/1-a.log","size_bytes":0})");
  const std::string file = launch_log_session_file_text(s);
  EXPECT_NE(file.find("\n  \"finished_at_ms\": null,\n"), std::string::npos);
  auto back = json::from_text<LaunchLogSession>(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(
      json::from_text<LaunchLogSession>(R"({"id":"a","status":"x","log_path":"p","size_bytes":1})")
          .error(),
      "missing field `started_at_ms` at line 1 column 53");
  EXPECT_EQ(json::from_text<LaunchLogSession>(R"({"id":"a","id":"b"})")
                .error()
                .rfind("duplicate field `id`", 0),
            0u);
}

TEST_F(LaunchLogs, SlugOfDisplayNames) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {{"Fabric 1.21.1 (0.16.5)", "fabric-1-21-1-0-16-5"},
               {"My Pack!", "my-pack"},
               {"My Pack 1.20!", "my-pack-1-20"},
               {"!!!", "launch"},
               {"Ünïcödé", "n-c-d"},
               {"日本語", "launch"},
               {"", "launch"}};
  for (const auto& c : cases) EXPECT_EQ(launch_profile_slug(c.name), c.slug) << c.name;
  EXPECT_EQ(make_launch_session_id(1700000000123, "My Pack!"), "1700000000123-my-pack");
}

TEST_F(LaunchLogs, ListingRecoversUnfinishedSessionsOnceAndLeavesTheLiveOneAlone) {
  EXPECT_TRUE(list_launch_log_sessions(data_, std::nullopt, std::nullopt)->empty());  // no folder
  plant("100-a", "exited", 100);
  plant("200-b", "running", 200);
  plant("300-c", "launching", 300, "x\n", "p2");
  plant("400-live", "running", 400);
  velmora::testing::write_all(dir_ / "notes.txt", "stray");
  velmora::testing::write_all(dir_ / "broken.json", "{\"id\":");
  velmora::testing::write_all(dir_ / ".json", "{}");

  auto listed = list_launch_log_sessions(data_, std::nullopt, std::string("400-live"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, "400-live");  // newest first
  EXPECT_EQ((*listed)[0].status, "running");
  EXPECT_EQ((*listed)[1].status, "interrupted");
  EXPECT_EQ((*listed)[2].status, "interrupted");
  EXPECT_EQ((*listed)[3].status, "exited");
  EXPECT_TRUE((*listed)[1].finished_at_ms);
  EXPECT_EQ(
      velmora::testing::read_all(dir_ / "300-c.log"),
      "x\n[Launcher] Recovered an unfinished launch log after the launcher closed unexpectedly.\n");
  EXPECT_EQ(velmora::testing::read_all(dir_ / "200-b.log"),
            "old output\n[Launcher] Recovered a live launch log after the launcher closed "
            "unexpectedly.\n");
  EXPECT_EQ(velmora::testing::read_all(dir_ / "400-live.log"), "old output\n");
  EXPECT_EQ((*listed)[1].size_bytes, velmora::testing::read_all(dir_ / "300-c.log").size());

  // A second listing changes nothing; a filter keeps one profile.
  const std::string after = velmora::testing::read_all(dir_ / "200-b.log");
  const std::string json_after = velmora::testing::read_all(dir_ / "200-b.json");
  auto filtered = list_launch_log_sessions(data_, std::string("p2"), std::string("400-live"));
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->front().id, "300-c");
  EXPECT_EQ(velmora::testing::read_all(dir_ / "200-b.log"), after);
  EXPECT_EQ(velmora::testing::read_all(dir_ / "200-b.json"), json_after);
}

TEST_F(LaunchLogs, ASessionOpenInThisProcessIsNotRecoveredBeforeItsStatusNamesIt) {
  storage::InstalledVersion profile;
  profile.id = "p";
  profile.display_name = "My Pack!";
  auto live = create_launch_log_session(data_, profile);
  ASSERT_TRUE(live) << live.error();
  auto listed = list_launch_log_sessions(data_, std::nullopt, std::nullopt);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "launching");
  ASSERT_TRUE(finish_launch_log_session(*live, "failed", std::nullopt));
  EXPECT_EQ(list_launch_log_sessions(data_, std::nullopt, std::nullopt)->front().status, "failed");
}

TEST_F(LaunchLogs, ReadWindowAndInvalidUtf8) {
  plant("1-small", "exited", 1, "0123456789");
  auto small = read_launch_log(data_, "1-small", std::nullopt, std::nullopt);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->content, "0123456789");
  EXPECT_FALSE(small->truncated);

  std::string big(20000, 'a');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  plant("2-big", "exited", 2, big);
  auto hundred = read_launch_log(data_, "2-big", 100, std::nullopt);
  EXPECT_EQ(hundred->content, big.substr(big.size() - 8192));
  EXPECT_TRUE(hundred->truncated);
  auto exact = read_launch_log(data_, "2-big", 20000, std::nullopt);
  EXPECT_EQ(exact->content, big);
  EXPECT_FALSE(exact->truncated);
  auto one_less = read_launch_log(data_, "2-big", 19999, std::nullopt);
  EXPECT_EQ(one_less->content, big.substr(1));
  EXPECT_TRUE(one_less->truncated);

  plant("3-bad", "exited", 3, std::string("ok \xff\xfe end"));
  EXPECT_EQ(read_launch_log(data_, "3-bad", std::nullopt, std::nullopt)->content,
            "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  auto missing = read_launch_log(data_, "9-none", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "9-none.json"));
  EXPECT_EQ(launch_log_content_json(*small).rfind(R"({"session":{"id":"1-small",)", 0), 0u);
}

// The console reads only what was written since its last read: the bytes
// from the offset, a window of the tail when more was written, the whole log
// again when it was written anew, never half a character.
TEST_F(LaunchLogs, ReadFromAnOffset) {
  std::string text = "line one\nline two\n";
  plant("1-live", "exited", 1, text);
  auto all = read_launch_log_from(data_, "1-live", 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->content, text);
  EXPECT_EQ(all->start, 0u);
  EXPECT_EQ(all->end, text.size());

  // The writer has appended a line and half of "é".
  velmora::testing::write_all(dir_ / "1-live.log", text + "three \xC3");
  auto next = read_launch_log_from(data_, "1-live", all->end, std::nullopt, std::nullopt);
  EXPECT_EQ(next->content, "three ");
  EXPECT_EQ(next->start, text.size());
  EXPECT_EQ(next->end, text.size() + 6);
  velmora::testing::write_all(dir_ / "1-live.log", text + "three \xC3\xA9\n");
  auto rest = read_launch_log_from(data_, "1-live", next->end, std::nullopt, std::nullopt);
  EXPECT_EQ(rest->content, "\xC3\xA9\n");
  EXPECT_EQ(rest->end, text.size() + 9);
  // The record still holds the size of its last write; the answer the log's.
  EXPECT_EQ(rest->session.size_bytes, text.size() + 9);
  auto nothing = read_launch_log_from(data_, "1-live", rest->end, std::nullopt, std::nullopt);
  EXPECT_EQ(nothing->content, "");
  EXPECT_EQ(nothing->start, rest->end);
  EXPECT_EQ(nothing->end, rest->end);
  EXPECT_EQ(launch_log_chunk_json(*nothing).rfind(R"({"session":{"id":"1-live",)", 0), 0u);
  EXPECT_NE(launch_log_chunk_json(*nothing).find(R"(,"content":"","start":27,"end":27})"),
            std::string::npos);

  // More than the limit since the offset: the last 8192 bytes, starting at
  // the character after a cut one.
  std::string big = "start\n";
  while (big.size() < 30000) big += "\xC3\xA9";
  plant("2-big", "exited", 2, big);
  auto window = read_launch_log_from(data_, "2-big", 6, 100, std::nullopt);
  ASSERT_TRUE(window);
  const std::uint64_t cut = big.size() - 8192;
  EXPECT_EQ(window->start, cut % 2 == 0 ? cut : cut + 1);
  EXPECT_EQ(window->end, big.size());
  EXPECT_EQ(window->content, big.substr(window->start));

  // Written anew, shorter than the offset: read from its start.
  velmora::testing::write_all(dir_ / "1-live.log", "fresh\n");
  auto anew = read_launch_log_from(data_, "1-live", rest->end, std::nullopt, std::nullopt);
  EXPECT_EQ(anew->content, "fresh\n");
  EXPECT_EQ(anew->start, 0u);
  EXPECT_EQ(anew->end, 6u);

  auto missing = read_launch_log_from(data_, "9-none", 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Nothing a session file or a command names outside logs/launches is read,
// grown or deleted.
TEST_F(LaunchLogs, PathsOutsideTheLaunchLogsFolderAreRefused) {
  const fs::path outside = root() / "precious.log";
  velmora::testing::write_all(outside, "keep me");
  const fs::path secret = root() / "secret.txt";
  velmora::testing::write_all(secret, "secret");
  struct Case {
    const char* id;
    std::string log_path;
  } cases[] = {{"1-abs", outside.string()},
               {"2-dotdot", (dir_ / ".." / ".." / "precious.log").string()},
               {"3-json", (dir_ / "4-other.json").string()},
               {"4-relative", "precious.log"}};
  for (const auto& c : cases) {
    LaunchLogSession s;
    s.id = c.id;
    s.started_at_ms = 1;
    s.status = "running";
    s.log_path = c.log_path;
    ASSERT_TRUE(write_launch_log_session(dir_ / (std::string(c.id) + ".json"), s));
    auto read = read_launch_log(data_, c.id, std::nullopt, std::nullopt);
    ASSERT_FALSE(read) << c.id;
    EXPECT_NE(read.error().find("outside the launch logs folder"), std::string::npos);
    EXPECT_FALSE(delete_launch_log_files(data_, c.id));
    EXPECT_TRUE(fs::exists(dir_ / (std::string(c.id) + ".json")));
  }
  // An id that climbs out, and a session file whose id does.
  for (const char* id : {"../../../secret", "..", "a/b", ""}) {
    EXPECT_FALSE(read_launch_log(data_, id, std::nullopt, std::nullopt)) << id;
    EXPECT_FALSE(delete_launch_log_files(data_, id)) << id;
  }
  velmora::testing::write_all(
      dir_ / "5-evil.json",
      R"({"id":"../../secret","started_at_ms":1,"status":"running","log_path":")" +
          (dir_ / "5-evil.log").string() + R"(","size_bytes":0})");
  EXPECT_FALSE(read_launch_log_session(data_, dir_ / "5-evil.json"));

  EXPECT_TRUE(list_launch_log_sessions(data_, std::nullopt, std::nullopt)->empty());
  testing::TestApp app(data_);
  EXPECT_TRUE(clear_launch_logs(app, std::nullopt));
  EXPECT_EQ(velmora::testing::read_all(outside), "keep me");
  EXPECT_EQ(velmora::testing::read_all(secret), "secret");
}

TEST_F(LaunchLogs, DeleteAndClearSpareTheLiveSession) {
  testing::TestApp app(data_);
  plant("1-old", "exited", 1);
  plant("2-gone", "running", 2);  // left by a closed launcher
  plant("3-live", "running", 3);
  launch::LaunchStatus status;
  status.active = true;
  status.phase = "preparing";
  status.log_id = "3-live";
  ASSERT_TRUE(launch::set_launch_status(app.states().launch->status, status));
  auto refused = delete_launch_log(app, "3-live");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The active launch log cannot be deleted while Minecraft is still launching.");
  status.active = false;
  status.phase = "running";
  ASSERT_TRUE(launch::set_launch_status(app.states().launch->status, status));
  auto still = delete_launch_log(app, "3-live");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), "Wait for Minecraft to exit before deleting its live launch log.");

  ASSERT_TRUE(clear_launch_logs(app, std::nullopt));
  EXPECT_FALSE(fs::exists(dir_ / "1-old.json"));
  EXPECT_FALSE(fs::exists(dir_ / "1-old.log"));
  EXPECT_FALSE(fs::exists(dir_ / "2-gone.json"));  // recovered, then deleted
  EXPECT_TRUE(fs::exists(dir_ / "3-live.json"));
  EXPECT_EQ(velmora::testing::read_all(dir_ / "3-live.log"), "old output\n");

  // Through the handlers.
  auto listed = testing::call_handler(app, &cmd_list_launch_logs, "list_launch_logs", "{}");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text.rfind(R"([{"id":"3-live",)", 0), 0u);
  auto read = testing::call_handler(app, &cmd_read_launch_log, "read_launch_log",
                                    R"({"sessionId":"3-live","maxBytes":0})");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_NE(read.text.find(R"("content":"old output\n","truncated":false})"), std::string::npos);
}

TEST_F(LaunchLogs, WriterHidesTheTokenEvenWhenSplitAcrossReads) {
  const std::string token = "eyJhbGciOiJub25lIn0.eyJ4dWlkIjoiMSJ9.sig";
  fs::create_directories(dir_);
  auto writer = LaunchLogWriter::open(dir_ / "a.log", data_ / "logs" / "latest-launch.log");
  ASSERT_TRUE(writer);
  (*writer)->add_secret(token);
  using Source = LaunchLogWriter::Source;
  ASSERT_TRUE((*writer)->write("arg " + token.substr(0, 10), Source::GameStdout));
  ASSERT_TRUE((*writer)->write("err e", Source::GameStderr));
  ASSERT_TRUE((*writer)->write(token.substr(10) + " done\nlast e", Source::GameStdout));
  ASSERT_TRUE((*writer)->end_source(Source::GameStdout));
  ASSERT_TRUE((*writer)->write("[Launcher] Launch failed: " + token + "\n"));
  writer->reset();
  const std::string log = velmora::testing::read_all(dir_ / "a.log");
  EXPECT_EQ(log.find(token), std::string::npos);
  // Held-back tails come out with the stream's next write, at its end, or
  // before a launcher line.
  EXPECT_EQ(log, "arg err [redacted] done\nlast ee[Launcher] Launch failed: [redacted]\n");
  EXPECT_EQ(velmora::testing::read_all(data_ / "logs" / "latest-launch.log"), log);
}

// A second session takes the mirror over: from then on the first one's
// writes reach only its own log, and the mirror holds the second session's
// bytes alone (never the hole a write at an old offset would leave).
TEST_F(LaunchLogs, TheMirrorHoldsTheNewestSessionOnly) {
  fs::create_directories(dir_);
  const fs::path mirror = data_ / "logs" / "latest-launch.log";
  auto first = LaunchLogWriter::open(dir_ / "1.log", mirror);
  ASSERT_TRUE(first);
  const std::string early(5000, 'a');
  ASSERT_TRUE((*first)->write(early + "\n"));
  EXPECT_EQ(velmora::testing::read_all(mirror), early + "\n");

  auto second = LaunchLogWriter::open(dir_ / "2.log", mirror);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->write("second 1\n"));
  ASSERT_TRUE((*first)->write("first later\n", LaunchLogWriter::Source::GameStdout));
  ASSERT_TRUE((*second)->write("second 2\n"));
  ASSERT_TRUE((*first)->write("[Launcher] first ends\n"));
  // A finished newer session leaves the mirror as it was, not to the older one.
  second->reset();
  ASSERT_TRUE((*first)->write("first after the second ended\n"));
  first->reset();

  const std::string mirrored = velmora::testing::read_all(mirror);
  ASSERT_EQ(mirrored.find('\0'), std::string::npos);
  EXPECT_EQ(mirrored, "second 1\nsecond 2\n");
  EXPECT_EQ(velmora::testing::read_all(dir_ / "2.log"), mirrored);
  EXPECT_EQ(velmora::testing::read_all(dir_ / "1.log"),
            early + "\nfirst later\n[Launcher] first ends\nfirst after the second ended\n");
}

// A write that fails on a full disk leaves its bytes out; once space is back
// the log goes on, a launcher line first saying how much is missing and why.
// Both files note their own gap.
TEST_F(LaunchLogs, AFullDiskLeavesANotedGapAndTheLogGoesOnWhenSpaceIsBack) {
  testing::SmallDisk disk(data_ / "logs", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  fs::create_directories(dir_);
  const fs::path mirror = data_ / "logs" / "latest-launch.log";
  auto writer = LaunchLogWriter::open(dir_ / "s.log", mirror);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("before\n", LaunchLogWriter::Source::GameStdout));
  ASSERT_TRUE(disk.fill(0));
  // More than the slack of the files' last pages, so the disk refuses some.
  std::string lost;
  std::optional<std::string> error;
  for (int i = 0; i < 6; ++i) {
    const std::string line = "lost " + std::to_string(i) + " " + std::string(2000, 'x') + "\n";
    lost += line;
    auto written = (*writer)->write(line, LaunchLogWriter::Source::GameStdout);
    if (!written && !error) error = written.error();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            "The disk holding " + dir_.string() + " is full: free some space and try again.");
  disk.free_filler();
  ASSERT_TRUE((*writer)->write("after\n", LaunchLogWriter::Source::GameStdout));
  ASSERT_TRUE((*writer)->write("[Launcher] Minecraft process exited with code 0.\n"));
  writer->reset();

  for (const fs::path& file : {dir_ / "s.log", mirror}) {
    SCOPED_TRACE(file.string());
    const std::string log = velmora::testing::read_all(file);
    ASSERT_EQ(log.rfind("before\n", 0), 0u) << log.substr(0, 200);
    const std::string note_start = "[Launcher] Lines were lost here: ";
    const auto note = log.find(note_start);
    ASSERT_NE(note, std::string::npos) << log.substr(log.size() - 300);
    // What got in before the disk was full is the start of what was written;
    // the note counts the rest and starts on a line of its own.
    std::string kept = log.substr(7, note - 7);
    if (!kept.empty()) {
      ASSERT_EQ(kept.back(), '\n');
      if (!lost.starts_with(kept)) kept.pop_back();
    }
    ASSERT_TRUE(lost.starts_with(kept));
    const std::string note_line = log.substr(note, log.find('\n', note) + 1 - note);
    EXPECT_EQ(note_line, note_start + std::to_string(lost.size() - kept.size()) +
                             " bytes of output could not be written to this log. The disk "
                             "holding " +
                             file.parent_path().string() +
                             " is full: free some space and try again.\n");
    EXPECT_EQ(log.substr(note + note_line.size()),
              "after\n[Launcher] Minecraft process exited with code 0.\n");
  }
}

// The game ends while the disk is still full: its final record cannot be
// written, yet the session reads as ended, and the file says so too once
// space is back.
TEST_F(LaunchLogs, AFinalRecordTheFullDiskRefusedIsWrittenOnceSpaceIsBack) {
  testing::SmallDisk disk(data_ / "logs", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  storage::InstalledVersion profile;
  profile.id = "p1";
  profile.display_name = "Full Disk";
  auto live = create_launch_log_session(data_, profile);
  ASSERT_TRUE(live);
  ASSERT_TRUE(mark_launch_log_running(*live));
  ASSERT_TRUE(disk.fill(0));
  ASSERT_FALSE(finish_launch_log_session(*live, "exited", 0));
  const auto json_path = *launch_log_session_path(data_, live->session.id);
  EXPECT_EQ(read_launch_log_session(data_, json_path)->status, "running");

  auto listed = list_launch_log_sessions(data_, std::nullopt, live->session.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "exited");
  EXPECT_EQ((*listed)[0].exit_code, 0);

  disk.free_filler();
  auto read = read_launch_log(data_, live->session.id, std::nullopt, live->session.id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->session.status, "exited");
  const auto stored = read_launch_log_session(data_, json_path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "exited");
  EXPECT_EQ(stored->exit_code, 0);
  EXPECT_TRUE(stored->finished_at_ms);
  // Nothing appended a recovery line to the log.
  EXPECT_EQ(read->content.find("Recovered"), std::string::npos);
}

}  // namespace
}  // namespace velmora::launch
