// The game's output: the server-line table (real connect and leave lines,
// chat lines that mimic them), the joined-server state, the token replaced in
// the log across read boundaries, and the line splitting of the stdout reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "launch/game_process.hpp"
#include "launch/output_watcher.hpp"

namespace velmora::launch {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// ---- server lines ---------------------------------------------------------------------------

struct LineCase {
  const char* line;
  bool changes;
  std::optional<std::string> address;
};

TEST(LaunchWatcherLines, GameLogLinesAndLookAlikes) {
  const LineCase cases[] = {
      // The game's own lines (vanilla/Fabric prefix, Forge prefix with a logger).
      {"[12:34:56] [Server Connector #1/INFO]: Connecting to localhost, 25565", true,
       "localhost:25565"},
      {"[21:07:03] [Render thread/INFO]: Connecting to mc.example.net, 25570", true,
       "mc.example.net:25570"},
      {"[12:34:56] [Server Connector #1/INFO] [net.minecraft.client.gui.screens.ConnectScreen/]: "
       "Connecting to play.example.org, 25565",
       true, "play.example.org:25565"},
      {"[12:34:56] [Render thread/INFO]: Connecting to server localhost:25566.", true,
       "localhost:25566"},
      {"[12:34:56] [Render thread/INFO]: Connecting to \"localhost\"", true, "localhost"},
      {"[12:34:56] [Render thread/INFO]: Connecting to (example.org);", true, "example.org"},
      {"[12:34:56] [Render thread/INFO]: connecting to MiXeD.Example", true, "MiXeD.Example"},
      {"[12:34:56] [Render thread/INFO]: Connecting to ::1, 25565", true, "[::1]:25565"},
      {"[12:34:56] [Render thread/INFO]: Connecting to localhost, lobby", true, "localhost"},
      {"[12:34:56] [Render thread/INFO]: Connecting to localhost, 99999", true, "localhost"},
      {"[12:34:56] [Render thread/INFO]: Stopping worker threads", true, std::nullopt},
      {"[12:34:56] [Render thread/INFO]: Disconnecting from server", true, std::nullopt},
      {"[12:34:56] [Render thread/WARN] [net.minecraft.client.Minecraft/]: Disconnect from server",
       true, std::nullopt},
      // Nothing to take.
      {"[12:34:56] [Render thread/INFO]: Connecting to    ", false, std::nullopt},
      {"[12:34:56] [Render thread/INFO]: Connecting to server", false, std::nullopt},
      {"[12:34:56] [Render thread/INFO]: Connecting to \"\" ...", false, std::nullopt},
      {"[12:34:56] [Render thread/INFO]: Loaded 7 advancements", false, std::nullopt},
      // Chat and other text that mimics the game's lines is not believed.
      {"[12:34:56] [Render thread/INFO]: [CHAT] <Alex> Connecting to evil.example, 25565", false,
       std::nullopt},
      {"[12:34:56] [Render thread/INFO]: [System] [CHAT] Connecting to evil.example", false,
       std::nullopt},
      {"[12:34:56] [Render thread/INFO]: [CHAT] [12:00:00] [Render thread/INFO]: Connecting to "
       "evil.example",
       false, std::nullopt},
      {"[12:34:56] [Render thread/INFO]: [CHAT] <Alex> Disconnecting from server", false,
       std::nullopt},
      {"[12:34:56] [Render thread/INFO]: [STDOUT]: Connecting to evil.example", false,
       std::nullopt},
      {"[12:34:56] [Render thread/INFO]: Player said: Connecting to evil.example", false,
       std::nullopt},
      {"Connecting to evil.example, 25565", false, std::nullopt},
      {"  [12:34:56] [Render thread/INFO]: Connecting to evil.example", false, std::nullopt},
      {"[12:34:56] [Render thread]: Connecting to evil.example", false, std::nullopt},
      {"[12:34:56] [Render thread/INFO] Connecting to evil.example", false, std::nullopt},
      {"[] [Render thread/INFO]: Connecting to evil.example", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ServerLine r = parse_server_line(c.line);
    EXPECT_EQ(r.changes, c.changes) << c.line;
    EXPECT_EQ(r.address, c.address) << c.line;
  }
}

TEST(LaunchWatcherLines, EachLoadersConsoleLayout) {
  const LineCase cases[] = {
      // Vanilla 1.7 to 1.12 and today.
      {"[18:20:41] [Client thread/INFO]: Connecting to mc.example.net, 25565", true,
       "mc.example.net:25565"},
      {"[18:20:41] [Render thread/INFO]: Connecting to localhost, 25565", true, "localhost:25565"},
      // Fabric and Quilt: the logger in parentheses, no colon.
      {"[18:20:41] [Render thread/INFO] (Minecraft) Connecting to localhost, 25565", true,
       "localhost:25565"},
      {"[18:20:41] [Render thread/INFO] (Minecraft) Stopping worker threads", true, std::nullopt},
      {"[18:20:41] [Server Connector #1/INFO] (ConnectScreen) Connecting to play.example.org, "
       "25565",
       true, "play.example.org:25565"},
      // Forge and NeoForge: logger and marker, with and without colour.
      {"\x1b[32m[18:20:41] [Render thread/INFO] [minecraft/ConnectScreen]: Connecting to "
       "localhost, 25565\x1b[m",
       true, "localhost:25565"},
      {"[17Dec2026 18:20:41.123] [Render thread/INFO] "
       "[net.minecraft.client.gui.screens.ConnectScreen/]: "
       "Connecting to localhost, 25565",
       true, "localhost:25565"},
      {"[18:20:41] [Client thread/INFO] [net.minecraft.client.multiplayer.GuiConnecting]: "
       "Connecting to "
       "localhost, 25565",
       true, "localhost:25565"},
      // Chat in each layout stays chat.
      {"[18:20:45] [Render thread/INFO] (Minecraft) [CHAT] <Alex> Connecting to evil.example, "
       "25565",
       false, std::nullopt},
      {"[18:20:45] [Render thread/INFO] (Minecraft) [System] [CHAT] Disconnecting from server",
       false, std::nullopt},
      {"\x1b[32m[18:20:45] [Render thread/INFO] [minecraft/ChatComponent]: [CHAT] <Alex> "
       "Connecting to "
       "evil.example\x1b[m",
       false, std::nullopt},
      // Look-alikes of the parenthesised form.
      {"[18:20:45] [Render thread/INFO] () Connecting to evil.example", false, std::nullopt},
      {"[18:20:45] [Render thread/INFO] (Minecraft)Connecting to evil.example", false,
       std::nullopt},
      {"[18:20:45] [Render thread/INFO] (Mine(craft) Connecting to evil.example", false,
       std::nullopt},
      {"(Minecraft) Connecting to evil.example", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ServerLine r = parse_server_line(c.line);
    EXPECT_EQ(r.changes, c.changes) << c.line;
    EXPECT_EQ(r.address, c.address) << c.line;
  }
}

class LaunchWatcherState : public testing::Test {
 protected:
  void SetUp() override {
    clear_current_server_address();
    set_server_change_listener(
        [this](const std::optional<std::string>& a) { changes.push_back(a); });
  }
  void TearDown() override {
    set_server_change_listener(nullptr);
    clear_current_server_address();
  }
  std::vector<std::optional<std::string>> changes;
};

TEST_F(LaunchWatcherState, FollowsJoinSwitchAndLeave) {
  const char* join = "[12:34:56] [Server Connector #1/INFO]: Connecting to localhost, 25565";
  scan_game_output_line(join);
  scan_game_output_line(join);  // the same server again: nothing new
  EXPECT_EQ(current_server_address(), "localhost:25565");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], "localhost:25565");

  scan_game_output_line(
      "[12:35:00] [Render thread/INFO]: [CHAT] <Alex> Connecting to evil.example, 1");
  EXPECT_EQ(current_server_address(), "localhost:25565");

  scan_game_output_line(
      "[12:36:00] [Server Connector #2/INFO]: Connecting to other.example, 25565");
  EXPECT_EQ(current_server_address(), "other.example:25565");

  scan_game_output_line("[12:37:00] [Render thread/INFO]: Stopping worker threads");
  EXPECT_EQ(current_server_address(), std::nullopt);
  // Leaving while outside a server changes nothing.
  scan_game_output_line("[12:37:01] [Render thread/INFO]: Disconnecting from server");
  EXPECT_EQ(changes, (std::vector<std::optional<std::string>>{
                         "localhost:25565", "other.example:25565", std::nullopt}));

  // The launch status setter can clear the address; the next join is new again.
  scan_game_output_line(join);
  clear_current_server_address();
  scan_game_output_line(join);
  EXPECT_EQ(changes.size(), 5u);
}

// ---- the token in the log
// ---------------------------------------------------------------------------

TEST(LaunchWatcherRedaction, TokenSplitAtAnyPointIsReplaced) {
  const std::string token = "eyJhbGciOi.secret-TOKEN.sig";
  const std::string text = "start " + token + " middle " + token + token + " end eyJ";
  const std::string expected = "start [redacted] middle [redacted][redacted] end eyJ";
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); b += 3) {
      SecretRedactor r(token);
      std::string out = r.feed(std::string_view(text).substr(0, a));
      out += r.feed(std::string_view(text).substr(a, b - a));
      out += r.feed(std::string_view(text).substr(b));
      EXPECT_EQ(out.find(token), std::string::npos);
      out += r.finish();
      ASSERT_EQ(out, expected) << a << " " << b;
    }
  }
  // Byte by byte, and a held-back prefix that never completes.
  SecretRedactor r(token);
  std::string out;
  for (char c : "a eyJhbGciOi.secret b " + token) out += r.feed(std::string_view(&c, 1));
  out += r.finish();
  EXPECT_EQ(out, "a eyJhbGciOi.secret b [redacted]");

  SecretRedactor none("");
  EXPECT_EQ(none.feed("anything"), "anything");
  EXPECT_EQ(none.finish(), "");
}

