// The launcher program. The window toolkit lives in a module loaded only when a
// window is wanted, so the headless backend starts without loading it.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "app/lifecycle.hpp"

namespace {

int load_and_run_window_shell(const velmora::core::AppContext& context,
                              velmora::core::ManagedStates& states, velmora::app::ShellHooks hooks,
                              velmora::app::WindowOptions options) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module =
      (ec ? std::filesystem::path(".") : exe.parent_path()) / "libvelmora_window.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Failed to load the launcher window: %s\n", dlerror());
    return 101;
  }
  auto* run_window =
      reinterpret_cast<velmora::app::WindowShellFn>(dlsym(handle, "velmora_run_window_shell"));
  if (run_window == nullptr) {
    std::fprintf(stderr, "Failed to load the launcher window: %s\n", dlerror());
    return 101;
  }
  return run_window(context, states, std::move(hooks), options);
}

}  // namespace

int main(int argc, char** argv) { return velmora::app::run(argc, argv, load_and_run_window_shell); }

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
