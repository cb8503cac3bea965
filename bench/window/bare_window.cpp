// The reference the window benchmarks measure the launcher against: a bare
// WebKitGTK window of the launcher's size showing a small static page, with
// the launcher's choice of drawing without a GPU. With --automation it
// serves a WebDriver session (WebKitWebDriver starts it like the launcher),
// under the application name "Bare Window".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare Window</title>
<style>
  body { margin: 0; background: #0b1220; color: #e2e8f0; font: 15px system-ui, sans-serif; }
  main { padding: 48px; }
  h1 { font-size: 28px; margin: 0 0 12px; }
</style></head>
<body><main data-page="bare"><h1>Bare Window</h1>
<p>A static page: the toolkit and the web engine, nothing of the launcher.</p></main></body></html>)";

GtkWidget* window = nullptr;
// Set by the first create_view and also its sign that the window exists.
WebKitWebView* view = nullptr;

// Looks for a DRM render node such as renderD128. With the error_code overload a missing /dev/dri
// gives an empty loop and false instead of an exception.
bool has_gpu_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Builds the window once and afterwards returns the same view. main calls it first, so a WebDriver
// session that asks for a view gets the one already on screen, not a second window.
WebKitWebView* create_view(WebKitWebContext* context, bool automation) {
  if (view) return view;
  // Both properties can be set only at construction, so they are passed here and the automation
  // choice has to be known before the view is made.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE,
                                      nullptr));
  // Without a render node the view draws in software, unless the environment variable is set; any
  // value, even an empty one, leaves the policy alone.
  if (!has_gpu_render_node() && std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare Window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the window ends gtk_main, which lets main return 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  return view;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer context) {
  return create_view(WEBKIT_WEB_CONTEXT(context), true);
}

// Names the application to the session and passes the context on as user data, which
// on_create_web_view casts back. The unref drops only the local reference; the session keeps its
// own.
void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Bare Window");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), context);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation |= std::strcmp(argv[i], "--automation") == 0;
  // Returns false when no display can be opened, so the program exits with 1 instead of being
  // ended by GTK.
  if (!gtk_init_check(&argc, &argv)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  if (automation) {
    // Permission and handler are in place before gtk_main runs, since session requests arrive
    // through the main loop.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  create_view(context, automation);
  gtk_main();
  return 0;
}
