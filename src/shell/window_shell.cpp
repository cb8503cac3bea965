// The window shell: a GTK 3 window "main" holding a WebKitGTK 4.1 web view
// that shows the embedded front end through the "velmora" URI scheme, and
// the command bridge between its pages and the backend.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/shell_api.hpp"
#include "core/app_handle.hpp"
#include "platform/folder_picker.hpp"
#include "platform/platform.hpp"
#include "shell/bridge_script.hpp"
#include "shell/folder_dialog.hpp"
#include "shell/notifications.hpp"
#include "shell/window_ops.hpp"
#include "util/json.hpp"

namespace velmora::app {

using core::command_not_found_text;
using core::Responder;

namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kOrigin = "velmora://app/";
constexpr const char* kCommandHandler = "velmora";
constexpr const char* kWindowHandler = "velmoraWindow";

// A start that cannot go on (its data folder cannot be written) says why in
// a dialog the player closes, not only on standard error: the window would
// otherwise vanish without a word.
void show_start_failure(GtkWidget* parent, const std::string& product, const std::string& reason) {
  const std::string headline = product + " could not start";
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), headline.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// A JavaScript string literal of pure ASCII: everything else as \uXXXX,
// invalid UTF-8 as U+FFFD, so the script always evaluates.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  auto put_unit = [&](unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xffff);
    out += buf;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        put_unit(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    gunichar cp = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
      put_unit(0xfffd);
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(g_utf8_skip[c]);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(0xd800 + (cp >> 10));
      put_unit(0xdc00 + (cp & 0x3ff));
    } else {
      put_unit(cp);
    }
  }
  out += "\"";
  return out;
}

// Where the pool goes when the loop ends (kept reachable on purpose).
boost::asio::thread_pool* g_abandoned_pool = nullptr;

class WindowShell;

class WindowApp final : public AppHandle {
 public:
  explicit WindowApp(WindowShell& shell) : shell_(shell) {}
  const AppContext& context() const override;
  ManagedStates& states() override;
  std::filesystem::path data_dir() const override { return platform::data_dir(); }
  void emit(std::string_view event, std::string payload_json) override;
  void run_on_main(std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  bool has_main_window() const override;
  std::expected<void, std::string> close_main_window() override;
  std::expected<void, std::string> create_main_window() override;
  std::expected<void, std::string> present_main_window() override;

 private:
  WindowShell& shell_;
};

// Owned through a shared pointer: answers and events that arrive from other
// threads after the loop ended still find it alive (and find no window).
class WindowShell : public std::enable_shared_from_this<WindowShell> {
 public:
  WindowShell(const AppContext& context, ManagedStates& states, ShellHooks hooks,
              WindowOptions options)
      : context_(context),
        states_(states),
        hooks_(std::move(hooks)),
        options_(options),
        main_thread_(std::this_thread::get_id()),
        app_(*this) {}

  const AppContext& context() const { return context_; }
  ManagedStates& states() { return states_; }
  AppHandle& app() { return app_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool has_window() const { return has_window_.load(); }

  int run();

  // Runs fn on the main thread: at once when called there, else queued on
  // the main context.
  void run_on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs fn on the main thread and waits for its result.
  // Only for answers that can be errors: once the loop has ended nothing
  // queued would run any more.
  template <class T>
  T call_on_main(std::function<T()> fn) {
    if (on_main_thread()) return fn();
    if (ending_) return std::unexpected("the event loop has ended");
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto result = task->get_future();
    run_on_main([task] { (*task)(); });
    return result.get();
  }

  void spawn_task(std::function<void()> fn) {
    boost::asio::post(*pool_, [fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
      }
    });
  }

  void emit(std::string event, std::string payload) {
    auto self = shared_from_this();
    run_on_main([self, event = std::move(event), payload = std::move(payload)] {
      self->evaluate("window.__velmoraEvent && window.__velmoraEvent(" + js_string(event) + "," +
                     js_string(payload.empty() ? "null" : payload) + ")");
    });
  }

