// What commands, jobs and tasks may ask of the running application, whichever
// shell (window or headless) hosts it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::core {

struct AppContext;
struct ManagedStates;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  virtual ManagedStates& states() = 0;

  // Data folder (XDG data home + application identifier).
  virtual std::filesystem::path data_dir() const = 0;

  // Sends a backend event to the page; payload is compact JSON.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Runs a function on the main thread (the event loop's thread).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Runs a function on the asynchronous runtime (detached task).
  virtual void spawn_task(std::function<void()> fn) = 0;

  // Window "main": whether it exists, close it, create it again from the
  // configuration. The headless shell has no window and answers accordingly.
  virtual bool has_main_window() const = 0;
  virtual std::expected<void, std::string> close_main_window() = 0;
  virtual std::expected<void, std::string> create_main_window() = 0;
  // Shows window "main", restores it when minimised and gives it the focus,
  // in that order. A shell without that window answers with an error text.
  virtual std::expected<void, std::string> present_main_window() {
    return std::unexpected(std::string("window `main` not found"));
  }
};

}  // namespace velmora::core
