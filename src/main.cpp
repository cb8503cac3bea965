#include "app/lifecycle.hpp"

int main(int argc, char** argv) {
  return velmora::app::run(argc, argv, velmora::app::run_window_shell);
}