  std::expected<void, std::string> create_main_window();
  std::expected<void, std::string> close_main_window();
  std::expected<void, std::string> present_main_window();

 private:
  void evaluate(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Resolves or rejects the page's call `id` if the page that made it is
  // still the one shown.
  void answer(std::uint64_t generation, std::uint64_t id, bool ok, const std::string& text) {
    if (!view_ || generation != generation_) return;
    evaluate("window.__velmoraAnswer && window.__velmoraAnswer(" + std::to_string(id) + "," +
             (ok ? "true" : "false") + "," + js_string(text) + ")");
    if (!page_answered_) note_ready_part(false);
  }

  // Answers may come from any thread.
  std::shared_ptr<Responder> responder_for(std::uint64_t id) {
    std::weak_ptr<WindowShell> weak = weak_from_this();
    std::uint64_t generation = generation_;
    return std::make_shared<Responder>([weak, generation, id](bool ok, std::string text) {
      auto self = weak.lock();
      if (!self) return;
      self->run_on_main([self, generation, id, ok, text = std::move(text)] {
        self->answer(generation, id, ok, text);
      });
    });
  }

  bool page_is_ours() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && g_str_has_prefix(uri, kOrigin);
  }

  void setup_web_context();
  void on_command_message(const std::string& text);
  void on_window_message(const std::string& text);
  void request_close();
  void on_window_destroyed();
  void quit(int code);

  static void serve_request(WebKitURISchemeRequest* request, gpointer data);
  std::optional<std::string> message_text(WebKitJavascriptResult* result) const;
  static void on_command_script_message(WebKitUserContentManager* manager,
                                        WebKitJavascriptResult* result, gpointer data);
  static void on_window_script_message(WebKitUserContentManager* manager,
                                       WebKitJavascriptResult* result, gpointer data);
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  // on_ready once both setup has run and the page has shown that it works:
  // its script has run and made a call that was answered. A page that
  // failed to load, stayed blank or threw at its start makes none.
  void note_ready_part(bool setup_part);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session,
                                                      gpointer data);

  const AppContext& context_;
  ManagedStates& states_;
  ShellHooks hooks_;
  WindowOptions options_;
  std::thread::id main_thread_;
  WindowApp app_;
  std::unique_ptr<boost::asio::thread_pool> pool_ = std::make_unique<boost::asio::thread_pool>(4);

  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::uint64_t generation_ = 0;  // changes whenever the main page goes away
  std::atomic<bool> has_window_{false};
  std::atomic<bool> ending_{false};
  bool setup_failed_ = false;
  bool setup_done_ = false;
  bool page_answered_ = false;
  bool ready_told_ = false;
  int exit_code_ = 0;
};

void WindowShell::note_ready_part(bool setup_part) {
  (setup_part ? setup_done_ : page_answered_) = true;
  if (!setup_done_ || !page_answered_ || ready_told_ || setup_failed_) return;
  ready_told_ = true;
  if (hooks_.on_ready) hooks_.on_ready();
}

// ---- AppHandle -----------------------------------------------------------------

const AppContext& WindowApp::context() const { return shell_.context(); }
ManagedStates& WindowApp::states() { return shell_.states(); }
void WindowApp::emit(std::string_view event, std::string payload_json) {
  shell_.emit(std::string(event), std::move(payload_json));
}
void WindowApp::run_on_main(std::function<void()> fn) { shell_.run_on_main(std::move(fn)); }
void WindowApp::spawn_task(std::function<void()> fn) { shell_.spawn_task(std::move(fn)); }
bool WindowApp::has_main_window() const { return shell_.has_window(); }
std::expected<void, std::string> WindowApp::close_main_window() {
  return shell_.close_main_window();
}
std::expected<void, std::string> WindowApp::create_main_window() {
  return shell_.create_main_window();
}
std::expected<void, std::string> WindowApp::present_main_window() {
  return shell_.present_main_window();
}

