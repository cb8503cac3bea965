// An in-process application for command tests: real managed states and
// context, tasks on plain threads, events recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "app/router.hpp"
#include "app/wiring.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/managed_states.hpp"
#include "update/status.hpp"
#include "util/json.hpp"

namespace velmora::testing {

// Lets a test call a command in its own process and read the answer. call_command builds a call
// whose responder stores the answer, hands it to app::dispatch_command or to a given handler, and
// waits; the overload taking text and call_handler first parse the arguments. Code under test
// reaches back through the AppHandle methods: events go into a list under a lock, each task gets a
// thread, and window requests are refused. Destroying the object waits for those threads.
class TestApp final : public core::AppHandle {
 public:
  explicit TestApp(std::filesystem::path data_dir = {})
      : context_(app::build_app_context()),
        states_(app::make_managed_states(update::initial_updater_status())),
        data_dir_(std::move(data_dir)) {
    app::connect_subsystems();
  }
  ~TestApp() override {
    // Joined before the members go, as a task may still use the states or emit; a std::thread
    // destroyed unjoined would end the process.
    for (auto& t : tasks_) t.join();
  }

  const core::AppContext& context() const override { return context_; }
  core::ManagedStates& states() override { return states_; }
  std::filesystem::path data_dir() const override { return data_dir_; }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), std::move(payload));
  }
  // Runs on the calling thread, so fn has finished when this returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn_task(std::function<void()> fn) override { tasks_.emplace_back(std::move(fn)); }
  bool has_main_window() const override { return false; }
  std::expected<void, std::string> close_main_window() override {
    return std::unexpected("no window");
  }
  std::expected<void, std::string> create_main_window() override {
    return std::unexpected("no window");
  }

  std::vector<std::pair<std::string, std::string>> events;

 private:
  core::AppContext context_;
  core::ManagedStates states_;
  std::filesystem::path data_dir_;
  std::vector<std::thread> tasks_;
  std::mutex mutex_;
};

struct CallOutcome {
  bool handled = false;
  bool answered = false;
  bool ok = false;
  std::string text;
};

// Dispatches a call and waits (bounded) for its answer.
inline CallOutcome call_command(core::AppHandle& app, const std::string& name,
                                core::Payload payload, core::CommandHandler handler = nullptr) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    CallOutcome out;
  };
  // Shared with the responder, so an answer that comes after the wait has given up still finds it
  // alive.
  auto shared = std::make_shared<Shared>();
  core::CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.app = &app;
  call.responder = std::make_shared<core::Responder>([shared](bool ok, std::string text) {
    std::lock_guard lock(shared->m);
    shared->out.answered = true;
    shared->out.ok = ok;
    shared->out.text = std::move(text);
    shared->cv.notify_all();
  });
  bool handled = handler ? (handler(call), true) : app::dispatch_command(call);
  // Locked only after the dispatch: a handler that answers on this thread takes the same mutex and
  // would hang if it were already held.
  std::unique_lock lock(shared->m);
  if (handled) {
    // The predicate is tested first, so an answer already given is not missed. On a timeout the
    // outcome has handled true, answered false and an empty text.
    shared->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared->out.answered; });
  }
  shared->out.handled = handled;
  return shared->out;
}

inline CallOutcome call_command(core::AppHandle& app, const std::string& name,
                                std::string_view args_json = "{}") {
  core::Payload payload;
  auto parsed = json::parse(args_json);
  // Text that fails to parse leaves the payload's default value, and the call still goes out.
  if (parsed) payload.value = *parsed;
  return call_command(app, name, std::move(payload));
}

// Calls one handler directly (as the router would for `name`), whether or not
// the router's table names it yet.
inline CallOutcome call_handler(core::AppHandle& app, core::CommandHandler handler,
                                const std::string& name, std::string_view args_json = "{}") {
  core::Payload payload;
  auto parsed = json::parse(args_json);
  if (parsed) payload.value = *parsed;
  return call_command(app, name, std::move(payload), handler);
}

}  // namespace velmora::testing