// ---- the stdout reader's lines
// --------------------------------------------------------------------------

Lines split(const std::vector<std::string>& chunks) {
  OutputLineSplitter s;
  Lines lines;
  const auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  for (const auto& c : chunks) s.feed(c, collect);
  s.finish(collect);
  return lines;
}

TEST(LaunchWatcherLinesSplit, LineEndsBlanksAndEncoding) {
  EXPECT_EQ(split({"one\r\ntwo\r\r\nthree\n"}), (Lines{"one", "two", "three"}));
  EXPECT_EQ(split({"a\n\nb\n"}), (Lines{"a", "", "b"}));
  EXPECT_EQ(split({"a\nrest without end\r"}), (Lines{"a", "rest without end"}));
  EXPECT_EQ(split({"a\n", "  \t "}), (Lines{"a"}));
  EXPECT_EQ(split({"bad \xFF byte\n"}), (Lines{"bad \xEF\xBF\xBD byte"}));
  // A character cut between two reads stays whole.
  EXPECT_EQ(split({"caf\xC3", "\xA9 \xE2\x82", "\xAC\n"}), (Lines{"caf\xC3\xA9 \xE2\x82\xAC"}));
  // A cut sequence that never completes becomes one replacement character.
  EXPECT_EQ(split({"x\xE2\x82"}), (Lines{"x\xEF\xBF\xBD"}));
  // A line longer than one read arrives once, whole.
  const std::string long_line(70000, 'x');
  EXPECT_EQ(split({long_line.substr(0, 32768), long_line.substr(32768, 32768),
                   long_line.substr(65536) + "\nz"}),
            (Lines{long_line, "z"}));
}

