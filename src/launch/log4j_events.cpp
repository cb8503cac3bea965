/*
 * Rewrites log4j XML events in a console stream as plain text lines and lets other text through
 * unchanged. Input may be cut at any byte: feed sends long text runs straight on and gives the
 * rest to step, whose handler depends on state_, while unfinished pieces wait in members for the
 * next call. An event goes from LineStart through StartTag and Content to AfterEnd; tags, CDATA,
 * comments and references branch off Content and return to it. Output of one kind gathers in out_
 * until flush hands it to the sink. Input of an unexpected shape goes to fail, which closes the
 * event and resumes plain text. finish must follow the last feed, because it releases what is
 * still held.
 */
#include "launch/log4j_events.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>

namespace velmora::launch {

namespace {

// Matched byte by byte from a line's start. A blank must follow it, so "<log4j:Events" stays plain
// text.
constexpr std::string_view kEventStart = "<log4j:Event";
constexpr std::string_view kEventName = "log4j:Event";
constexpr std::string_view kMessageName = "log4j:Message";
constexpr std::string_view kThrowableName = "log4j:Throwable";
constexpr std::string_view kCDataStart = "<![CDATA[";
constexpr std::string_view kCommentStart = "<!--";

// Bounds for what is held while it is incomplete: a start tag or other tag
// (attribute values included), an entity reference, a line's leading blanks.
constexpr std::size_t kMaxTag = 65536;
// Counts the characters between "&" and ";"; the 17th makes the event fail.
constexpr std::size_t kMaxEntity = 16;
constexpr std::size_t kMaxLeadingBlanks = 64;
// Limits the names on skipped_: a 17th nested open tag is refused.
constexpr std::size_t kMaxSkippedDepth = 16;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (!is_xml_space(c)) return false;
  }
  return true;
}

// Bytes from 0x80 up are accepted, so UTF-8 names pass without being decoded.
bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The text of one reference (the part between "&" and ";"): the five
// predefined entities and character references to XML characters.
std::optional<std::string> decode_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  // The size test also guarantees that digits[0] below exists: "&#;" arrives here as "#" and is
  // refused.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t cp = 0;
  // The whole text must be digits of the base and fit 32 bits. "#x41" is read in base 16 as 65 and
  // gives "A"; "#65a" stops at the "a" and is refused.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Leaves out NUL, most control characters and the surrogates, none of which XML allows even as a
  // reference.
  const bool is_char = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!is_char) return std::nullopt;
  std::string out;
  util::append_utf8(out, cp);
  return out;
}

struct Attribute {
  std::string name;
  std::string value;
};

struct Tag {
  enum Kind { Open, Close, Empty } kind = Open;
  std::string name;
  std::vector<Attribute> attributes;
};

// An attribute value between its quotes: references decoded, literal white
// space characters normalised to spaces (a "\r\n" pair to one), no "<".
std::optional<std::string> attribute_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') return std::nullopt;
    if (c == '&') {
      const auto semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return std::nullopt;
      auto text = decode_reference(raw.substr(i + 1, semi - i - 1));
      if (!text) return std::nullopt;
      out += *text;
      // Leaves i on the semicolon; the loop's own increment then moves past it.
      i = semi;
    } else if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One complete tag "<name attr="v" ...>", "<name .../>" or "</name>".
