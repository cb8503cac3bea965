/*
 * Passes the notifications of a web view's own pages on to the desktop through libnotify.
 * Permission requests and notifications are checked against one origin prefix, kept with the
 * window callback in a Handlers object tied to the view. Each notification shown gets a
 * heap-allocated Shown that links the page's object with the desktop's: a click travels to the
 * page, and a close by the page travels to the desktop. The desktop's "closed" signal, or a failed
 * show, releases that link.
 */
#include "shell/notifications.hpp"

#include <libnotify/notify.h>

#include <cstdio>
#include <memory>

namespace velmora::shell {

namespace {

struct Handlers {
  std::string origin;
  std::function<void()> present;
};

bool from_origin(WebKitWebView* view, const std::string& origin) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && g_str_has_prefix(uri, origin.c_str());
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  auto* handlers = static_cast<Handlers*>(data);
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  if (from_origin(view, handlers->origin)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as handled, so WebKit's default answer does not follow the one given
  // here.
  return TRUE;
}

// One shown notification: the page's notification and the desktop's, each
// kept alive until the desktop says it is closed.
struct Shown {
  WebKitNotification* page = nullptr;
  NotifyNotification* desktop = nullptr;
  std::function<void()> present;
  gulong page_closed = 0;
};

// Disconnects the page's signal before releasing anything, because the page's object may outlive
// this reference and would otherwise call back with a deleted Shown.
void forget(Shown* shown) {
  if (shown->page_closed != 0) g_signal_handler_disconnect(shown->page, shown->page_closed);
  g_object_unref(shown->page);
  g_object_unref(shown->desktop);
  delete shown;
}

gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                              gpointer data) {
  auto* handlers = static_cast<Handlers*>(data);
  if (!from_origin(view, handlers->origin)) return TRUE;  // shown nowhere
  auto* shown = new Shown();
  shown->page = WEBKIT_NOTIFICATION(g_object_ref(notification));
  shown->present = handlers->present;
  shown->desktop = notify_notification_new(webkit_notification_get_title(notification),
                                           webkit_notification_get_body(notification), nullptr);
  // The service's "default" action is a click on the notification itself.
  notify_notification_add_action(
      shown->desktop, "default", "Open",
      [](NotifyNotification*, char*, gpointer user) {
        auto* s = static_cast<Shown*>(user);
        // The window comes forward first, then the page hears of the click. An empty callback is
        // skipped, since calling an empty std::function throws.
        if (s->present) s->present();
        webkit_notification_clicked(s->page);
      },
      shown, nullptr);
  g_signal_connect(shown->desktop, "closed", G_CALLBACK(+[](NotifyNotification*, gpointer user) {
                     forget(static_cast<Shown*>(user));
                   }),
                   shown);
  // The page closing its notification closes the desktop's.
  shown->page_closed =
      g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer user) {
                         notify_notification_close(static_cast<Shown*>(user)->desktop, nullptr);
                       }),
                       shown);
  GError* error = nullptr;
  if (!notify_notification_show(shown->desktop, &error)) {
    std::fprintf(stderr, "Desktop notification failed: %s\n",
                 error != nullptr ? error->message : "no notification service");
    std::fflush(stderr);
    if (error != nullptr) g_error_free(error);
    // A notification that was not shown cannot be relied on to report "closed", so its link is
    // released here.
    forget(shown);
  }
  return TRUE;
}

}  // namespace

void init_notifications(const std::string& app_name) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
}

void end_notifications() {
  if (notify_is_initted()) notify_uninit();
}

void allow_notifications_for(WebKitWebContext* context, const char* origin) {
  // WebKit asks for the list whenever it starts a web process.
  auto initialize = +[](WebKitWebContext* ctx, gpointer data) {
    WebKitSecurityOrigin* allowed =
        webkit_security_origin_new_for_uri(static_cast<const char*>(data));
    GList* list = g_list_append(nullptr, allowed);
    webkit_web_context_initialize_notification_permissions(ctx, list, nullptr);
    g_list_free(list);
    webkit_security_origin_unref(allowed);
  };
  // The connection keeps its own copy of the origin, freed with the closure, so the caller's
  // string need not outlive this call.
  g_signal_connect_data(
      context, "initialize-notification-permissions", G_CALLBACK(initialize), g_strdup(origin),
      [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags{});
  // Also run at once, without waiting for the signal. The cast only fits the gpointer parameter;
  // the callback just reads the string.
  initialize(context, const_cast<char*>(origin));
}

void handle_notifications(WebKitWebView* view, const char* origin, std::function<void()> present) {
  // Owned by the "permission-request" connection, whose closure deletes it. The
  // "show-notification" connection merely borrows the pointer, so the first must not be
  // disconnected while the second remains.
  auto* handlers = new Handlers{origin, std::move(present)};
  g_signal_connect_data(
      view, "permission-request", G_CALLBACK(&on_permission_request), handlers,
      [](gpointer data, GClosure*) { delete static_cast<Handlers*>(data); }, GConnectFlags{});
  g_signal_connect(view, "show-notification", G_CALLBACK(&on_show_notification), handlers);
}

}  // namespace velmora::shell