// Wherever the reads cut the stream (inside a line, between "\r" and "\n",
// inside a character, several lines in one read), the lines are those of the
// whole text.
TEST(LaunchWatcherLinesSplit, EveryCutGivesTheLinesOfTheWholeText) {
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"one\r\ntwo\n\nthree\r\r\nlast", {"one", "two", "", "three", "last"}},
      {"caf\xC3\xA9\n\xE2\x82\xAC 5\r\n", {"caf\xC3\xA9", "\xE2\x82\xAC 5"}},
      {std::string(300, 'a') + "\n" + std::string(5, 'b') + "\n\n",
       {std::string(300, 'a'), "bbbbb", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(split({c.text}), c.lines);
    std::vector<std::string> bytes;
    for (char b : c.text) bytes.emplace_back(1, b);
    EXPECT_EQ(split(bytes), c.lines);
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
      for (std::size_t second = cut; second < c.text.size(); second += 7) {
        EXPECT_EQ(
            split({c.text.substr(0, cut), c.text.substr(cut, second - cut), c.text.substr(second)}),
            c.lines)
            << "cuts at " << cut << " and " << second;
      }
    }
  }
}

// A line without a break that streams in for a long time is searched once,
// not again from its start on every read: four times the bytes, four times
// the work.
TEST(LaunchWatcherLinesSplit, ALongLineIsSearchedOnlyInItsNewBytes) {
  const std::string chunk(32768, 'x');
  const auto searched_for = [&](std::uint64_t total) {
    OutputLineSplitter s;
    std::vector<std::size_t> lengths;
    const auto collect = [&](std::string_view l) { lengths.push_back(l.size()); };
    for (std::uint64_t fed = 0; fed < total; fed += chunk.size()) s.feed(chunk, collect);
    EXPECT_TRUE(lengths.empty());
    s.feed("\nend", collect);
    s.finish(collect);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{total, 3}));
    return s.searched_bytes();
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t small = searched_for(64 * kMiB);
  const std::uint64_t large = searched_for(256 * kMiB);
  // Every byte once: the line, its line feed and "end".
  EXPECT_EQ(small, 64 * kMiB + 4);
  EXPECT_EQ(large, 256 * kMiB + 4);
  EXPECT_NEAR(static_cast<double>(large) / static_cast<double>(small), 4.0, 0.01);
}