std::optional<Tag> parse_tag(std::string_view text) {
  if (text.size() < 3 || text.front() != '<' || text.back() != '>') return std::nullopt;
  Tag tag;
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.starts_with('/')) {
    tag.kind = Tag::Close;
    body.remove_prefix(1);
  } else if (body.ends_with('/')) {
    tag.kind = Tag::Empty;
    body.remove_suffix(1);
  }
  std::size_t i = 0;
  if (i >= body.size() || !is_name_start(body[i])) return std::nullopt;
  while (i < body.size() && is_name_char(body[i])) ++i;
  tag.name = std::string(body.substr(0, i));
  for (;;) {
    // Remembers where the last item ended. In a="1"b="2" no blank moves i past this point, so the
    // tag is refused; blanks before the end, as in "</a >", are fine.
    const std::size_t before = i;
    while (i < body.size() && is_xml_space(body[i])) ++i;
    if (i == body.size()) break;
    // Attributes are separated from the name and from each other by blanks.
    if (i == before || tag.kind == Tag::Close) return std::nullopt;
    const std::size_t name_at = i;
    if (!is_name_start(body[i])) return std::nullopt;
    while (i < body.size() && is_name_char(body[i])) ++i;
    std::string name(body.substr(name_at, i - name_at));
    while (i < body.size() && is_xml_space(body[i])) ++i;
    if (i == body.size() || body[i] != '=') return std::nullopt;
    ++i;
    while (i < body.size() && is_xml_space(body[i])) ++i;
    if (i == body.size() || (body[i] != '"' && body[i] != '\'')) return std::nullopt;
    const char quote = body[i++];
    // Looks for the same quote that opened the value, so the other quote character and ">" may
    // stand inside it.
    const auto close = body.find(quote, i);
    if (close == std::string_view::npos) return std::nullopt;
    auto value = attribute_value(body.substr(i, close - i));
    if (!value) return std::nullopt;
    i = close + 1;
    for (const auto& seen : tag.attributes) {
      // A repeated attribute name makes the tag malformed, as in XML, so attribute() has no choice
      // between two values.
      if (seen.name == name) return std::nullopt;
    }
    tag.attributes.push_back({std::move(name), std::move(*value)});
  }
  return tag;
}

// The pointer refers into the tag and is valid as long as the tag lives unchanged. An attribute
// with an empty value still gives a pointer, not null.
const std::string* attribute(const Tag& tag, std::string_view name) {
  for (const auto& a : tag.attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

// The console line's start, "[HH:MM:SS] [thread/LEVEL]: ", from a start tag;
// none when the timestamp, level or thread is missing or not well formed.
std::optional<std::string> event_head(const Tag& tag, const LocalTimeFn& local_time) {
  const std::string* timestamp = attribute(tag, "timestamp");
  const std::string* level = attribute(tag, "level");
  const std::string* thread = attribute(tag, "thread");
  // An empty thread name is accepted, an empty level is not.
  if (!timestamp || !level || !thread || level->empty()) return std::nullopt;
  std::uint64_t millis = 0;
  const char* first = timestamp->data();
  const char* last = first + timestamp->size();
  const auto [end, ec] = std::from_chars(first, last, millis);
  if (timestamp->empty() || ec != std::errc() || end != last) return std::nullopt;
  // The timestamp is in milliseconds and the fraction is dropped: 1700000000123 becomes second
  // 1700000000.
  const std::tm tm = local_time(static_cast<std::int64_t>(millis / 1000));
  // The remainders keep each field to two digits and perhaps a sign, so the text fits the 16 bytes
  // whatever local_time returns.
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100,
                tm.tm_sec % 100);
  return "[" + std::string(time) + "] [" + *thread + "/" + *level + "]: ";
}

}  // namespace

std::tm system_local_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // A time that cannot be converted becomes all zeros, which event_head prints as 00:00:00.
  if (::localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  return tm;
}

Log4jEventConverter::Log4jEventConverter(LocalTimeFn local_time)
    : local_time_(std::move(local_time)) {}

// ---- output --------------------------------------------------------------------------

void Log4jEventConverter::put(std::string_view text, ConsoleTextKind kind) {
  if (text.empty()) return;
  // Text of another kind is sent off before the new kind is stored, so one sink call carries one
  // kind.
  if (kind != out_kind_ && !out_.empty()) flush();
  out_kind_ = kind;
  out_.append(text);
}

void Log4jEventConverter::put_plain(std::string_view text) { put(text, ConsoleTextKind::Plain); }

