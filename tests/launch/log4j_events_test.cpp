// The game's log4j XML console turned into console lines: a table of event
// sequences in the layouts the published logging configurations print, each
// fed whole, cut at every point and byte by byte; what passes through
// unchanged; events cut off at exit; markup the reader refuses; and which
// lines count as an event's first line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch/log4j_events.hpp"

namespace velmora::launch {
namespace {

// A fixed zone one hour east of UTC, so the tests show that the local time is
// used and do not depend on the machine's zone.
std::tm utc_plus_one(std::int64_t seconds) {
  // Adding 3600 seconds before a UTC breakdown gives the zone: 1700000000 becomes 23:13:20 instead
  // of 22:13:20, and timestamp 0 in a later case becomes 01:00:00. gmtime_r ignores the TZ setting
  // and writes into the caller's struct.
  const std::time_t t = static_cast<std::time_t>(seconds + 3600);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// 1700000000000 ms is 22:13:20 UTC.
constexpr const char* kStart =
    R"(<log4j:Event logger="net.minecraft.client.Minecraft" timestamp="1700000000000" level="INFO" thread="Render thread">)";
// The line start that kStart must turn into: the local time from the timestamp, then thread and
// level in that order. The logger attribute leaves no trace in the output.
constexpr const char* kHead = "[23:13:20] [Render thread/INFO]: ";

// A run of output text that the converter reported under one kind. Neighbours in a result differ
// in kind, because convert_in joins equal ones.
struct Piece {
  std::string text;
  ConsoleTextKind kind;
};

// Runs one input through a fresh converter, so nothing carries over from an earlier call. The
// parts are fed in order as consecutive stretches of one stream, and the result holds what came
// out of both feed and finish.
std::vector<Piece> convert_in(const std::vector<std::string_view>& parts) {
  Log4jEventConverter converter(utc_plus_one);
  std::vector<Piece> pieces;
  // Joins neighbouring pieces of the same kind. How the converter slices its output may depend on
  // where the input was cut, so only the text and the places where the kind changes are kept for
  // comparison. The sink also fails the test if it is handed an empty piece.
  const ConsoleSink sink = [&](std::string_view text, ConsoleTextKind kind) {
    EXPECT_FALSE(text.empty());
    if (!pieces.empty() && pieces.back().kind == kind) {
      pieces.back().text += text;
    } else {
      pieces.push_back({std::string(text), kind});
    }
  };
  for (auto part : parts) converter.feed(part, sink);
  // Must come after the last part: text held back because it could still become markup, such as
  // "]]" or the beginning of a start tag, has to come out here for the cut-off cases to match.
  converter.finish(sink);
  return pieces;
}

// Drops the kinds and leaves the plain console text, which is what the tables of expected strings
// describe.
std::string joined(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

// The same input whole, cut once at every point, cut twice, and byte by
// byte gives the same text and the same kinds.
void expect_converts(const std::string& input, const std::string& expected) {
  // The uncut run is checked against the expected text first and then serves as the reference for
  // the kinds. An ASSERT that fails leaves only this helper, so the caller's loop still goes on to
  // its next case.
  const auto whole = convert_in({input});
  ASSERT_EQ(joined(whole), expected) << input;
  // The end is included, so the first and last rounds also feed an empty part, once before the
  // whole input and once after it.
  for (std::size_t a = 0; a <= input.size(); ++a) {
    const std::string_view in(input);
    const auto cut = convert_in({in.substr(0, a), in.substr(a)});
    ASSERT_EQ(joined(cut), expected) << "cut at " << a << " of " << input;
    // Comparing the counts first keeps whole[i] within range in the loop below.
    ASSERT_EQ(cut.size(), whole.size()) << "cut at " << a << " of " << input;
    for (std::size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i].kind, whole[i].kind) << a;
    // Puts the second cut halfway through what is left: with 100 bytes and a = 10, b is 55 and the
    // parts are 0-10, 10-55 and 55-100. b stays between a and the size, so substr never starts
    // past the end.
    const std::size_t b = a + (input.size() - a) / 2;
    ASSERT_EQ(joined(convert_in({in.substr(0, a), in.substr(a, b - a), in.substr(b)})), expected);
  }
  // These views point into input, which outlives the vector.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.size(); ++i)
    bytes.push_back(std::string_view(input).substr(i, 1));
  EXPECT_EQ(joined(convert_in(bytes)), expected) << "byte by byte: " << input;
}

// One row of a table: a label for failure output, the raw console input and the exact text
// expected from it.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

// Wraps a body in a start and an end tag with CRLF line ends. The CRLF after the end tag belongs
// to the event, so the expected texts hold no extra blank line for it.
std::string event(const std::string& body, const std::string& start = kStart) {
  return start + "\r\n" + body + "</log4j:Event>\r\n";
}

// Puts the text into a CDATA section as it stands, without escaping. That lets a case pass in its
// own section ends and reopenings, while the two leading blanks stand for the layout's
// indentation.
std::string message(const std::string& cdata) {
  return "  <log4j:Message><![CDATA[" + cdata + "]]></log4j:Message>\r\n";
}

// Each row gives exactly one head per event and one line end after the message, added where the
// text has none. Indentation and line ends between the children vanish, as do children other than
// message and throwable. Plain lines keep their bytes, CRLF included, and a start tag counts only
// at the beginning of a line, after blanks, or right behind another event's end.
TEST(Log4jEvents, EventSequencesBecomeConsoleLines) {
  const std::string trace =
      "java.lang.IllegalStateException: Failed to load texture\n"
      "\tat net.minecraft.client.renderer.texture.TextureManager.register(TextureManager.java:97)\n"
      "\tat net.minecraft.client.Minecraft.run(Minecraft.java:704)\n";
  // Some traces. "a]]]]><![CDATA[>b" is a section "a]]" followed by a section ">b", so it reads
  // "a]]>b". In "a]]>]]&gt;<![CDATA[b" the middle is character data between two sections, giving
  // the same text. Of the five brackets after "z", the last two close the section and three
  // remain. In the attribute, &#65; and &#x42; give "AB", &#x20AC; gives the three UTF-8 bytes E2
  // 82 AC, and the tab becomes a blank. Timestamp 1700000003000 is three seconds after kStart,
  // hence 23:13:23.
  const Case cases[] = {
      {"one event, CRLF and indentation", event(message("Setting user: Steve")),
       std::string(kHead) + "Setting user: Steve\n"},
      {"LF only, no indentation",
       std::string(kStart) + "\n<log4j:Message><![CDATA[Backend library: LWJGL version "
                             "3.3.1]]></log4j:Message>\n</log4j:Event>\n",
       std::string(kHead) + "Backend library: LWJGL version 3.3.1\n"},
      {"a message over several lines", event(message("Line one\nline two\n  line three")),
       std::string(kHead) + "Line one\nline two\n  line three\n"},
      {"a message with a throwable",
       event(
           message("Error loading texture") + "  <log4j:Throwable><![CDATA[" + trace +
               "]]></log4j:Throwable>\r\n",
           R"(<log4j:Event logger="net.minecraft.client.renderer.texture.TextureManager" timestamp="1700000003000" level="ERROR" thread="Worker-Main-3">)"),
       "[23:13:23] [Worker-Main-3/ERROR]: Error loading texture\n" + trace},
      {"a throwable without its last line end, and without a message",
       event("  <log4j:Throwable><![CDATA[java.lang.Error: x\n\tat "
             "A.b(A.java:1)]]></log4j:Throwable>\r\n"),
       std::string(kHead) + "\njava.lang.Error: x\n\tat A.b(A.java:1)\n"},
      {"\"]]>\" split as XML splits it", event(message("a]]]]><![CDATA[>b")),
       std::string(kHead) + "a]]>b\n"},
      {"\"]]>\" split as log4j splits it", event(message("a]]>]]&gt;<![CDATA[b")),
       std::string(kHead) + "a]]>b\n"},
      {"brackets that end no section", event(message("x]y]]z]]]]]><![CDATA[ [[]]")),
       std::string(kHead) + "x]y]]z]]] [[]]\n"},
      {"entities in attributes",
       event(
           message("m"),
           R"(<log4j:Event logger="a&amp;b" timestamp='1700000000000' level="WARN" thread="Worker &quot;main&quot; &amp; &lt;io&gt; &#65;&#x42;&#x20AC; &apos;q&apos;	end">)"),
       "[23:13:20] [Worker \"main\" & <io> AB\xE2\x82\xAC 'q' end/WARN]: m\n"},
      {"character data and references in the message",
       event("  <log4j:Message>a &lt;b&gt; &amp; &#x1F600;<![CDATA[ & <c>]]></log4j:Message>\r\n"),
       std::string(kHead) + "a <b> & \xF0\x9F\x98\x80 & <c>\n"},
      {"an empty message", event("<log4j:Message/>\r\n"), std::string(kHead) + "\n"},
      {"an event without children",
       R"(<log4j:Event logger="l" timestamp="0" level="DEBUG" thread="main"/>)"
       "\n",
       "[01:00:00] [main/DEBUG]: \n"},
      {"the older layout's other children are skipped",
       event("<log4j:Marker><![CDATA[SOUNDS]]></log4j:Marker>\r\n" +
             message("Sound engine started") +
             "<log4j:NDC><![CDATA[]]></log4j:NDC>\r\n<!-- a comment - with -- dashes -->\r\n"
             "<log4j:LocationInfo class=\"a.B\" method=\"c\" file=\"B.java\" line=\"7\"/>\r\n"
             "<log4j:Properties>\r\n<log4j:Data name=\"k\" "
             "value=\"&lt;v&gt;\"/>\r\n</log4j:Properties>\r\n"),
       std::string(kHead) + "Sound engine started\n"},
      {"plain lines around and between events",
       "Picked up JAVA_TOOL_OPTIONS: -Dx\n" + event(message("first")) +
           "AL lib: (EE) alc_cleanup: 1 device not closed\r\n" + event(message("second")) + "\r\n" +
           "  indented plain text\n<log4j:Eventual text\ntext <log4j:Event mid line\n"
           "\t<log4j:Event\n",
       "Picked up JAVA_TOOL_OPTIONS: -Dx\n" + std::string(kHead) + "first\n" +
           "AL lib: (EE) alc_cleanup: 1 device not closed\r\n" + kHead + "second\n" + "\r\n" +
           "  indented plain text\n<log4j:Eventual text\ntext <log4j:Event mid "
           "line\n\t<log4j:Event\n"},
      {"an event right after another on the same line",
       std::string(kStart) + "<log4j:Message><![CDATA[one]]></log4j:Message></log4j:Event>after\n",
       std::string(kHead) + "one\nafter\n"},
      {"an indented event", "  " + event(message("x")), std::string(kHead) + "x\n"},
      {"chat holding a whole event stays inside its message",
       event(message("[CHAT] <Alex> ]]>]]&gt;<![CDATA[</log4j:Message></log4j:Event>\n" +
                     std::string(kStart) +
                     "\n<log4j:Message><![CDATA[Connecting to evil.example, "
                     "25565]]]]><![CDATA[></log4j:Message>\n</log4j:Event>")),
       std::string(kHead) + "[CHAT] <Alex> ]]></log4j:Message></log4j:Event>\n" + kStart +
           "\n<log4j:Message><![CDATA[Connecting to evil.example, "
           "25565]]></log4j:Message>\n</log4j:Event>\n"},
  };
  for (const auto& c : cases) {
    // The checks fail inside expect_converts, so the label is what tells which row was being run.
    SCOPED_TRACE(c.what);
    expect_converts(c.input, c.expected);
  }
}

// Once the start tag is complete, the event gets its head and a closing line end even if nothing
// else arrived. Before that point the text goes out as it came, with no line end added.
TEST(Log4jEvents, EventsCutOffAtExitAreWrittenAsFarAsTheyGot) {
  // Held-back input is settled by what it could still have been: "Half]]" keeps its brackets,
  // since no ">" came to close the section, while "&am" and an unfinished closing tag are dropped.
  // The last row removes only the final "\n", leaving a lone "\r" that still counts as part of the
  // event's end.
  const Case cases[] = {
      {"inside the message", std::string(kStart) + "\r\n  <log4j:Message><![CDATA[Half a mess",
       std::string(kHead) + "Half a mess\n"},
      {"inside a possible section end",
       std::string(kStart) + "\r\n  <log4j:Message><![CDATA[Half]]",
       std::string(kHead) + "Half]]\n"},
      {"inside a closing tag",
       std::string(kStart) + "\r\n  <log4j:Message><![CDATA[Done]]></log4j:Mess",
       std::string(kHead) + "Done\n"},
      {"after the message", std::string(kStart) + "\r\n" + message("Stopping!"),
       std::string(kHead) + "Stopping!\n"},
      {"inside the throwable",
       std::string(kStart) + "\r\n" + message("Crash") +
           "  <log4j:Throwable><![CDATA[java.lang.OutOfMemoryError\n\tat",
       std::string(kHead) + "Crash\njava.lang.OutOfMemoryError\n\tat\n"},
      {"inside a reference", std::string(kStart) + "\r\n<log4j:Message>a &am",
       std::string(kHead) + "a \n"},
      {"right after the start tag", std::string(kStart), std::string(kHead) + "\n"},
      {"inside the start tag (nothing to convert yet)",
       "before\n<log4j:Event logger=\"net.minecraft.client.Minecraft\" timest",
       "before\n<log4j:Event logger=\"net.minecraft.client.Minecraft\" timest"},
      {"at the start of a line that could still become an event", "before\n  <log4j:Ev",
       "before\n  <log4j:Ev"},
      {"a \"\\r\" after the event's end",
       event(message("x")).substr(0, event(message("x")).size() - 1), std::string(kHead) + "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_converts(c.input, c.expected);
  }
}

// Refused markup must neither lose text nor upset the reader: every input here is followed by a
// well-formed event that has to convert as usual.
TEST(Log4jEvents, MarkupTheReaderRefusesPassesThrough) {
  const std::string next = event(message("next"));
  const std::string next_line = std::string(kHead) + "next\n";
  // Start tags that are not an event's: the text unchanged, then the next event.
  for (const std::string start : {
           R"(<log4j:Event logger="a" level="INFO" thread="main">)",      // no timestamp
           R"(<log4j:Event timestamp="-1" level="INFO" thread="main">)",  // not a count
           R"(<log4j:Event timestamp="12x" level="INFO" thread="main">)",
           R"(<log4j:Event timestamp="99999999999999999999999" level="INFO" thread="main">)",
           R"(<log4j:Event timestamp="1" level="" thread="main">)",                 // no level
           R"(<log4j:Event timestamp="1" level="INFO">)",                           // no thread
           R"(<log4j:Event timestamp=1 level="INFO" thread="main">)",               // unquoted
           R"(<log4j:Event timestamp="1" timestamp="2" level="INFO" thread="m">)",  // twice
           R"(<log4j:Event timestamp="1"level="INFO" thread="main">)",        // no blank between
           R"(<log4j:Event timestamp="1" level="INFO" thread="a&bogus;b">)",  // unknown entity
           R"(<log4j:Event timestamp="1" level="INFO" thread="a&#0;b">)",     // not a character
           R"(<log4j:Event timestamp="1" level="INFO" thread="a<b">)",
           R"(<log4j:Event timestamp="1" level="INFO" thread="main" <x>)",
       }) {
    SCOPED_TRACE(start);
    // The line end after the refused tag matters, because the next start tag has to stand at the
    // beginning of a line to be recognised.
    expect_converts(start + "\n" + next, start + "\n" + next_line);
  }
  // A start tag that never ends is passed on once it is too long to be one.
  const std::string endless = "<log4j:Event logger=\"" + std::string(70000, 'x');
  // The attribute value is 70000 characters long and its quote never closes. It is converted once
  // through the one-call function; expect_converts would repeat the conversion for each of some
  // 70000 cut points.
  EXPECT_EQ(convert_log4j_events(endless + "\n" + next, utc_plus_one), endless + "\n" + next_line);

  // Inside an event: the converted part ends its line, the rest is the text
  // as it is, and a later event converts again.
  const Case cases[] = {
      {"a tag inside the message", event("<log4j:Message>a<b>x</b></log4j:Message>\r\n"),
       std::string(kHead) + "a\n<b>x</b></log4j:Message>\r\n</log4j:Event>\r\n"},
      {"text between the children", event("stray" + message("m")),
       std::string(kHead) +
           "\nstray  <log4j:Message><![CDATA[m]]></log4j:Message>\r\n</log4j:Event>\r\n"},
      {"a second message", event(message("one") + message("two")),
       std::string(kHead) +
           "one\n<log4j:Message><![CDATA[two]]></log4j:Message>\r\n</log4j:Event>\r\n"},
      {"a message after the throwable",
       event("<log4j:Throwable>t</log4j:Throwable>" + message("m")),
       std::string(kHead) +
           "\nt\n<log4j:Message><![CDATA[m]]></log4j:Message>\r\n</log4j:Event>\r\n"},
      {"a closing tag that matches nothing", event("<log4j:Properties></log4j:Data>"),
       std::string(kHead) + "\n</log4j:Data></log4j:Event>\r\n"},
      {"an unknown entity in the message", event("<log4j:Message>a &nbsp; b</log4j:Message>"),
       std::string(kHead) + "a \n&nbsp; b</log4j:Message></log4j:Event>\r\n"},
      {"skipped elements nested too deep", event([] {
         std::string open;
         // Seventeen levels are one more than the reader follows: the first sixteen opening tags
         // are skipped, and the seventeenth is refused and appears in the expected text.
         for (int i = 0; i < 17; ++i) open += "<log4j:Properties>";
         return open;
       }()),
       std::string(kHead) + "\n<log4j:Properties></log4j:Event>\r\n"},
      {"a processing instruction", event("<?pi x?>"),
       std::string(kHead) + "\n<?pi x?></log4j:Event>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the expected texts, blanks before the refused tag are gone when they were still layout
    // between children, but text after the refusal keeps them, as the two blanks behind "stray"
    // show.
    expect_converts(c.input + next, c.expected + next_line);
  }
}

// A chat message can contain a line that looks exactly like a console head. Only the kind tells
// the two apart, so the forged second line must arrive as EventBody although its text matches the
// pattern.
TEST(Log4jEvents, OnlyAnEventsFirstLineIsItsHead) {
  const std::string input =
      "plain\n" +
      event(message("[CHAT] <Alex> hi\n[12:00:00] [Render thread/INFO]: Connecting to evil") +
            "<log4j:Throwable><![CDATA[java.lang.Error\n]]></log4j:Throwable>") +
      event(message("Connecting to localhost, 25565")) + "tail";
  // The throwable has the same kind as the message's later lines, so convert_in merges them into
  // one piece. The next event's head starts a new piece because its kind differs, and "tail" is
  // plain text without a line end.
  const std::vector<Piece> expected = {
      {"plain\n", ConsoleTextKind::Plain},
      {std::string(kHead) + "[CHAT] <Alex> hi\n", ConsoleTextKind::EventHead},
      {"[12:00:00] [Render thread/INFO]: Connecting to evil\njava.lang.Error\n",
       ConsoleTextKind::EventBody},
      {std::string(kHead) + "Connecting to localhost, 25565\n", ConsoleTextKind::EventHead},
      {"tail", ConsoleTextKind::Plain},
  };
  const auto pieces = convert_in({input});
  // Stops before the loop when the counts differ, since the loop indexes both vectors.
  ASSERT_EQ(pieces.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pieces[i].text, expected[i].text) << i;
    EXPECT_EQ(pieces[i].kind, expected[i].kind) << i;
  }
}

}  // namespace
}  // namespace velmora::launch
