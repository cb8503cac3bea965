// The Java a game or a loader installer runs on: the managed runtime the
// version JSON asks for, else that runtime deleted and installed afresh, else
// the system's Java. The launch and the Forge/NeoForge installer run both
// choose their Java here and differ only in where the reports go.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::java {

// The end of every failed choice: filled with the error of the second managed
// attempt (deletion or install), then that of the first.
std::string no_java_runtime_error(std::string_view second_error, std::string_view first_error);

// install_java_runtime for the version JSON's component; when that fails, one
// "repairing" / "Repairing Java runtime" report at 0, the component's folder
// deleted and the install tried once more; when that fails too, the system
// Java (find_system_java), else no_java_runtime_error. Install reports go to
// `progress` as install_java_runtime makes them. A cancel through `control`
// ends the choice at once with transfer::kTransferCancelled: no repair, no
// second install and no system Java follow it.
std::expected<std::filesystem::path, std::string> ensure_java_runtime(
    const util::HttpClient& client, const std::filesystem::path& data_dir,
    const json::Value& version_json, const transfer::TransferControl& control,
    const transfer::ProgressCallback& progress);

}  // namespace velmora::java