// The event's first line, its newline included, goes out as EventHead and everything after it as
// EventBody. With the header and "a\nb", the head ends after "a\n" and "b" is body. The first line
// may arrive in several pieces, so head_open_ remembers that it is still running.
void Log4jEventConverter::put_event(std::string_view text) {
  if (text.empty()) return;
  if (head_open_) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      put(text, ConsoleTextKind::EventHead);
    } else {
      put(text.substr(0, nl + 1), ConsoleTextKind::EventHead);
      head_open_ = false;
      put(text.substr(nl + 1), ConsoleTextKind::EventBody);
    }
  } else {
    put(text, ConsoleTextKind::EventBody);
  }
  // Tells later steps whether the event's line still needs a newline; the empty-text return above
  // keeps back() valid.
  event_at_bol_ = text.back() == '\n';
}

// out_ is cleared right after the sink returns, so a sink that needs the text later must copy it.
void Log4jEventConverter::flush() {
  if (!out_.empty() && sink_ != nullptr) (*sink_)(out_, out_kind_);
  out_.clear();
}

// ---- the stream ------------------------------------------------------------------------

void Log4jEventConverter::feed(std::string_view bytes, const ConsoleSink& out) {
  // The sink is borrowed for this call and dropped at the end, after the last flush.
  sink_ = &out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Long runs of ordinary text go through in one piece.
    if (state_ == State::PlainLine) {
      const auto nl = bytes.find('\n', i);
      const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
      put_plain(bytes.substr(i, end - i));
      if (nl != std::string_view::npos) state_ = State::LineStart;
      i = end;
      continue;
    }
    // Inside a message or throwable only "<" and "&" have a meaning, so the text up to them can go
    // out at once. Between the event's children each byte goes through step instead, since
    // anything but blanks there is a failure.
    if (state_ == State::Content && target_ != Target::None && skipped_.empty()) {
      const auto stop = bytes.find_first_of("<&", i);
      const std::size_t end = stop == std::string_view::npos ? bytes.size() : stop;
      if (end > i) {
        put_event(bytes.substr(i, end - i));
        i = end;
        continue;
      }
    }
    // Held brackets must be written before the text that follows them, so this shortcut waits
    // until cdata has settled them.
    if (state_ == State::CData && brackets_ == 0 && target_ != Target::None && skipped_.empty()) {
      const auto stop = bytes.find(']', i);
      const std::size_t end = stop == std::string_view::npos ? bytes.size() : stop;
      if (end > i) {
        put_event(bytes.substr(i, end - i));
        i = end;
        continue;
      }
    }
    step(bytes[i++]);
  }
  // Finished text does not wait for the next call. What is still undecided, such as half a tag, is
  // kept in probe_, raw_, tag_ or entity_ and is not sent.
  flush();
  sink_ = nullptr;
}

void Log4jEventConverter::finish(const ConsoleSink& out) {
  sink_ = &out;
  switch (state_) {
    // A beginning such as "<log4" that never became an event is ordinary text.
    case State::LineStart: put_plain(probe_); break;
    case State::PlainLine: break;
    case State::StartTag:
      // Not even the event's header arrived: the text as it is.
      put_plain(raw_);
      break;
    case State::CData:
      // Brackets held as a possible "]]>" turn out to be text when the stream stops.
      if (target_ != Target::None && skipped_.empty()) put_event(std::string(brackets_, ']'));
      [[fallthrough]];
    case State::Content:
    case State::Markup:
    case State::Comment:
    case State::Entity:
      // Cut off inside an event: what it said so far, its line ended; an
      // unfinished tag or reference is not text.
      if (!event_at_bol_) put_event("\n");
      break;
    case State::AfterEnd: break;  // a held "\r" belonged to the event's line end
  }
  // Comes after the switch, which still reads raw_, brackets_ and event_at_bol_. The converter is
  // then ready for a new stream.
  reset_event();
  probe_.clear();
  probe_blank_ = 0;
  state_ = State::LineStart;
  flush();
  sink_ = nullptr;
}

