// The game's console in the log4j XML event layout, which the published
// logging configuration gives standard output, turned back into the game's
// usual console lines as the output streams in:
//
//   <log4j:Event logger="net.minecraft.client.Minecraft" timestamp="1700000000000" level="INFO"
//   thread="Render thread">
//     <log4j:Message><![CDATA[Setting user: Steve]]></log4j:Message>
//     <log4j:Throwable><![CDATA[java.lang.IllegalStateException: ...]]></log4j:Throwable>
//   </log4j:Event>
//
// becomes "[HH:MM:SS] [Render thread/INFO]: Setting user: Steve" (local time
// of the timestamp) followed by the throwable's text on its own lines.
//
// A small strict reader for exactly this shape: an event starts only at the
// start of a line; CDATA sections, character data with the XML entities and
// character references, comments and unknown log4j child elements (skipped)
// are understood. Whatever is not an event passes through unchanged, and so
// does an event whose start tag is not well formed. Message and throwable
// text is written while it arrives, so an event cut off by the game's exit is
// there as far as it got, and a markup error inside an event ends the
// converted event and passes the rest through as it is.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::launch {

// What a piece of converted output is. The server watcher believes plain
// lines and an event's first line only: everything after an event's first
// line break is the game's message or throwable text (chat included), which
// must never pass for a log line of its own.
enum class ConsoleTextKind {
  Plain,      // text outside any event, unchanged
  EventHead,  // an event's first line: time, thread, level, the message's first line
  EventBody,  // the rest of an event, ending with a line feed
};

using ConsoleSink = std::function<void(std::string_view text, ConsoleTextKind kind)>;

// The local wall-clock time of a UNIX second (replaceable in tests).
using LocalTimeFn = std::function<std::tm(std::int64_t unix_seconds)>;
std::tm system_local_time(std::int64_t unix_seconds);

class Log4jEventConverter {
 public:
  explicit Log4jEventConverter(LocalTimeFn local_time = system_local_time);

  // Converts the next bytes of the stream; pieces of the same kind arrive
  // together, in order.
  void feed(std::string_view bytes, const ConsoleSink& out);
  // At the stream's end: whatever was held back, and the end of an event cut
  // off (its line ended). The converter is then ready for a new stream.
  void finish(const ConsoleSink& out);

 private:
  enum class State {
    LineStart,
    PlainLine,
    StartTag,
    Content,
    Markup,
    CData,
    Comment,
    Entity,
    AfterEnd
  };
  enum class Target { None, Message, Throwable };

  void step(char c);
  void line_start(char c);
  void start_tag(char c);
  void content(char c);
  void markup(char c);
  void cdata(char c);
  void comment(char c);
  void entity(char c);
  void after_end(char c);

  bool begin_event();
  bool handle_tag();
  void content_text(std::string_view text, std::string_view raw);
  void end_event();
  // Ends a converted event at a markup error and passes `raw` through.
  void fail(std::string raw);
  void reset_event();

  void put_plain(std::string_view text);
  void put_event(std::string_view text);
  void put(std::string_view text, ConsoleTextKind kind);
  void flush();

  LocalTimeFn local_time_;
  State state_ = State::LineStart;

  std::string probe_;            // a line's start that may become "<log4j:Event"
  std::size_t probe_blank_ = 0;  // its leading spaces and tabs
  std::string raw_;              // the start tag so far
  std::string tag_;              // markup inside an event so far
  std::string entity_;           // an entity reference so far
  char quote_ = 0;               // open attribute quote in raw_ or tag_
  int brackets_ = 0;             // "]" held back inside CDATA (0..2)
  int dashes_ = 0;               // "-" in a row inside a comment (0..2)
  bool cr_after_end_ = false;    // a "\r" after "</log4j:Event>"

  Target target_ = Target::None;
  std::vector<std::string> skipped_;  // open elements whose content is ignored
  bool message_seen_ = false;
  bool throwable_seen_ = false;
  bool head_open_ = false;    // the event's first line is not ended yet
  bool event_at_bol_ = true;  // the converted event's last character was "\n"

  // The piece being gathered, handed on when the kind changes and at the
  // end of each feed.
  const ConsoleSink* sink_ = nullptr;
  std::string out_;
  ConsoleTextKind out_kind_ = ConsoleTextKind::Plain;
};

// A whole text converted at once (tests, tools).
std::string convert_log4j_events(std::string_view text, LocalTimeFn local_time = system_local_time);

}  // namespace velmora::launch
