/*
 * Drives the Discord pipe client against fake sockets and checks the frames that arrive, the
 * pauses asked for and the connection state. The fixture points the socket folders at a sandbox,
 * fixes the clock, records pauses instead of sleeping, and keeps one connection object that a test
 * passes from call to call. A reconnect or a clear therefore shows in that object, in the
 * process-wide DISCORD_RPC_CONNECTED and in the number of handshakes the fake received. The frame
 * reader is tested alone over a socket pair, and the join secret as plain text in both directions.
 */
#include "online/discord_rpc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_discord.hpp"
#include "online/presence_activity.hpp"
#include "test_sandbox.hpp"

namespace velmora::online {
namespace {

using testing::discord_frame_bytes;
using testing::FakeDiscord;

class DiscordRpcTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the folder below is made under its data_home().
    SandboxTest::SetUp();
    runtime_dir_ = data_home() / "run";
    std::filesystem::create_directories(runtime_dir_);
    set_env("XDG_RUNTIME_DIR", runtime_dir_.string());
    // No stray Discord in the shared folders may answer for the fake.
    set_env("TMPDIR", runtime_dir_.string());
    // A recorded pause costs no time, and the list shows both how often and how long the code
    // asked to wait.
    runtime_.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    // The nonces are built from this clock, so a fixed second makes them predictable, such as
    // velmora-1700000000.
    runtime_.now_unix = [] { return std::uint64_t{1700000000}; };
    // This flag outlives a single test, so a true left by an earlier one has to be cleared before
    // the checks mean anything.
    DISCORD_RPC_CONNECTED.store(false);
  }
  void TearDown() override {
    // Tests may leave the connection open, already closed or never opened, and the close here runs
    // for all three.
    discord_close(connection_);
    SandboxTest::TearDown();
  }
  std::filesystem::path socket(int index) const {
    return runtime_dir_ / ("discord-ipc-" + std::to_string(index));
  }
  static json::Value activity() {
    PresenceActivity a;
    a.details = "In the launcher";
    a.state = "Choosing a profile";
    a.large_image = "icon";
    a.large_text = "Velmora Client";
    a.start = 1700000000;
    return presence_activity_json(a);
  }
  std::filesystem::path runtime_dir_;
  DiscordRuntime runtime_;
  std::vector<std::chrono::milliseconds> pauses_;
  DiscordConnection connection_;
};

TEST_F(DiscordRpcTest, HandshakeSubscribeAndActivityReachTheFirstSocketThatExists) {
  // Sockets 0 and 1 do not exist, so the scan has to pass over them before it finds this one.
  FakeDiscord discord(socket(2));
  discord_connect_and_set_activity("123456", connection_, activity(), runtime_);

  auto frames = discord.frames();
  // The order matters as much as the number: the handshake goes out with opcode 0, and the
  // subscription and the activity follow with opcode 1.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].json, R"({"v":1,"client_id":"123456"})");
  EXPECT_EQ(frames[1].opcode, 1u);
  EXPECT_EQ(
      frames[1].json,
      R"({"cmd":"SUBSCRIBE","evt":"ACTIVITY_JOIN","nonce":"velmora-subscribe-ACTIVITY_JOIN-1700000000"})");
  EXPECT_EQ(frames[2].opcode, 1u);
  // The process id differs from run to run, so this frame is parsed and checked by field instead
  // of being compared as one text.
  auto command = nlohmann::json::parse(frames[2].json);
  EXPECT_EQ(command["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(command["nonce"], "velmora-1700000000");
  EXPECT_EQ(command["args"]["pid"], static_cast<int>(::getpid()));
  EXPECT_EQ(command["args"]["activity"]["details"], "In the launcher");
  EXPECT_TRUE(connection_.connected);
  EXPECT_TRUE(DISCORD_RPC_CONNECTED.load());
  // A client found in the first scan must not cost a wait.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(DiscordRpcTest, RejectedHandshakeMovesOnToTheNextSocket) {
  FakeDiscord refusing(socket(0));
  // This socket accepts the connection and answers with a valid frame, so connecting alone must
  // not count as success: the reply has to be read and its ERROR event understood.
  refusing.set_handshake_reply(R"({"evt":"ERROR","data":{"code":4000}})");
  FakeDiscord good(socket(1));
  discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  EXPECT_EQ(refusing.frames().size(), 1u);  // the handshake only
  EXPECT_EQ(good.frames_containing("SET_ACTIVITY").size(), 1u);
  EXPECT_TRUE(DISCORD_RPC_CONNECTED.load());
}

TEST_F(DiscordRpcTest, AbsentClientCostsTwoScansAndTwoPauses) {
  discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  // With no socket to find, the call gives up after 600 + 600 = 1200 ms of requested waiting and
  // returns normally. The failure shows only in the two flags.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600),
                                                             std::chrono::milliseconds(600)}));
  EXPECT_FALSE(connection_.connected);
  EXPECT_FALSE(DISCORD_RPC_CONNECTED.load());
}