void Log4jEventConverter::step(char c) {
  switch (state_) {
    case State::LineStart: return line_start(c);
    case State::PlainLine:
      put_plain(std::string_view(&c, 1));
      if (c == '\n') state_ = State::LineStart;
      return;
    case State::StartTag: return start_tag(c);
    case State::Content: return content(c);
    case State::Markup: return markup(c);
    case State::CData: return cdata(c);
    case State::Comment: return comment(c);
    case State::Entity: return entity(c);
    case State::AfterEnd: return after_end(c);
  }
}

void Log4jEventConverter::line_start(char c) {
  // probe_ holds the leading blanks and then the matched part of kEventStart. With "  <lo" held, 5
  // characters less 2 blanks give 3, so kEventStart[3], the "g", is expected next.
  const std::size_t matched = probe_.size() - probe_blank_;
  bool keep = false;
  if (matched == 0 && (c == ' ' || c == '\t')) {
    keep = probe_blank_ < kMaxLeadingBlanks;
    if (keep) ++probe_blank_;
  } else if (matched < kEventStart.size()) {
    keep = c == kEventStart[matched];
  } else if (is_xml_space(c)) {
    // "<log4j:Event" and a blank: an event's start tag begins.
    raw_ = std::exchange(probe_, {});
    raw_.push_back(c);
    probe_blank_ = 0;
    quote_ = 0;
    state_ = State::StartTag;
    return;
  }
  if (keep) {
    probe_.push_back(c);
    return;
  }
  // No match: the held text goes out unchanged and the rest of the line is plain, so an event is
  // not looked for in the middle of a line.
  put_plain(probe_);
  probe_.clear();
  probe_blank_ = 0;
  put_plain(std::string_view(&c, 1));
  state_ = c == '\n' ? State::LineStart : State::PlainLine;
}

void Log4jEventConverter::start_tag(char c) {
  raw_.push_back(c);
  // A ">" or "<" inside quotes belongs to the attribute value and must not end or break the tag.
  if (quote_ != 0) {
    if (c == quote_) quote_ = 0;
  } else if (c == '"' || c == '\'') {
    quote_ = c;
  } else if (c == '<') {
    // The argument may be empty here, since in this state fail writes raw_, which already holds
    // everything read.
    return fail("");
  } else if (c == '>') {
    if (!begin_event()) fail("");
    return;
  }
  if (raw_.size() > kMaxTag) fail("");
}

bool Log4jEventConverter::begin_event() {
  // raw_ may begin with the line's leading blanks, which are kept for the case that the tag must
  // pass through as it is.
  const auto open = raw_.find('<');
  auto tag = parse_tag(std::string_view(raw_).substr(open));
  if (!tag || tag->kind == Tag::Close || tag->name != kEventName) return false;
  auto head = event_head(*tag, local_time_);
  if (!head) return false;
  // From here on nothing can be refused. All checks come before this, because a false result needs
  // raw_ intact and no header written.
  raw_.clear();
  reset_event();
  // Must follow reset_event, which closes the head, and precede the header's output.
  head_open_ = true;
  event_at_bol_ = true;
  put_event(*head);
  if (tag->kind == Tag::Empty) {
    end_event();
  } else {
    state_ = State::Content;
  }
  return true;
}

void Log4jEventConverter::content(char c) {
  if (c == '<') {
    tag_.assign(1, c);
    quote_ = 0;
    state_ = State::Markup;
  } else if (c == '&') {
    entity_.clear();
    state_ = State::Entity;
  } else {
    content_text(std::string_view(&c, 1), std::string_view(&c, 1));
  }
}

