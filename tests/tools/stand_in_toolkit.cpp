// A library under the stand-in window module, built as the system's WebKit
// and JavaScriptCore are: without RTTI, with its own copies of the standard
// library's template code. It takes the path JavaScriptCore takes when it
// frees a VM (the last owner of a shared_ptr goes while a weak_ptr remains)
// and checks whose copy of that code ran: one exported by the program or by
// the module takes this library's calls over, and in a sanitizer build it
// stops the program on this library's RTTI-less control block.
#include <dlfcn.h>

#include <cstdio>
#include <memory>

// The release's out-of-line path, bound as this library's calls to it are.
extern "C" void shared_release_last_use_cold() __asm__(
    "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv");

namespace {
// A type of the library's own, as JavaScriptCore's VM data is: its shared_ptr
// control block's vtable is this library's, without type information.
struct ToolkitData {
  int value = 1;
};
}  // namespace

// 0: the release ran this library's own copy.
extern "C" int stand_in_toolkit_release() {
  auto owner = std::make_shared<ToolkitData>();
  std::weak_ptr<ToolkitData> watcher = owner;
  owner.reset();
  if (!watcher.expired()) {
    std::fprintf(stderr, "the shared value outlived its last owner\n");
    return 2;
  }
  Dl_info called{};
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&shared_release_last_use_cold), &called) == 0 ||
      dladdr(reinterpret_cast<void*>(&stand_in_toolkit_release), &self) == 0) {
    std::fprintf(stderr, "dladdr found no object\n");
    return 2;
  }
  if (called.dli_fbase != self.dli_fbase) {
    std::fprintf(stderr, "the toolkit's shared_ptr release ran the copy in %s\n", called.dli_fname);
    return 3;
  }
  return 0;
}
