// Desktop notifications of the launcher's own pages: the web view's
// permission request for them is granted (to the embedded pages only), and
// each notification a page raises is shown through the desktop's
// notification service; a click on it reaches the page as the
// notification's click and brings the window forward.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace velmora::shell {

// Once per process, before the first notification: the name the desktop
// shows as the sender.
void init_notifications(const std::string& app_name);
void end_notifications();

// Grants notifications to `origin` ("velmora://app") from the start, so
// that the page finds the permission granted at every start.
void allow_notifications_for(WebKitWebContext* context, const char* origin);

// Connects the view's "permission-request" and "show-notification":
// notification requests of pages under `origin` are allowed, every other
// request keeps WebKit's default answer (denied). `present` brings the
// window forward when a notification is clicked.
void handle_notifications(WebKitWebView* view, const char* origin, std::function<void()> present);

}  // namespace velmora::shell