// Character data inside the event: the message's or throwable's text, ignored
// inside skipped elements, blanks only between the event's children.
void Log4jEventConverter::content_text(std::string_view text, std::string_view raw) {
  if (!skipped_.empty()) return;
  if (target_ != Target::None) return put_event(text);
  // Text outside the message and throwable ends the event, and the source form is shown: "&amp;"
  // there appears as "&amp;", not "&".
  if (!is_blank(text)) fail(std::string(raw));
}

void Log4jEventConverter::markup(char c) {
  tag_.push_back(c);
  // Both special openings begin with "<!", and the text is compared after each byte. "<!D" fits
  // neither and fails at once, so such declarations do not reach the tag code below.
  if (tag_.size() <= kCDataStart.size() && tag_.starts_with("<!")) {
    if (tag_ == kCDataStart) {
      tag_.clear();
      brackets_ = 0;
      // Character data straight inside the event is not this shape.
      if (skipped_.empty() && target_ == Target::None) return fail(std::string(kCDataStart));
      state_ = State::CData;
      return;
    }
    if (tag_ == kCommentStart) {
      tag_.clear();
      dashes_ = 0;
      state_ = State::Comment;
      return;
    }
    if (kCDataStart.starts_with(tag_) || kCommentStart.starts_with(tag_)) return;
    return fail(std::exchange(tag_, {}));
  }
  if (quote_ != 0) {
    if (c == quote_) quote_ = 0;
  } else if (c == '"' || c == '\'') {
    quote_ = c;
  } else if (c == '<') {
    return fail(std::exchange(tag_, {}));
  } else if (c == '>') {
    // Set before handle_tag, because the event's closing tag moves the state on to AfterEnd and
    // must not be overwritten.
    state_ = State::Content;
    if (!handle_tag()) fail(tag_);
    tag_.clear();
    return;
  }
  if (tag_.size() > kMaxTag) fail(std::exchange(tag_, {}));
}

// A complete tag inside the event.
bool Log4jEventConverter::handle_tag() {
  auto tag = parse_tag(tag_);
  if (!tag) return false;
  // Inside a skipped element names are only checked for correct nesting. Even a message tag in
  // there is skipped, and an empty tag leaves the depth unchanged.
  if (!skipped_.empty()) {
    if (tag->kind == Tag::Open) {
      if (skipped_.size() >= kMaxSkippedDepth) return false;
      skipped_.push_back(tag->name);
    }
    if (tag->kind == Tag::Close) {
      if (tag->name != skipped_.back()) return false;
      skipped_.pop_back();
    }
    return true;
  }
  if (target_ != Target::None) {
    // Nothing but text inside the message and the throwable.
    const std::string_view name = target_ == Target::Message ? kMessageName : kThrowableName;
    if (tag->kind != Tag::Close || tag->name != name) return false;
    // The message gets a newline in every case, so the text "a\n" gives "a\n\n". The throwable
    // gets one only when its text does not already end with one.
    if (target_ == Target::Message) {
      put_event("\n");
    } else if (!event_at_bol_) {
      put_event("\n");
    }
    target_ = Target::None;
    return true;
  }
  if (tag->name == kMessageName) {
    // One message at most, and it must come before the throwable.
    if (tag->kind == Tag::Close || message_seen_ || throwable_seen_) return false;
    message_seen_ = true;
    if (tag->kind == Tag::Empty) {
      // An empty message still has to end the header's line.
      put_event("\n");
    } else {
      target_ = Target::Message;
    }
    return true;
  }
  if (tag->name == kThrowableName) {
    if (tag->kind == Tag::Close || throwable_seen_) return false;
    throwable_seen_ = true;
    // The throwable starts on the line after the message.
    if (!event_at_bol_) put_event("\n");
    if (tag->kind == Tag::Open) target_ = Target::Throwable;
    return true;
  }
  if (tag->name == kEventName) {
    // An event opened inside another event is refused.
    if (tag->kind != Tag::Close) return false;
    end_event();
    return true;
  }
  // Location, properties and the like: not part of the console line.
  if (tag->kind == Tag::Close) return false;
  if (tag->kind == Tag::Open) skipped_.push_back(tag->name);
  return true;
}

