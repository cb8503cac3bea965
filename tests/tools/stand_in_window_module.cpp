// A window module for the program to load in place of its own, linked as the
// real one. Like the real one it holds its own copy of the shared_ptr release
// (instrumented in a sanitizer build), and it loads a library built otherwise
// (the stand-in toolkit) that then releases a shared_ptr of its own. Answers
// the toolkit's verdict as the program's exit code.
#include <memory>

#include "app/lifecycle.hpp"

extern "C" int stand_in_toolkit_release();

extern "C" int velmora_run_window_shell(const velmora::core::AppContext&,
                                        velmora::core::ManagedStates&, velmora::app::ShellHooks,
                                        velmora::app::WindowOptions) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watcher = owner;
  owner.reset();
  return stand_in_toolkit_release();
}