// ---- web context and scheme ---------------------------------------------------------

void WindowShell::setup_web_context() {
  web_context_ = webkit_web_context_new();
  // One page from the program's own scheme, never browsed away from. Not the
  // document-viewer model: without a memory cache every image shown again
  // (the banner each time Home opens) is decoded into a new copy and the old
  // one is never freed; with this one it is decoded once.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &WindowShell::serve_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  shell::allow_notifications_for(web_context_, kOrigin);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(&WindowShell::on_automation_started), this);
  }
}

void WindowShell::serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // "velmora://app/some/path?query#fragment" -> "/some/path?query"
  std::string_view rest = uri.substr(std::min(uri.size(), uri.find("://") + 3));
  std::size_t slash = rest.find('/');
  std::string_view path =
      slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find('#'));

  std::string error = "asset not found: " + std::string(path);
  std::optional<ServedAsset> asset;
  if (self->context_.assets) asset = serve_asset(*self->context_.assets, path, &error);
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the main window ------------------------------------------------------------------

namespace {

// The first size of a window: its configured size, made to fit the work area
// of the screen it opens on (a small screen, a panel), never below its
// minimum size.
std::pair<int, int> first_size(const WindowConfig& config) {
  int width = config.width;
  int height = config.height;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  return {std::max(width, config.min_width), std::max(height, config.min_height)};
}

// A DRI render node is how a GPU shows itself to Mesa; without one, GL is
// drawn in software.
bool has_gpu_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> WindowShell::create_main_window() {
  return call_on_main<std::expected<void, std::string>>(
      [this]() -> std::expected<void, std::string> {
        if (window_) return std::unexpected("a window with label `main` already exists");
        const WindowConfig* config = context_.window("main");
        if (!config) return std::unexpected("no window config found");

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-received::velmora",
                         G_CALLBACK(&WindowShell::on_command_script_message), this);
        g_signal_connect(content, "script-message-received::velmoraWindow",
                         G_CALLBACK(&WindowShell::on_window_script_message), this);
        webkit_user_content_manager_register_script_message_handler(content, kCommandHandler);
        webkit_user_content_manager_register_script_message_handler(content, kWindowHandler);
        const char* const allow[] = {"velmora://*/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(shell::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
            "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        {
          std::weak_ptr<WindowShell> weak = weak_from_this();
          shell::handle_notifications(view, kOrigin, [weak] {
            if (auto self = weak.lock()) (void)self->present_main_window();
          });
        }
        if (!has_gpu_render_node() && std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr) {
          // Without a GPU, compositing runs on a software GL whose start-up
          // blocks the page for seconds after it is shown; the page is drawn
          // without it, unless WebKit's own variable asks for compositing.
          webkit_settings_set_hardware_acceleration_policy(
              webkit_web_view_get_settings(view), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* w = GTK_WINDOW(window);
        gtk_window_set_title(w, config->title.c_str());
        const auto [width, height] = first_size(*config);
        gtk_window_set_default_size(w, width, height);
        if (config->min_width > 0 || config->min_height > 0) {
          GdkGeometry hints{};
          hints.min_width = config->min_width;
          hints.min_height = config->min_height;
          gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_decorated(w, config->decorations);
        gtk_window_set_resizable(w, config->resizable);
        gtk_window_set_deletable(w, config->closable);
        if (config->center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&WindowShell::on_delete_event), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&WindowShell::on_destroy), this);

        window_ = window;
        view_ = view;
        ++generation_;
        has_window_ = true;

        webkit_web_view_load_uri(view, (std::string(kOrigin) + config->url).c_str());
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
        return {};
      });
}

std::expected<void, std::string> WindowShell::present_main_window() {
  return call_on_main<std::expected<void, std::string>>(
      [this]() -> std::expected<void, std::string> {
        if (!window_) return std::unexpected("window `main` not found");
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_widget_show(window_);
        gtk_window_deiconify(w);
        gtk_window_present(w);
        return {};
      });
}

std::expected<void, std::string> WindowShell::close_main_window() {
  return call_on_main<std::expected<void, std::string>>(
      [this]() -> std::expected<void, std::string> {
        if (!window_) return std::unexpected("window `main` not found");
        request_close();
        return {};
      });
}

// The same path as the user closing the window: the application's close
// handling first, then the window goes.
void WindowShell::request_close() {
  if (!window_) return;
  if (hooks_.on_close_requested) hooks_.on_close_requested();
  if (window_) gtk_widget_destroy(window_);
}

gboolean WindowShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  if (self->hooks_.on_close_requested) self->hooks_.on_close_requested();
  return FALSE;  // go on: GTK destroys the window
}