// Up to two "]" are held, because they may begin the closing "]]>". In "]]]>" the third bracket
// pushes one out as text and the remaining two close the section, so "]" is shown.
void Log4jEventConverter::cdata(char c) {
  const bool shown = target_ != Target::None && skipped_.empty();
  if (c == ']') {
    if (brackets_ < 2) {
      ++brackets_;
    } else if (shown) {
      put_event("]");
    }
    return;
  }
  if (c == '>' && brackets_ == 2) {
    brackets_ = 0;
    state_ = State::Content;
    return;
  }
  if (shown) {
    // Another character proves that the held brackets were text, so they go out before it, as in
    // "a]b".
    put_event(std::string(brackets_, ']'));
    put_event(std::string_view(&c, 1));
  }
  brackets_ = 0;
}

void Log4jEventConverter::comment(char c) {
  if (c == '>' && dashes_ >= 2) {
    state_ = State::Content;
    return;
  }
  // The count stops at 2, so "--->" closes too. It starts at 0 after "<!--", so "<!-->" does not
  // close the comment.
  dashes_ = c == '-' ? std::min(dashes_ + 1, 2) : 0;
}

void Log4jEventConverter::entity(char c) {
  if (c != ';') {
    entity_.push_back(c);
    if (entity_.size() > kMaxEntity) fail("&" + std::exchange(entity_, {}));
    return;
  }
  // Set first, because content_text may fail and fail then chooses the next state.
  state_ = State::Content;
  const std::string raw = "&" + entity_ + ";";
  auto text = decode_reference(entity_);
  entity_.clear();
  if (!text) return fail(raw);
  content_text(*text, raw);
}

void Log4jEventConverter::end_event() {
  // Must come before reset_event, which marks the line as ended.
  if (!event_at_bol_) put_event("\n");
  reset_event();
  cr_after_end_ = false;
  state_ = State::AfterEnd;
}

void Log4jEventConverter::after_end(char c) {
  // The event's own line end goes with it.
  if (c == '\r' && !cr_after_end_) {
    cr_after_end_ = true;
    return;
  }
  state_ = State::LineStart;
  if (c == '\n') return;
  if (cr_after_end_) put_plain("\r");
  line_start(c);
}

// raw is taken by value, since reset_event clears tag_ and entity_ before it is written.
void Log4jEventConverter::fail(std::string raw) {
  if (state_ == State::StartTag) {
    // No header was written: the start tag passes through as it is.
    put_plain(raw_);
    state_ = raw_.back() == '\n' ? State::LineStart : State::PlainLine;
    raw_.clear();
    return;
  }
  // Ends the event's own line first, so the unexpected text starts on a new one. What was already
  // shown of the event stays.
  if (!event_at_bol_) put_event("\n");
  reset_event();
  put_plain(raw);
  state_ = !raw.empty() && raw.back() == '\n' ? State::LineStart : State::PlainLine;
}

// Leaves state_, probe_ and the gathered output alone; the caller sets the next state.
void Log4jEventConverter::reset_event() {
  raw_.clear();
  tag_.clear();
  entity_.clear();
  quote_ = 0;
  brackets_ = 0;
  dashes_ = 0;
  target_ = Target::None;
  skipped_.clear();
  message_seen_ = false;
  throwable_seen_ = false;
  head_open_ = false;
  event_at_bol_ = true;
}

std::string convert_log4j_events(std::string_view text, LocalTimeFn local_time) {
  Log4jEventConverter converter(std::move(local_time));
  std::string out;
  const auto collect = [&out](std::string_view piece, ConsoleTextKind) { out.append(piece); };
  converter.feed(text, collect);
  // Needed even for complete text: without it a last line that is still held, or the newline of a
  // cut-off event, would be lost.
  converter.finish(collect);
  return out;
}

}  // namespace velmora::launch
