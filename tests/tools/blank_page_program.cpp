// The launcher program with a front end that does not load: its asset table
// is empty, so the window's page fails to load. A release of it must never
// count as started.
#include "app/context.hpp"
#include "app/lifecycle.hpp"

int main(int argc, char** argv) {
  return velmora::app::run(argc, argv, velmora::app::load_and_run_window_shell, [] {
    static const velmora::core::AssetTable kNoAssets{nullptr, 0, nullptr, 0};
    auto context = velmora::app::build_app_context();
    context.assets = &kNoAssets;
    return context;
  });
}