void WindowShell::on_destroy(GtkWidget*, gpointer data) {
  static_cast<WindowShell*>(data)->on_window_destroyed();
}

void WindowShell::on_window_destroyed() {
  window_ = nullptr;
  view_ = nullptr;
  ++generation_;
  has_window_ = false;
  if (ending_) return;
  // The last (only) window is gone: the shell wants to exit.
  bool prevent = hooks_.on_exit_requested ? hooks_.on_exit_requested() : false;
  if (!prevent) quit(0);
}

void WindowShell::quit(int code) {
  exit_code_ = code;
  ending_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

// ---- the bridge -------------------------------------------------------------------------

// Only the embedded pages may call the backend or the window.
std::optional<std::string> WindowShell::message_text(WebKitJavascriptResult* result) const {
  if (!page_is_ours()) return std::nullopt;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return std::nullopt;
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

void WindowShell::on_command_script_message(WebKitUserContentManager*,
                                            WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  if (auto text = self->message_text(result)) self->on_command_message(*text);
}

void WindowShell::on_window_script_message(WebKitUserContentManager*,
                                           WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  if (auto text = self->message_text(result)) self->on_window_message(*text);
}

std::optional<std::uint64_t> message_id(const json::Value& message) {
  const json::Value* id = message.find("id");
  if (!id || id->kind != json::Kind::UInt) return std::nullopt;
  return id->u;
}

void WindowShell::on_command_message(const std::string& text) {
  auto message = json::parse(text);
  auto id = message ? message_id(*message) : std::nullopt;
  if (!id) return;  // nothing to answer to
  auto responder = responder_for(*id);
  const json::Value* cmd = message->find("cmd");
  if (!cmd || cmd->kind != json::Kind::String) {
    responder->reject("invalid call: missing string `cmd`");
    return;
  }
  CommandCall call;
  call.name = cmd->s;
  if (const json::Value* args = message->find("args")) call.payload.value = *args;
  call.responder = responder;
  call.app = &app_;
  bool known = false;
  try {
    known = hooks_.dispatch && hooks_.dispatch(call);
  } catch (const std::exception& e) {
    responder->reject(e.what());
    return;
  }
  if (!known) responder->reject(command_not_found_text(call.name));
}

void WindowShell::on_window_message(const std::string& text) {
  auto message = json::parse(text);
  auto id = message ? message_id(*message) : std::nullopt;
  if (!id || !window_) return;
  auto responder = responder_for(*id);
  const json::Value* op = message->find("op");
  if (!op || op->kind != json::Kind::String) {
    responder->reject("invalid call: missing string `op`");
    return;
  }
  const std::string& name = op->s;
  // The page may use only the window operations granted to window "main".
  const auto& granted = context_.permissions;
  if (std::find(granted.begin(), granted.end(), "window:" + name) == granted.end()) {
    responder->reject("window." + name + " not allowed");
    return;
  }
  if (name == "close") {
    responder->resolve("null");
    // Not from inside the web view's own message handler.
    auto self = shared_from_this();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<WindowShell>*>(data))->request_close();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<WindowShell>(self),
        [](gpointer data) { delete static_cast<std::shared_ptr<WindowShell>*>(data); });
    return;
  }
  json::Value args = json::Value::object();
  if (const json::Value* a = message->find("args")) args = *a;
  const WindowConfig* config = context_.window("main");
  if (!config) {
    responder->reject("no window config found");
    return;
  }
  auto result = shell::run_window_operation(GTK_WINDOW(window_), *config, name, args);
  if (result) {
    responder->resolve(*result);
  } else {
    responder->reject(result.error());
  }
}

