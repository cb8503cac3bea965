// The launcher program; its window module is loaded only when a window is
// wanted (app/window_module.cpp).
#include "app/lifecycle.hpp"

int main(int argc, char** argv) {
  return velmora::app::run(argc, argv, velmora::app::load_and_run_window_shell);
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: GTK, WebKit and the libraries under them keep caches
// (fonts, accessibility bus, JavaScript engine) that they never free before
// the process ends; those are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libglib-2.0.so\n";
}
#endif
