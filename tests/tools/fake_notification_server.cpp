// A desktop notification service for the window's end-to-end test: owns
// org.freedesktop.Notifications on the session bus it is started on, writes
// one JSON line per notification it is asked to show ({"id","app_name",
// "summary","body","actions"}), and clicks notification N when it reads
// "click N" on standard input (ActionInvoked "default", then closed).
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Runs on one GLib main loop that serves both sides. main connects, registers the object, asks for
// the name and prints "ready" once it is owned. From then on D-Bus calls reach on_call, which
// prints and answers them, and lines on standard input reach on_stdin, which turns clicks into
// signals through emit. Both share the connection and the id counter without a lock, as they run
// on the loop's thread. End of input or loss of the name stops the loop.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

GDBusConnection* g_connection = nullptr;
// Starts at 1 because 0 in a Notify call means that it replaces nothing.
guint32 g_next_id = 1;

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Broadcasts to whoever listens, as no destination is named. A floating args, fresh from
// g_variant_new, is consumed here, so callers do not free it.
void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(g_connection, nullptr, kPath, kInterface, signal, args, nullptr);
}

// GDBus checks a call against kIntrospection before it comes here, so params already has the
// declared types. Each branch must answer the invocation, or the caller waits until its timeout.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The &s strings are borrowed from params and must not be freed; the actions iterator and the
    // hints are owned here and released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    // A replacement keeps its id and does not advance the counter: a first call gets 1, a call
    // replacing 1 gets 1 again, and the next new one gets 2.
    const guint32 id = replaces != 0 ? replaces : g_next_id++;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"app_name\":" + json_string(app) +
                       ",\"summary\":" + json_string(summary) + ",\"body\":" + json_string(body) +
                       ",\"actions\":[";
    const gchar* action = nullptr;
    bool first = true;
    while (g_variant_iter_loop(actions, "&s", &action)) {
      if (!first) line += ",";
      line += json_string(action);
      first = false;
    }
    line += "]}";
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    std::printf("%s\n", line.c_str());
    // A piped stdout is buffered in blocks, so without the flush the reader would not see the line
    // yet. It is out before the caller gets its id.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    // Reason 3 means closed by this call. The id is not looked up, so one that was never given out
    // is confirmed too.
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notifications", "velmora-tests", "1.0", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  unsigned id = 0;
  // "click 7" gives id 7; a line of another form is ignored. The id is not checked against those
  // shown.
  if (line != nullptr && std::sscanf(line, "click %u", &id) == 1) {
    emit("ActionInvoked", g_variant_new("(us)", id, "default"));
    emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    // Signals are only queued when emitted; this waits until they have been written to the bus.
    g_dbus_connection_flush_sync(g_connection, nullptr, nullptr);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_connection == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name owned finds the object
  // there.
  g_dbus_connection_register_object(g_connection, kPath, info->interfaces[0], &vtable, nullptr,
                                    nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      g_connection, kInterface, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        std::fprintf(stderr, "the name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // G_IO_HUP also wakes on_stdin when the writer closes the pipe with nothing left to read, so the
  // program ends with its test.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
