/*
 * Sends presence requests to a local fake server and checks their method, body and headers, the
 * waits between them and what is printed on failure. The single-request tests build a worker by
 * hand; the loop tests also pass a scripted receive function, which records each wait and decides
 * the next step. The in-game state is read through a callback when a post is made, so a change
 * reaches the body of the next post. The last test starts the process-wide service from
 * environment variables and follows it to its one delete at close.
 */
#include "online/presence_service.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "fakes/fake_server.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_sandbox.hpp"

namespace velmora::online {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using Received = Channel<PresenceCommand>::Received;

class PresenceServiceTest : public testing::SandboxTest {
 protected:
  // Each call makes a separate worker, but they all read in_game_ from the fixture, so changing
  // that field also affects a worker that is already running.
  PresenceWorker worker(const FakeServer& server, std::optional<std::string> token = std::nullopt) {
    PresenceWorker w;
    w.config.endpoint = server.url() + std::string(kPresencePath);
    w.config.token = std::move(token);
    w.config.client_id = "velmora-abc-1";
    w.client = *util::HttpClient::build(presence_client_options());
    w.data_dir = data_home() / "app";
    w.in_game = [this] { return in_game_; };
    // The stop check always says no, so in the loop tests only a Stop command ends the worker.
    w.stopping = [] { return false; };
    return w;
  }
  bool in_game_ = false;
};

TEST_F(PresenceServiceTest, PostCarriesTheBodyInKeyOrderAndTheTokenHeader) {
  FakeServer server;
  server.on("*", ".*", FakeResponse::text("", 204));
  // The name has spaces around it in the file and must arrive as "Steve", which shows that it is
  // trimmed.
  testing::write_all(
      data_home() / "app" / "accounts" / "accounts.json",
      R"({"accounts":[{"id":"a1","username":"  Steve ","access_token":"t","refresh_token":null}],"active":"a1"})");
  in_game_ = true;
  EXPECT_TRUE(post_presence_update(worker(server, std::string("s3cret"))));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/velmora/presence");
  // The body is compared as text, because the order of its keys is part of what is checked.
  EXPECT_EQ(requests[0].body,
            R"({"clientId":"velmora-abc-1","state":"in-game","playerName":"Steve"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-velmora-presence-token"), "s3cret");
  EXPECT_EQ(requests[0].header("user-agent"), "VelmoraClientPresence/1.0");
}

TEST_F(PresenceServiceTest, WithoutAccountOrTokenTheKeyAndHeaderAreLeftOut) {
  FakeServer server;
  server.on("*", ".*", FakeResponse::text("", 200));
  // No accounts file exists here, and that is no error: the player's name is left out instead of
  // being sent empty or null.
  EXPECT_TRUE(post_presence_update(worker(server)));
  send_presence_delete(worker(server));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"clientId":"velmora-abc-1","state":"in-launcher"})");
  EXPECT_EQ(requests[1].method, "DELETE");
  // A delete identifies the client and nothing more, so it carries neither a state nor a name.
  EXPECT_EQ(requests[1].body, R"({"clientId":"velmora-abc-1"})");
  for (const auto& r : requests) EXPECT_FALSE(r.header("x-velmora-presence-token"));
}

