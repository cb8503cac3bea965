// The window toolkit lives in a module loaded only when a window is wanted,
// so the headless backend starts without loading it.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "app/lifecycle.hpp"

namespace velmora::app {

int load_and_run_window_shell(const AppContext& context, ManagedStates& states, ShellHooks hooks,
                              WindowOptions options) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module =
      (ec ? std::filesystem::path(".") : exe.parent_path()) / "libvelmora_window.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Failed to load the launcher window: %s\n", dlerror());
    return 101;
  }
  auto* run_window = reinterpret_cast<WindowShellFn>(dlsym(handle, "velmora_run_window_shell"));
  if (run_window == nullptr) {
    std::fprintf(stderr, "Failed to load the launcher window: %s\n", dlerror());
    return 101;
  }
  return run_window(context, states, std::move(hooks), options);
}

}  // namespace velmora::app