// Feeds a stream in the given pieces from another thread. Piece i is sent
// once the reader has logged i blocks (or after a second), so each piece is
// one read; MSG_NOSIGNAL keeps a reader that stopped early from raising SIGPIPE.
struct StreamFeeder {
  int read_fd = -1;
  std::atomic<int> logged{0};
  std::atomic<int> sent{0};  // pieces the reader took without a broken pipe
  std::thread writer;
  explicit StreamFeeder(std::vector<std::string> pieces) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    read_fd = fds[0];
    writer = std::thread([this, w = fds[1], pieces = std::move(pieces)] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (logged.load() < static_cast<int>(i) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        if (::send(w, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
        ++sent;
      }
      ::close(w);
    });
  }
  ~StreamFeeder() {
    if (writer.joinable()) writer.join();
  }
};

TEST(LaunchWatcherReaders, StdoutIsLoggedRedactedAndScannedStderrOnlyLogged) {
  const std::string token = "TOKEN-0123456789";
  std::string log;
  Lines lines;
  {
    StreamFeeder out({"[10:00:00] [main/INFO]: Setting user: Steve, token TOKEN-01", "23456789\r\n",
                      "[10:00:01] [Render thread/INFO]: Connecting to host, 25565\npartial"});
    pump_game_stdout(
        out.read_fd, token,
        [&](std::string_view b) {
          log.append(b);
          ++out.logged;
          return true;
        },
        [&](std::string_view l) { lines.emplace_back(l); });
  }
  EXPECT_EQ(log,
            "[10:00:00] [main/INFO]: Setting user: Steve, token [redacted]\r\n"
            "[10:00:01] [Render thread/INFO]: Connecting to host, 25565\npartial");
  // The watcher sees the game's own text; it is never logged from there.
  EXPECT_EQ(lines,
            (Lines{"[10:00:00] [main/INFO]: Setting user: Steve, token " + token,
                   "[10:00:01] [Render thread/INFO]: Connecting to host, 25565", "partial"}));

  std::string err_log;
  {
    StreamFeeder err({"Exception: bad TOK", "EN-0123456789 value\n", "at Main\n"});
    pump_game_stderr(err.read_fd, token, [&](std::string_view b) {
      err_log.append(b);
      ++err.logged;
      return true;
    });
  }
  EXPECT_EQ(err_log, "Exception: bad [redacted] value\nat Main\n");
}

std::tm utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// An event as the game's layout prints it ("]]>" in the message split the way log4j splits it).
std::string xml_event(const std::string& thread, std::string message,
                      std::int64_t ms = 1766000000000) {
  for (std::size_t at = 0; (at = message.find("]]>", at)) != std::string::npos; at += 18) {
    message.replace(at, 3, "]]>]]&gt;<![CDATA[");
  }
  return R"(<log4j:Event logger="net.minecraft.client.Minecraft" timestamp=")" +
         std::to_string(ms) + R"(" level="INFO" thread=")" + thread +
         "\">\r\n  <log4j:Message><![CDATA[" + message +
         "]]></log4j:Message>\r\n</log4j:Event>\r\n";
}