TEST_F(DiscordRpcTest, SocketOfAnotherUserIsNotSpokenTo) {
  FakeDiscord foreign(socket(0));
  // Giving a file to another user needs the right to change owners, normally root, so without it
  // the test stops at this assertion. lchown changes the path itself and would not follow a
  // symbolic link.
  ASSERT_EQ(::lchown(socket(0).c_str(), 65534, 65534), 0);
  discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  // Zero connections is stricter than zero frames: the owner has to be checked before connecting,
  // so that the other user's process sees nothing at all.
  EXPECT_EQ(foreign.connections(), 0u);
  EXPECT_FALSE(DISCORD_RPC_CONNECTED.load());
}

TEST_F(DiscordRpcTest, FlatpakAndSnapDiscordAreFoundInTheirRuntimeFolders) {
  struct Case {
    const char* folder;
    bool foreign;  // the socket belongs to another user
    bool found;
  };
  // Each sandbox folder appears twice, once with a socket of the current user, which must be used,
  // and once with a foreign one, which must be left alone.
  const std::vector<Case> cases = {
      {"app/com.discordapp.Discord", false, true},
      {"snap.discord", false, true},
      {"app/com.discordapp.Discord", true, false},
      {"snap.discord", true, false},
  };
  for (const auto& c : cases) {
    const auto dir = runtime_dir_ / c.folder;
    std::filesystem::create_directories(dir);
    {
      // The inner block ends the fake before its folder is removed. Index 3 shows that the sandbox
      // folders are scanned past their first socket name too.
      FakeDiscord discord(dir / "discord-ipc-3");
      if (c.foreign) {
        ASSERT_EQ(::lchown((dir / "discord-ipc-3").c_str(), 65534, 65534), 0);
      }
      // A fresh connection for each case keeps an open socket from the case before from passing as
      // a find.
      DiscordConnection connection;
      discord_connect_and_set_activity("1", connection, activity(), runtime_);
      EXPECT_EQ(connection.connected, c.found) << c.folder;
      EXPECT_EQ(discord.frames_containing("SET_ACTIVITY").size(), c.found ? 1u : 0u) << c.folder;
      if (c.foreign) {
        EXPECT_EQ(discord.connections(), 0u) << c.folder;
      }
      discord_close(connection);
    }
    // Both folders go after each case, so that no socket left behind can answer for the next one.
    std::filesystem::remove_all(runtime_dir_ / "app");
    std::filesystem::remove_all(runtime_dir_ / "snap.discord");
  }
  // The plain runtime folder comes first, then the sandboxes, then TMPDIR.
  const auto dirs = discord_socket_dirs();
  // The sandbox folders were just removed and are still expected in the list, so the list holds
  // candidates whether or not they exist. Only the first three places are fixed here.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], runtime_dir_);
  EXPECT_EQ(dirs[1], runtime_dir_ / "app" / "com.discordapp.Discord");
  EXPECT_EQ(dirs[2], runtime_dir_ / "snap.discord");
}

