// Installing and repairing a managed Java runtime from the official runtime
// index: read the index and the runtime's manifest, download every missing
// file in parallel (SHA-1 checked when the manifest gives one), give
// executables their execute bits, then check that the new runtime starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/transfer.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

namespace velmora::java {

// Path of the runtime index below the Mojang launcher metadata base.
inline constexpr std::string_view kJavaRuntimeIndexPath =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

// Step text of every download report of an install.
inline constexpr std::string_view kInstallingJavaRuntimeStep = "Installing Java runtime";
inline constexpr std::string_view kRepairingJavaRuntimeStep = "Repairing Java runtime";

// core::mojang_meta_url() + kJavaRuntimeIndexPath.
std::string java_runtime_index_url();

// One runtime file still to download.
struct JavaRuntimeFile {
  std::optional<std::uint64_t> size;  // from the manifest; none when absent
  std::string url;
  std::filesystem::path target;     // runtime folder joined with the manifest path
  std::optional<std::string> sha1;  // lower-case hex, when the manifest gives one
  bool executable = false;
};

struct JavaRuntimeManifest {
  std::filesystem::path runtime_dir;   // runtime/linux/<component>/<version name>
  std::vector<JavaRuntimeFile> files;  // still to download, in manifest path order
  // Files already in place that the manifest marks executable.
  std::vector<std::filesystem::path> present_executables;
};

// GET through the client, reading at most `max_bytes`; the client's error
// text (util::body_too_large_text past the bound), "Downloaded document
// SHA-1 mismatch for {url}: expected {hex}, got {hex}." when a published
// SHA-1 is given and the body does not match it, or the JSON reader's error
// wrapped as "error decoding response body: ...".
std::expected<json::Value, std::string> fetch_json(const util::HttpClient& client,
                                                   const std::string& url, std::uint64_t max_bytes,
                                                   const std::optional<std::string>& sha1 = {});

// Reads the index and the component's manifest (checked against the SHA-1
// the index gives for it), creates the manifest's
// directories and lists the files that are not yet in place. The last few
// manifests read are kept in memory by that SHA-1 and not fetched again;
// the index always is.
std::expected<JavaRuntimeManifest, std::string> fetch_java_runtime_manifest(
    const util::HttpClient& client, const std::filesystem::path& data_dir,
    std::string_view component);

// Test hook: drops the manifests kept in memory.
void forget_java_runtime_manifests_for_tests();

// Ensures a working managed runtime of `component` ("java-runtime-gamma",
// from required_java_component / java_component_for_major) and gives its Java
// executable. A working installed runtime is returned at once (no network, no
// report); otherwise the runtime is downloaded. Progress goes to `progress` on
// the calling thread only: phase "downloading", step "Installing Java
// runtime". A cancel through `control` ends with transfer::kTransferCancelled.
std::expected<std::filesystem::path, std::string> install_java_runtime(
    const util::HttpClient& client, const std::filesystem::path& data_dir,
    std::string_view component, const transfer::TransferControl& control,
    const transfer::ProgressCallback& progress);
// The same for the component a version JSON asks for.
std::expected<std::filesystem::path, std::string> install_java_runtime(
    const util::HttpClient& client, const std::filesystem::path& data_dir,
    const json::Value& version_json, const transfer::TransferControl& control,
    const transfer::ProgressCallback& progress);

// Reports "repairing" / "Repairing Java runtime" at 0, deletes the
// component's whole folder, then installs as above.
std::expected<std::filesystem::path, std::string> repair_java_runtime(
    const util::HttpClient& client, const std::filesystem::path& data_dir,
    std::string_view component, const transfer::TransferControl& control,
    const transfer::ProgressCallback& progress);
std::expected<std::filesystem::path, std::string> repair_java_runtime(
    const util::HttpClient& client, const std::filesystem::path& data_dir,
    const json::Value& version_json, const transfer::TransferControl& control,
    const transfer::ProgressCallback& progress);

}  // namespace velmora::java
