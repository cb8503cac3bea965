/*
 * Drives the HTTP client against a FakeServer and checks both sides of each exchange. A test
 * registers routes first, then builds a client, sends, and compares the result; where the request
 * itself matters, it also reads what the server recorded. Results are expected-like: false means a
 * transport, redirect, bound or status failure whose text is in error(). Those texts are mostly
 * compared in full, so a change in wording breaks tests here. Failures to connect use a closed
 * local port instead of a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fakes/fake_server.hpp"
#include "util/http.hpp"

namespace velmora::util {
namespace {

using velmora::testing::FakeResponse;
using velmora::testing::FakeServer;
using velmora::testing::RecordedRequest;

// Builds a new client per call. If build() fails, value() throws and the test ends there instead
// of going on without a client. The 20-second limit keeps ordinary tests clear of timeouts; the
// timeout test passes its own short one.
std::shared_ptr<HttpClient> make_client(
    std::chrono::milliseconds request_timeout = std::chrono::seconds(20)) {
  HttpClientOptions o;
  o.user_agent = "VelmoraClient/1";
  o.connect_timeout = std::chrono::seconds(5);
  o.request_timeout = request_timeout;
  return HttpClient::build(o).value();
}

TEST(UtilHttpTest, SendsMethodHeadersBodyAndUserAgent) {
  FakeServer server;
  server.on("POST", "/token", [](const RecordedRequest& r) {
    // The body is echoed inside the answer, so the check on res->body covers the upload and the
    // download in one go.
    FakeResponse res = FakeResponse::json("{\"echo\":\"" + r.body + "\"}", 201);
    res.headers = {{"X-Answer", "42"}};
    return res;
  });
  auto client = make_client();
  HttpRequest req;
  req.method = "POST";
  // The query holds an escaped space. It must reach the server as %20, neither decoded nor escaped
  // again to %2520, and must look the same in the answer's url.
  req.url = server.url() + "/token?a=1&b=%20";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = "grant_type=x";
  auto res = client->send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, "{\"echo\":\"grant_type=x\"}");
  // The server sent the name as X-Answer, so this lookup in lower case also pins that header names
  // match regardless of case.
  EXPECT_EQ(res->header("x-answer"), "42");
  EXPECT_EQ(res->url, server.url() + "/token?a=1&b=%20");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].query, "a=1&b=%20");
  EXPECT_EQ(seen[0].header("User-Agent"), "VelmoraClient/1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // An Expect: 100-continue header would have the client hold back the body for an interim answer,
  // so a POST has to go out without one.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, "grant_type=x");
}

TEST(UtilHttpTest, RawBodyWithoutContentTypeIsNotLabelledAsAForm) {
  FakeServer server;
  server.on("PUT", "/x", FakeResponse::text("ok"));
  // No headers are set here. The server must then see no Content-Type at all, rather than a
  // default that would make it read raw bytes as form fields.
  HttpRequest req;
  req.method = "PUT";
  req.url = server.url() + "/x";
  req.body = "raw";
  auto res = make_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "raw");
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

TEST(UtilHttpTest, MultipartPartsReachTheServer) {
  FakeServer server;
  server.on("POST", "/skins", FakeResponse::json("{}"));
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/skins";
  // The file content has a NUL inside, so its length of 6 is given explicitly; built from the bare
  // literal, the string would end after the 4 bytes before the NUL. The first part has neither
  // file name nor type.
  req.multipart = {{"variant", "slim", std::nullopt, std::nullopt},
                   {"file", std::string("\x89PNG\0x", 6), "skin.png", "image/png"}};
  auto res = make_client()->send_checked(req);
  ASSERT_TRUE(res) << res.error();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].parts.size(), 2u);
  std::map<std::string, velmora::testing::RecordedPart> parts;
  // Keyed by name, so the checks don't depend on part order. The count is checked before this,
  // because two parts of the same name would collapse into one entry here.
  for (const auto& p : seen[0].parts) parts[p.name] = p;
  EXPECT_EQ(parts["variant"].content, "slim");
  EXPECT_EQ(parts["file"].filename, "skin.png");
  EXPECT_EQ(parts["file"].content_type, "image/png");
  EXPECT_EQ(parts["file"].content, std::string("\x89PNG\0x", 6));
}

TEST(UtilHttpTest, StatusErrorsUseTheReasonPhrase) {
  FakeServer server;
  server.on("GET", "/missing", FakeResponse::json("{}", 404));
  server.on("GET", "/down", FakeResponse::json("{}", 503));
  // 499 has no reason phrase to show, so the text falls back to a placeholder, while the class
  // (client or server error) still follows from the number.
  server.on("GET", "/odd", FakeResponse::json("{}", 499));
  server.on("GET", "/moved", [&](const RecordedRequest&) {
    FakeResponse r = FakeResponse::text("", 302);
    r.headers = {{"Location", "/missing"}};
    return r;
  });
  auto client = make_client();
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"/missing",
       "HTTP status client error (404 Not Found) for url (" + server.url() + "/missing)"},
      {"/down",
       "HTTP status server error (503 Service Unavailable) for url (" + server.url() + "/down)"},
      {"/odd",
       "HTTP status client error (499 <unknown status code>) for url (" + server.url() + "/odd)"},
      // After a redirect the final address is named.
      {"/moved", "HTTP status client error (404 Not Found) for url (" + server.url() + "/missing)"},
  };
  for (const auto& c : cases) {
    // Only the URL is set, which leaves the method at its default, GET. send_checked() turns a
    // final status of 400 or more into an error, whereas send() below returns the same answer as a
    // success.
    auto res = client->send_checked({.url = server.url() + c.path});
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error(), c.text);
    // send() itself treats any status as an answer.
    auto plain = client->send({.url = server.url() + c.path});
    ASSERT_TRUE(plain) << plain.error();
    // This holds for /moved as well: send() follows the 302 too, so the status seen is the 404 of
    // /missing.
    EXPECT_GE(plain->status, 400);
  }
}

TEST(UtilHttpTest, ConnectionRefusedIsASendError) {
  // The port is picked at run time, so the expected text has to be put together from the same
  // number. Error 111 is connection refused on Linux, which ties this text to that platform.
  const int port = velmora::testing::closed_local_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x";
  auto res = make_client()->send({.url = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(),
            "error sending request for url (" + url +
                "): error trying to connect: tcp connect error: Connection refused (os error 111)");
}

TEST(UtilHttpTest, UrlWithoutPathIsShownWithSlash) {
  const int port = velmora::testing::closed_local_port();
  auto res = make_client()->send({.url = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(res);
  // Only the start is compared, up to the slash added after the port; the cause that follows is
  // covered by the test of the refused connection.
  EXPECT_TRUE(res.error().starts_with(
      "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/): "))
      << res.error();
}

TEST(UtilHttpTest, TimeoutsBeforeAndDuringTheBody) {
  FakeServer server;
  FakeResponse slow_head = FakeResponse::json("{}");
  // Five seconds without a head against a limit of 700 ms: the request fails before any answer, so
  // the text speaks of sending.
  slow_head.delay = std::chrono::seconds(5);
  server.on("GET", "/slow-head", slow_head);
  FakeResponse slow_body = FakeResponse::json(std::string(64, 'x'));
  // 64 bytes at one per 100 ms take about 6.4 seconds. Each gap is far below 700 ms, so only a
  // limit on the whole request, not one on idle time, ends this read. The head has arrived by
  // then, hence the different error prefix.
  slow_body.drip_chunk = 1;
  slow_body.drip_interval = std::chrono::milliseconds(100);
  server.on("GET", "/slow-body", slow_body);
  auto client = make_client(std::chrono::milliseconds(700));

  auto head = client->send({.url = server.url() + "/slow-head"});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(),
            "error sending request for url (" + server.url() + "/slow-head): operation timed out");

  auto body = client->send({.url = server.url() + "/slow-body"});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "error decoding response body: operation timed out");
}

TEST(UtilHttpTest, StreamReportsLengthDeliversChunksAndCanAbort) {
  FakeServer server;
  const std::string payload(200000, 'p');
  server.on("GET", "/file", FakeResponse::text(payload));
  FakeResponse chunked = FakeResponse::text("abcdef");
  chunked.no_content_length = true;
  chunked.drip_chunk = 2;
  server.on("GET", "/chunked", chunked);
  server.on("GET", "/gone", FakeResponse::text("nope", 410));
  auto client = make_client();

  std::optional<std::uint64_t> length;
  std::string got;
  StreamHandlers h;
  // Gets the stated body length, or nullopt if the server gave none. Returning true lets the
  // transfer go on.
  h.on_head = [&](const HttpResponse& head, std::optional<std::uint64_t> n) {
    EXPECT_EQ(head.status, 200);
    length = n;
    return true;
  };
  h.on_chunk = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto res = client->stream({.url = server.url() + "/file"}, h);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(length, payload.size());
  EXPECT_EQ(got, payload);
  // Chunks went to the handler, so the returned answer keeps its status and headers but no copy of
  // the body.
  EXPECT_TRUE(res->body.empty());

  got.clear();
  // Set to a value that neither answer has, so the nullopt below can only come from on_head
  // running again.
  length = 7;
  res = client->stream({.url = server.url() + "/chunked"}, h);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(length, std::nullopt);
  EXPECT_EQ(got, "abcdef");

  std::size_t calls = 0;
  StreamHandlers stop;
  // The first call raises calls to 1, and 1 < 1 is false, so the first chunk already aborts. A
  // count still at 1 afterwards shows that nothing is delivered once a handler has refused.
  stop.on_chunk = [&](std::string_view) { return ++calls < 1; };
  auto aborted = client->stream({.url = server.url() + "/file"}, stop);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), kRequestAborted);
  EXPECT_EQ(calls, 1u);

  StreamHandlers never;
  // A status error must come back through error() alone; its body would otherwise be taken for
  // file content.
  never.on_chunk = [&](std::string_view) {
    ADD_FAILURE() << "error body delivered";
    return true;
  };
  auto gone = client->stream({.url = server.url() + "/gone"}, never);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "HTTP status client error (410 Gone) for url (" + server.url() + "/gone)");
}

// A bounded request, read whole or streamed: a body past the bound (stated,
// streamed or without end) stops the read with the refusal, and the stream's
// handler never sees a byte past the bound; a body of exactly the bound is
// read; a status error keeps its own text.
TEST(UtilHttpTest, ABoundedBodyStopsAtItsBound) {
  // The expected refusal spells this number out as 10000, so the two have to change together.
  constexpr std::uint64_t kBound = 10'000;
  FakeServer server;
  FakeResponse streamed = FakeResponse::text(std::string(kBound + 1, 's'));
  // Without a stated length the client can only find the excess by counting: 3000, 6000 and 9000
  // bytes fit, and the rest of the 10001 doesn't.
  streamed.no_content_length = true;
  streamed.drip_chunk = 3000;
  FakeResponse endless = FakeResponse::text(std::string(4096, 'e'));
  // Repeats the 4096 bytes up to 64 MiB. The counter is atomic and shared because the server
  // updates it while the test holds it too.
  endless.repeat_up_to = 64u << 20;
  const auto endless_sent = std::make_shared<std::atomic<std::size_t>>(0);
  endless.repeat_sent = endless_sent;
  server.on("GET", "/stated", FakeResponse::text(std::string(kBound + 1, 'x')));
  server.on("GET", "/streamed", streamed);
  server.on("GET", "/endless", endless);
  server.on("GET", "/exact", FakeResponse::text(std::string(kBound, 'x')));
  server.on("GET", "/missing", FakeResponse::text(std::string(kBound + 1, 'x'), 404));
  auto client = make_client();
  const auto request = [&](const char* path) {
    HttpRequest r;
    r.url = server.url() + path;
    r.max_body_bytes = kBound;
    return r;
  };
  for (const char* path : {"/stated", "/streamed", "/endless"}) {
    SCOPED_TRACE(path);
    const std::string refused =
        "The answer from " + server.url() + path + " is larger than 10000 bytes; it was not read.";
    auto whole = client->send_checked(request(path));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), refused);
    std::uint64_t delivered = 0;
    StreamHandlers h;
    h.on_chunk = [&](std::string_view chunk) {
      delivered += chunk.size();
      return true;
    };
    // Starts as true so that the check below proves the client wrote false, rather than left it
    // alone.
    bool transient = true;
    h.transient_failure = &transient;
    auto streamed_read = client->stream(request(path), h);
    ASSERT_FALSE(streamed_read);
    EXPECT_EQ(streamed_read.error(), refused);
    // An upper limit, not an exact count: how much arrives before the refusal depends on how the
    // body is split, and none at all is fine too.
    EXPECT_LE(delivered, kBound);
    EXPECT_FALSE(transient);  // the same host would answer the same again
  }
  // 16 MiB is a quarter of what the server would send if nobody stopped it, and leaves room for
  // bytes already under way when the client gives up.
  EXPECT_LT(endless_sent->load(), 16u << 20);
  // The bound is inclusive: 10000 bytes pass where 10001 were refused.
  auto exact = client->send_checked(request("/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), kBound);
  auto missing = client->send_checked(request("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "HTTP status client error (404 Not Found) for url (" + server.url() + "/missing)");
}

TEST(UtilHttpTest, RedirectLoopIsNotMistakenForABodyError) {
  FakeServer server;
  // Every hop answers with another redirect to itself, so only the client's own limit on hops can
  // end the request.
  server.on("GET", "/loop", [](const RecordedRequest&) {
    FakeResponse r = FakeResponse::text("", 302);
    r.headers = {{"Location", "/loop"}};
    return r;
  });
  auto res = make_client()->send({.url = server.url() + "/loop"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(),
            "error following redirect for url (" + server.url() + "/loop): too many redirects");
}

TEST(UtilHttpTest, EveryRedirectHopIsCheckedBeforeItIsFollowed) {
  FakeServer first;
  FakeServer other;
  // Matches any path and would answer with success, so a followed redirect shows up twice: as a
  // result that should have failed and as a recorded request.
  other.on("GET", ".*", FakeResponse::text("must not be asked"));
  // The target is copied into the returned handler, which is run long after this call has ended.
  auto redirect = [](std::string to) {
    return [to](const RecordedRequest&) {
      FakeResponse r = FakeResponse::text("", 302);
      r.headers = {{"Location", to}};
      return r;
    };
  };
  first.on("GET", "/start", redirect("/next?x=1"));  // relative: resolved against the answer
  first.on("GET", "/next", redirect(other.url() + "/pkg"));
  std::vector<std::string> hops;
  HttpRequest request{.url = first.url() + "/start"};
  // Sees the resolved absolute address of each next hop. An error returned here stops the request
  // and becomes its error text unchanged.
  request.check_redirect = [&](std::string_view next) -> std::expected<void, std::string> {
    hops.emplace_back(next);
    if (next.starts_with(other.url())) return std::unexpected("refused " + std::string(next));
    return {};
  };
  // The same request goes through both entry points, so the hop list is cleared before each pass.
  for (bool streamed : {false, true}) {
    hops.clear();
    auto res =
        streamed ? make_client()->stream(request, StreamHandlers{}) : make_client()->send(request);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "refused " + other.url() + "/pkg");
    // The start address isn't passed to the check, while the refused hop is, and is the last one.
    EXPECT_EQ(hops, (std::vector<std::string>{first.url() + "/next?x=1", other.url() + "/pkg"}));
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(UtilHttpTest, BodyCutShortIsADecodingError) {
  FakeServer server;
  FakeResponse cut = FakeResponse::text(std::string(1000, 'c'));
  // The head promises 1000 bytes but the connection ends after 100, so the failure falls in the
  // body phase. Only the prefix is compared, as the rest depends on the transport.
  cut.cut_after = 100;
  server.on("GET", "/cut", cut);
  auto res = make_client()->send({.url = server.url() + "/cut"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().starts_with("error decoding response body: ")) << res.error();
}

TEST(UtilHttpTest, OneClientServesSeveralThreads) {
  FakeServer server;
  server.on("GET", "/n/(\\d+)",
            [](const RecordedRequest& r) { return FakeResponse::text(r.path); });
  auto client = make_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Paths are unique across threads: thread 2 asks for 200 to 209, thread 3 for 300 to 309.
        // An answer handed to the wrong thread therefore fails the body comparison.
        const std::string path = "/n/" + std::to_string(t * 100 + i);
        auto res = client->send_checked({.url = server.url() + path});
        if (res && res->body == path) ++good;
      }
    });
  }
  // The threads use locals by reference, so all must end before the count is read and the locals
  // go away. Six threads of ten requests give 60.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 60);
}

// A session keeps its handle from one request to the next, but nothing of a
// request: method, headers, body and an error carry over to none that follows.
TEST(UtilHttpTest, ASessionCarriesNothingFromOneRequestToTheNext) {
  FakeServer server;
  server.on("POST", "/first", FakeResponse::text("posted"));
  server.on("GET", "/second", FakeResponse::text("second body"));
  auto client = make_client();
  HttpSession session(*client);
  // The handlers keep a reference to the given string, so it has to outlive the call that streams
  // into it.
  const auto collect = [](std::string& into) {
    StreamHandlers h;
    h.on_chunk = [&into](std::string_view chunk) {
      into.append(chunk);
      return true;
    };
    return h;
  };

  HttpRequest post;
  post.method = "POST";
  post.url = server.url() + "/first";
  post.headers = {{"X-One", "1"}};
  post.body = "a body";
  std::string first;
  ASSERT_TRUE(session.stream(post, collect(first)).has_value());
  EXPECT_EQ(first, "posted");

  HttpRequest missing;
  // No route is registered for this path and the server answers 404. That puts a failed request
  // between the two good ones.
  missing.url = server.url() + "/missing";
  std::string none;
  EXPECT_EQ(session.stream(missing, collect(none)).error(),
            "HTTP status client error (404 Not Found) for url (" + missing.url + ")");

  // Sets nothing but the address, so a method, header or body left over from the POST would show
  // in the third recorded request.
  HttpRequest get;
  get.url = server.url() + "/second";
  std::string second;
  auto res = session.stream(get, collect(second));
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, get.url);
  EXPECT_EQ(second, "second body");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-One"), "1");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("X-One"), std::nullopt);
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].header("User-Agent"), "VelmoraClient/1");
}

TEST(UtilHttpTest, ErrorTextHelpers) {
  EXPECT_EQ(decode_error_text("missing field `id` at line 1 column 2"),
            "error decoding response body: missing field `id` at line 1 column 2");
  // Statuses below 400, redirects included, give no text. The address is inserted as passed,
  // without normalising, as "u" shows.
  EXPECT_EQ(status_error_text(200, "u"), std::nullopt);
  EXPECT_EQ(status_error_text(302, "u"), std::nullopt);
  EXPECT_EQ(status_error_text(429, "u"),
            "HTTP status client error (429 Too Many Requests) for url (u)");
  EXPECT_EQ(status_error_text(500, "u"),
            "HTTP status server error (500 Internal Server Error) for url (u)");
  EXPECT_EQ(status_error_text(599, "u"),
            "HTTP status server error (599 <unknown status code>) for url (u)");
  EXPECT_EQ(reason_phrase(203), "Non Authoritative Information");
  // Scheme and host are lowered and an empty path becomes a slash; text that isn't a URL comes
  // back unchanged instead of failing.
  EXPECT_EQ(display_url("HTTPS://Example.COM"), "https://example.com/");
  EXPECT_EQ(display_url("not a url"), "not a url");
}

}  // namespace
}  // namespace velmora::util