TEST_F(DiscordRpcTest, RestartedClientIsReconnectedWithinTheSameCall) {
  FakeDiscord discord(socket(0));
  discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  discord.drop_connection();
  // How soon the drop is noticed depends on timing, so the call is repeated until the fake counts
  // a second connection. The limit of 200 turns makes a failure end in the checks below instead of
  // an endless loop.
  for (int i = 0; i < 200 && discord.connections() == 1; ++i) {
    // The old connection's end shows at the next write.
    discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  }
  EXPECT_EQ(discord.connections(), 2u);
  // One handshake per connection: a new socket cannot go on with the old one's session.
  EXPECT_EQ(discord.frames_containing(R"("client_id")").size(), 2u);
  // The loop may take several turns, so only the lower bound is certain: one activity before the
  // drop and one after the reconnect.
  EXPECT_GE(discord.frames_containing("SET_ACTIVITY").size(), 2u);
  EXPECT_TRUE(connection_.connected);
}

TEST_F(DiscordRpcTest, ClearClosesTheSocketAndTheNextCallHandshakesAgain) {
  FakeDiscord discord(socket(0));
  discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  // An empty activity is the request to clear: a frame with a null activity goes out first, and
  // the socket is closed after it.
  discord_connect_and_set_activity("1", connection_, std::nullopt, runtime_);
  EXPECT_FALSE(connection_.connected);
  EXPECT_FALSE(DISCORD_RPC_CONNECTED.load());
  auto clears = discord.frames_containing(R"("activity":null)");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_NE(clears[0].json.find(R"("nonce":"velmora-clear-1700000000")"), std::string::npos);
  discord_connect_and_set_activity("1", connection_, activity(), runtime_);
  // The second handshake shows that the closed connection was really replaced and not written to
  // again.
  EXPECT_EQ(discord.frames_containing(R"("client_id")").size(), 2u);
}

// A socket pair stands in for the pipe to test the reader alone.
struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  // The same thread writes first and reads later, which works because these frames fit into the
  // socket's buffer. A text larger than the buffer would block here, with nobody reading.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(theirs, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // Bytes already sent stay readable after this. Once they are used up, the reader gets an end of
  // file instead of waiting for more.
  void hang_up() {
    ::close(theirs);
    // The destructor closes only a descriptor that is not negative, so this keeps the same number
    // from being closed twice.
    theirs = -1;
  }
};

TEST(DiscordReadUntilNonce, ReplyIsFoundUpToTheFourthFrameOnly) {
  // With 3 unrelated frames the wanted reply is the fourth and is consumed. With 4 it is the
  // fifth, and the reader stops just before it.
  for (int unrelated : {3, 4}) {
    Pair p;
    for (int i = 0; i < unrelated; ++i)
      p.send(discord_frame_bytes(1, R"({"evt":"OTHER","nonce":"x"})"));
    p.send(discord_frame_bytes(1, R"({"nonce":"want"})"));
    p.send(discord_frame_bytes(1, R"({"nonce":"after"})"));
    // This holds in both cases, so a true result means that the reads succeeded, not that the
    // nonce was seen.
    ASSERT_TRUE(discord_read_until_nonce(p.ours, std::string("want")));
    // What is left shows where the reader stopped.
    auto next = discord_read_frame(p.ours);
    ASSERT_TRUE(next);
    EXPECT_EQ(json::to_string(*next),
              unrelated == 3 ? R"({"nonce":"after"})" : R"({"nonce":"want"})")
        << unrelated << " unrelated frames";
  }
}

TEST(DiscordReadUntilNonce, JoinEventIsQueuedAndTheWaitGoesOn) {
  auto queue = std::make_shared<Channel<DiscordJoinRequest>>();
  set_discord_join_sender(queue);
  auto sender = discord_join_sender();
  Pair p;
  // The event comes ahead of the reply and has no nonce. It must be passed to the queue without
  // ending the wait.
  p.send(discord_frame_bytes(
      1,
      R"({"cmd":"DISPATCH","evt":"ACTIVITY_JOIN","data":{"secret":"server=10.0.0.5%3A25566&profile=1.20.1-fabric"}})"));
  p.send(discord_frame_bytes(1, R"({"nonce":"n"})"));
  p.send(discord_frame_bytes(1, R"({"nonce":"rest"})"));
  ASSERT_TRUE(discord_read_until_nonce(p.ours, std::string("n")));
  DiscordJoinRequest got;
  // A wait of zero is enough, since the request has to be in the queue by the time the read has
  // returned on this same thread.
  ASSERT_EQ(sender->receive_for(std::chrono::milliseconds(0), got),
            Channel<DiscordJoinRequest>::Received::Message);
  EXPECT_EQ(got, (DiscordJoinRequest{"10.0.0.5:25566", std::string("1.20.1-fabric")}));
  // The frame left over shows that the reader stopped at the reply it wanted and took nothing
  // beyond it.
  auto next = discord_read_frame(p.ours);
  ASSERT_TRUE(next);
  EXPECT_EQ(json::to_string(*next), R"({"nonce":"rest"})");
}