TEST_F(PresenceServiceTest, FailedPostPrintsStatusAndBodyButNeverTheToken) {
  FakeServer server;
  // The answer has blanks and a line break around it, and the printed message must hold it
  // trimmed, followed by the message's own line end.
  server.on("*", ".*", FakeResponse::text("  overloaded \n", 500));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(post_presence_update(worker(server, std::string("s3cret"))));
  // A token with a line break would split the request: refused unsent.
  EXPECT_FALSE(post_presence_update(worker(server, std::string("a\nb"))));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(
          "Velmora presence update failed with status 500 Internal Server Error: overloaded\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("Velmora presence update failed: "), std::string::npos);
  // The token went out in the request header, but it must not turn up in anything printed.
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  // Two posts were tried and one arrived, so the one with the line break was stopped before it was
  // sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PresenceServiceTest, RedirectsAreNotFollowedSoTheTokenStaysWithItsOrigin) {
  FakeServer elsewhere;
  elsewhere.on("*", ".*", FakeResponse::text("", 204));
  // All five codes are tried because HTTP clients treat them differently: 307 and 308 ask for the
  // same method and body again, while after 303 a client usually goes on with a GET.
  for (int status : {301, 302, 303, 307, 308}) {
    FakeServer configured;
    FakeResponse moved = FakeResponse::text("", status);
    moved.headers = {{"Location", elsewhere.url() + "/api/velmora/presence"}};
    configured.on("*", ".*", moved);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(post_presence_update(worker(configured, std::string("s3cret")))) << status;
    send_presence_delete(worker(configured, std::string("s3cret")));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Velmora presence update failed with status " + std::to_string(status)),
              std::string::npos)
        << err;
    // One post and one delete arrived, so a redirect is neither followed nor tried again. The post
    // counts as failed and its status is printed.
    ASSERT_EQ(configured.requests().size(), 2u) << status;
    EXPECT_EQ(configured.requests()[0].header("x-velmora-presence-token"), "s3cret");
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token went to another origin";
}

TEST(PresenceToken, TravelsOnlyOverHttpsOrToThisMachine) {
  EXPECT_TRUE(presence_token_allowed("https://presence.example.com/api/velmora/presence"));
  EXPECT_TRUE(presence_token_allowed("http://127.0.0.1:8080/api/velmora/presence"));
  EXPECT_TRUE(presence_token_allowed("http://localhost/api/velmora/presence"));
  EXPECT_FALSE(presence_token_allowed("http://presence.example.com/api/velmora/presence"));
  EXPECT_FALSE(presence_token_allowed("http://127.0.0.1.evil.example/api/velmora/presence"));
  EXPECT_FALSE(presence_token_allowed("http://localhost@evil.example/api/velmora/presence"));
}

TEST(PresenceBackoffTest, EightShortWaitsThenLongOnesUntilASuccess) {
  PresenceBackoff b;
  std::vector<long> waits;
  // Ten failures in a row give eight waits of 5 seconds and then two of 45 seconds.
  for (int i = 0; i < 10; ++i) waits.push_back(b.after(false).count());
  // A success also waits 45 seconds, but it resets the count, which shows only at the next
  // failure: that one is back to 5 seconds.
  waits.push_back(b.after(true).count());
  waits.push_back(b.after(false).count());
  EXPECT_EQ(waits, (std::vector<long>{5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 45000, 45000,
                                      45000, 5000}));
}

TEST_F(PresenceServiceTest, WorkerPostsAtStartOnUpdatesAndDeadlinesThenDeletesOnStop) {
  FakeServer server;
  server.on("*", ".*", FakeResponse::text("", 204));
  // The worker posts once before it asks for a step. The update and the timeout each bring another
  // post and the stop brings the delete: four requests from three waits.
  std::deque<std::pair<Received, PresenceCommand>> steps = {
      {Received::Message, PresenceCommand::Update},
      {Received::Timeout, PresenceCommand::Update},
      {Received::Message, PresenceCommand::Stop},
  };
  std::vector<std::chrono::milliseconds> waits;
  run_presence_worker(worker(server), [&](std::chrono::milliseconds wait, PresenceCommand& out) {
    waits.push_back(wait);
    // The step is copied out before pop_front(), which would leave a reference to it dangling.
    auto [kind, command] = steps.front();
    steps.pop_front();
    out = command;
    // The state changes while the worker waits, so the first post still says in-launcher and the
    // next two say in-game.
    if (kind == Received::Message && command == PresenceCommand::Update) in_game_ = true;
    return kind;
  });
  std::vector<std::string> seen;
  for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.body);
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"(POST {"clientId":"velmora-abc-1","state":"in-launcher"})",
                                      R"(POST {"clientId":"velmora-abc-1","state":"in-game"})",
                                      R"(POST {"clientId":"velmora-abc-1","state":"in-game"})",
                                      R"(DELETE {"clientId":"velmora-abc-1"})"}));
  // Every post succeeded, so each of the three waits is the long quiet one.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>(3, kPresenceQuietWait)));
}