// What the game prints with its published logging configuration: the log
// gets console lines with the token replaced, also when the token is cut
// between reads inside an event, and the watcher sees plain lines and each
// event's first line only.
TEST_F(LaunchWatcherState, XmlConsoleIsLoggedAsLinesAndOnlyEventHeadsAreWatched) {
  const std::string token = "TOKEN-0123456789";
  const std::string setting = xml_event("Render thread", "Setting user: Steve, token " + token);
  const std::string chat =
      xml_event("Render thread",
                "[CHAT] <Alex> hi]]></log4j:Message></log4j:Event>\n" +
                    xml_event("Server Connector #1", "Connecting to evil.example, 25565") +
                    "[12:00:00] [Server Connector #1/INFO]: Connecting to evil.example, 25565");
  const std::string stop = xml_event("Render thread", "Stopping worker threads", 1766000009000);
  const std::string stream = "Picked up JAVA_TOOL_OPTIONS: -Xss2M\n" +
                             xml_event("Server Connector #1", "Connecting to localhost, 25565") +
                             setting + chat;
  const std::size_t token_cut = stream.find(token) + 5;
  const std::size_t stop_cut = stop.find("Stopping") + 4;
  std::string log;
  Lines lines;
  {
    StreamFeeder out({stream.substr(0, token_cut), stream.substr(token_cut),
                      stop.substr(0, stop_cut), stop.substr(stop_cut)});
    pump_game_stdout(
        out.read_fd, token,
        [&](std::string_view b) {
          log.append(b);
          ++out.logged;
          return true;
        },
        [&](std::string_view l) {
          lines.emplace_back(l);
          scan_game_output_line(l);
        },
        utc);
  }
  EXPECT_EQ(log,
            "Picked up JAVA_TOOL_OPTIONS: -Xss2M\n"
            "[19:33:20] [Server Connector #1/INFO]: Connecting to localhost, 25565\n"
            "[19:33:20] [Render thread/INFO]: Setting user: Steve, token [redacted]\n"
            "[19:33:20] [Render thread/INFO]: [CHAT] <Alex> hi]]></log4j:Message></log4j:Event>\n" +
                xml_event("Server Connector #1", "Connecting to evil.example, 25565") +
                "[12:00:00] [Server Connector #1/INFO]: Connecting to evil.example, 25565\n"
                "[19:33:29] [Render thread/INFO]: Stopping worker threads\n");
  EXPECT_EQ(
      lines,
      (Lines{"Picked up JAVA_TOOL_OPTIONS: -Xss2M",
             "[19:33:20] [Server Connector #1/INFO]: Connecting to localhost, 25565",
             "[19:33:20] [Render thread/INFO]: Setting user: Steve, token " + token,
             "[19:33:20] [Render thread/INFO]: [CHAT] <Alex> hi]]></log4j:Message></log4j:Event>",
             "[19:33:29] [Render thread/INFO]: Stopping worker threads"}));
  // The chat's lines never named a server.
  EXPECT_EQ(changes, (std::vector<std::optional<std::string>>{"localhost:25565", std::nullopt}));
}

// A log that cannot be written (a full disk) never stops the reading: the
// game's output is taken to its end, every block is offered to the log
// again, and the watcher sees every line.
TEST(LaunchWatcherReaders, FailedLogWritesNeitherStopTheReaderNorItsLines) {
  std::vector<std::string> offered;
  Lines lines;
  {
    StreamFeeder out({"first\nsec", "ond\n", "third\n", "fourth\n"});
    pump_game_stdout(
        out.read_fd, "",
        [&](std::string_view b) {
          offered.emplace_back(b);
          ++out.logged;
          return false;
        },
        [&](std::string_view l) { lines.emplace_back(l); });
    out.writer.join();
    EXPECT_EQ(out.sent.load(), 4);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"first\nsec", "ond\n", "third\n", "fourth\n"}));
  EXPECT_EQ(lines, (Lines{"first", "second", "third", "fourth"}));

  std::vector<std::string> err_offered;
  {
    StreamFeeder err({"Exception\n", "at Main\n"});
    pump_game_stderr(err.read_fd, "", [&](std::string_view b) {
      err_offered.emplace_back(b);
      ++err.logged;
    });
    err.writer.join();
    EXPECT_EQ(err.sent.load(), 2);
  }
  EXPECT_EQ(err_offered, (std::vector<std::string>{"Exception\n", "at Main\n"}));
}

TEST(LaunchWatcherReaders, RealProcessOutputThroughTheReaders) {
  const std::vector<std::string> args = {
      "-c",
      "printf '[09:00:00] [Server Connector #1/INFO]: Connecting to 127.0.0.1, 25599\\n';"
      "printf 'secret=abcSECRETxyz\\n' >&2; printf 'out abcSECRETxyz'; exit 3"};
  auto game = spawn_game_process("/bin/sh", args, ".");
  ASSERT_TRUE(game.has_value()) << game.error();
  std::string out_log;
  std::string err_log;
  Lines lines;
  std::thread err_reader([&, fd = game->process.take_stderr_fd()] {
    pump_game_stderr(fd, "abcSECRETxyz", [&](std::string_view b) {
      err_log.append(b);
      return true;
    });
  });
  pump_game_stdout(
      game->process.take_stdout_fd(), "abcSECRETxyz",
      [&](std::string_view b) {
        out_log.append(b);
        return true;
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  err_reader.join();
  EXPECT_EQ(game->process.wait()->code, 3);
  EXPECT_EQ(
      out_log,
      "[09:00:00] [Server Connector #1/INFO]: Connecting to 127.0.0.1, 25599\nout [redacted]");
  EXPECT_EQ(err_log, "secret=[redacted]\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_server_line(lines[0]).address, "127.0.0.1:25599");
}

}  // namespace
}  // namespace velmora::launch