// ---- automation (WebDriver) ------------------------------------------------------------

void WindowShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context_.package.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(self->context_.package.major),
                                      static_cast<guint64>(self->context_.package.minor),
                                      static_cast<guint64>(self->context_.package.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(&WindowShell::on_automation_create_web_view), self);
}

WebKitWebView* WindowShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<WindowShell*>(data);
  if (!self->view_) {
    auto created = self->create_main_window();
    if (!created) return nullptr;
  }
  return self->view_;
}

// ---- the loop ---------------------------------------------------------------------------

int WindowShell::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to initialize GTK: cannot open display\n");
    return 1;
  }
  g_set_application_name(context_.package.product_name.c_str());
  shell::init_notifications(context_.package.product_name);
  // Held for the whole run so that run_on_main from other threads always
  // queues onto this thread instead of running where it was called.
  GMainContext* main_context = g_main_context_default();
  g_main_context_acquire(main_context);
  loop_ = g_main_loop_new(main_context, FALSE);

  setup_web_context();
  {
    std::weak_ptr<WindowShell> weak = weak_from_this();
    platform::set_folder_picker(shell::make_gtk_folder_picker(
        [weak]() -> GtkWindow* {
          auto self = weak.lock();
          return self && self->window_ ? GTK_WINDOW(self->window_) : nullptr;
        },
        [weak](std::function<void()> fn) {
          if (auto self = weak.lock()) self->run_on_main(std::move(fn));
        },
        [weak] {
          auto self = weak.lock();
          return self && self->on_main_thread();
        }));
  }
  if (auto created = create_main_window(); !created) {
    std::fprintf(stderr, "Failed to create window: %s\n", created.error().c_str());
    exit_code_ = 1;
    setup_failed_ = true;
  } else {
    // Setup runs once the loop is going, with the window in place.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<WindowShell*>(data);
          if (self->hooks_.on_setup) {
            auto ready = self->hooks_.on_setup(self->app_);
            if (!ready) {
              std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
              self->setup_failed_ = true;
              show_start_failure(self->window_, self->context_.package.product_name, ready.error());
              self->quit(101);
            }
          }
          self->note_ready_part(true);
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
  }

  ending_ = true;
  platform::set_folder_picker(nullptr);
  if (window_) gtk_widget_destroy(window_);
  if (!setup_failed_ && hooks_.on_exit) hooks_.on_exit();
  shell::end_notifications();
  // Tasks still running (downloads, watchers) end with the process; nothing
  // queued starts any more. The pool is left to the process on purpose: a
  // join here could wait on a task that never ends.
  pool_->stop();
  g_abandoned_pool = pool_.release();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  // The main context stays acquired: work queued from other threads after
  // this point must not run on those threads.
  return exit_code_;
}

}  // namespace

int run_window_shell(const AppContext& context, ManagedStates& states, ShellHooks hooks,
                     WindowOptions options) {
  auto shell = std::make_shared<WindowShell>(context, states, std::move(hooks), options);
  return shell->run();
}

}  // namespace velmora::app

// The entry point the program looks up when it loads the window module.
extern "C" int velmora_run_window_shell(const velmora::core::AppContext& context,
                                        velmora::core::ManagedStates& states,
                                        velmora::app::ShellHooks hooks,
                                        velmora::app::WindowOptions options) {
  return velmora::app::run_window_shell(context, states, std::move(hooks), options);
}