TEST_F(PresenceServiceTest, FailedPostsBackOffAndOneSuccessResetsTheCount) {
  FakeServer server;
  server.on("*", ".*", FakeResponse::text("down", 503));
  std::vector<long> waits;
  ::testing::internal::CaptureStderr();
  run_presence_worker(worker(server), [&](std::chrono::milliseconds wait, PresenceCommand& out) {
    waits.push_back(wait.count());
    // Wait number 10 follows post number 10, so a change made here first affects post 11. Its
    // success gives the 45 seconds at place 11, and post 12 fails again with a fresh count and
    // gives 5 seconds.
    if (waits.size() == 10)
      server.on("*", ".*", FakeResponse::text("", 204));  // the service is back
    if (waits.size() == 11)
      server.on("*", ".*", FakeResponse::text("down", 503));  // and gone again
    if (waits.size() == 12) {
      out = PresenceCommand::Stop;
      return Received::Message;
    }
    return Received::Timeout;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<long>{5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 45000, 45000,
                                      45000, 5000}));
  EXPECT_NE(err.find("Velmora presence update failed with status 503 Service Unavailable: down"),
            std::string::npos);
  // The service answers 503 again by the time of the stop, and the delete is sent all the same.
  EXPECT_EQ(server.requests().back().method, "DELETE");
}

// The process-wide service, from setup to close, once per process.
TEST_F(PresenceServiceTest, ServiceStartsReportsInGameAndDeletesOnceAtClose) {
  FakeServer server;
  server.on("*", ".*", FakeResponse::text("", 204));
  // The service reads its endpoint and token when it is set up, so both variables have to be in
  // place before init_presence_service().
  set_env("VELMORA_PRESENCE_ENDPOINT", server.url() + "/");
  set_env("VELMORA_PRESENCE_TOKEN", "tok");
  testing::TestApp app(data_home() / "app");
  init_presence_service(app);
  ASSERT_TRUE(presence_service_running());
  // Polls for up to 5 seconds and then returns whatever has arrived. Too few requests show up in
  // the caller's check of the size and not here.
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 500 && server.requests().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server.requests();
  };
  EXPECT_EQ(wait_for(2).size(), 2u);  // the first post and the queued update
  // The second call changes nothing and still counts: two calls bring two posts, which makes four.
  set_presence_in_game(true);
  set_presence_in_game(true);
  auto requests = wait_for(4);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find(R"("state":"in-game")"), std::string::npos);
  EXPECT_EQ(requests[3].header("x-velmora-presence-token"), "tok");
  // Calls made while a post is on its way each bring a post of their own,
  // the value unchanged or not.
  FakeResponse slow = FakeResponse::text("", 204);
  // The delay keeps the next post under way long enough for the three calls below to arrive during
  // it.
  slow.delay = std::chrono::milliseconds(300);
  server.on("*", ".*", slow);
  set_presence_in_game(true);
  // Waits up to 250 ms until the fifth request has reached the server. Only then are the following
  // calls sure to come after that post has begun.
  for (int i = 0; i < 50 && server.requests().size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Three more calls, two of them with the same value, must not be merged: 5 + 3 gives the 8
  // requests awaited below.
  set_presence_in_game(true);
  set_presence_in_game(false);
  set_presence_in_game(false);
  requests = wait_for(8);
  ASSERT_EQ(requests.size(), 8u);
  server.on("*", ".*", FakeResponse::text("", 204));

  // Two threads stop the service at the same time, and together they must produce a single delete.
  std::thread other([] { stop_presence_service(); });
  stop_presence_service();
  other.join();
  // A call after the stop must be ignored. A late post would make ten requests instead of nine and
  // would no longer leave the delete last.
  set_presence_in_game(false);
  requests = server.requests();
  int deletes = 0;
  for (const auto& r : requests) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.size(), 9u);
  // The id in the delete is the one stored in the data folder. The exact comparison also shows
  // that the file holds the id alone, without a line break.
  auto id = testing::read_all(data_home() / "app" / "presence-client-id");
  EXPECT_EQ(requests.back().body, R"({"clientId":")" + id + R"("})");
}

}  // namespace
}  // namespace velmora::online