TEST(DiscordReadFrame, BadFramesAreReadErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  // This is a header alone: opcode 1 in the first four bytes and a length of 4294967295 in the
  // last four. No payload follows, so the expected error can come only from checking the length
  // before reading that many bytes.
  std::string huge(8, '\0');
  huge[0] = 1;
  huge[4] = huge[5] = huge[6] = huge[7] = static_cast<char>(0xff);  // 4 GiB - 1
  const std::vector<Case> cases = {
      {"empty payload", discord_frame_bytes(1, ""), "EOF while parsing"},
      {"4 GiB length", huge, "exceeds the limit"},
      {"unknown opcode", discord_frame_bytes(9, "{}"), "unexpected Discord frame opcode 9"},
      {"close frame", discord_frame_bytes(2, R"({"code":4000})"), "Discord closed the connection"},
      {"not JSON", discord_frame_bytes(1, "{nope"), "at line 1"},
      {"cut header", std::string("\x01\x00\x00", 3), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.send(c.bytes);
    // The cut header has 3 of its 8 bytes, and without the hang-up the reader would wait for the
    // other 5.
    p.hang_up();
    auto frame = discord_read_frame(p.ours);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_NE(frame.error().find(c.error_part), std::string::npos)
        << c.name << ": " << frame.error();
  }
}

TEST(ParseJoinSecret, Table) {
  struct Case {
    const char* secret;
    std::optional<DiscordJoinRequest> want;
  };
  // The secret is read like form data: a plus becomes a space, percent codes are decoded, and then
  // the ends are trimmed, so +a+b+ gives "a b". The last server that is not empty wins: x then y
  // gives y, but x then an empty one keeps x. Empty parts between ampersands are skipped, names
  // are case-sensitive, and a secret without a server gives nothing. The byte %ff is not valid
  // UTF-8 and turns into the replacement character.
  const std::vector<Case> cases = {
      {"server=10.0.0.5%3A25566&profile=1.20.1-fabric",
       DiscordJoinRequest{"10.0.0.5:25566", "1.20.1-fabric"}},
      {"profile=abc", std::nullopt},
      {"server=+a+b+", DiscordJoinRequest{"a b", std::nullopt}},
      {"server=x&server=", DiscordJoinRequest{"x", std::nullopt}},
      {"server=x&server=y", DiscordJoinRequest{"y", std::nullopt}},
      {"&&server=x&&", DiscordJoinRequest{"x", std::nullopt}},
      {"Server=x", std::nullopt},
      {"server", std::nullopt},
      {"server=%ff", DiscordJoinRequest{"\xEF\xBF\xBD", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_join_secret(c.secret), c.want) << c.secret;
}

TEST(JoinSecret, BuiltSecretReadsBackTheSameServerAndProfile) {
  const std::string secret =
      build_join_secret("10.0.0.5:25566", std::string("1.20.1-fabric-0.15.11"));
  // Only the colon needs escaping here; dots, digits and hyphens stay as they are.
  EXPECT_EQ(secret, "server=10.0.0.5%3A25566&profile=1.20.1-fabric-0.15.11");
  EXPECT_EQ(parse_join_secret(secret),
            (DiscordJoinRequest{"10.0.0.5:25566", "1.20.1-fabric-0.15.11"}));
}

}  // namespace
}  // namespace velmora::online
