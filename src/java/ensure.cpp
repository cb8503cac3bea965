#include "java/ensure.hpp"

#include <optional>

#include "java/runtime.hpp"
#include "java/runtime_install.hpp"

namespace velmora::java {

namespace fs = std::filesystem;

namespace {

// A failed attempt is the user's cancel when it says so, or when the flag was
// set while it failed for another reason (a probe, a deletion): either way no
// further fallback may run.
bool ended_by_cancel(const std::string& error, const transfer::TransferControl& control) {
  return transfer::is_transfer_cancelled(error) || !transfer::check_transfer_cancelled(control);
}

std::unexpected<std::string> cancelled() {
  return std::unexpected(std::string(transfer::kTransferCancelled));
}

}  // namespace

std::string no_java_runtime_error(std::string_view second_error, std::string_view first_error) {
  return std::string(second_error) +
         " Install Java and set JAVA_HOME or make java available on PATH. "
         "Previous managed Java error: " +
         std::string(first_error);
}

std::expected<fs::path, std::string> ensure_java_runtime(
    const util::HttpClient& client, const fs::path& data_dir, const json::Value& version_json,
    const transfer::TransferControl& control, const transfer::ProgressCallback& progress) {
  auto first = install_java_runtime(client, data_dir, version_json, control, progress);
  if (first) return first;
  if (ended_by_cancel(first.error(), control)) return cancelled();

  if (progress) {
    progress(transfer::ProgressUpdate{"repairing", std::string(kRepairingJavaRuntimeStep), 0.0f, 0,
                                      std::nullopt});
  }
  std::string second_error;
  if (auto removed = remove_java_runtime_dir(data_dir, required_java_component(version_json));
      !removed) {
    second_error = removed.error();
  } else if (auto second =
                 install_java_runtime(client, data_dir, version_json, control, progress)) {
    return second;
  } else {
    second_error = second.error();
  }
  if (ended_by_cancel(second_error, control)) return cancelled();

  // The system Java's own failure text says less than the two managed errors.
  if (auto system = find_system_java()) return system;
  return std::unexpected(no_java_runtime_error(second_error, first.error()));
}

}  // namespace velmora::java
