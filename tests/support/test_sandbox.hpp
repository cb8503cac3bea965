// Test fixture base: each test gets a fresh temporary HOME and XDG_DATA_HOME
// (XDG_CONFIG_HOME and XDG_DOWNLOAD_DIR unset) that is removed afterwards,
// so the data folder and the Downloads folder are private to the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::testing {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(data_home());
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_home().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DOWNLOAD_DIR", std::nullopt));
  }

  void TearDown() override {
    while (!env_.empty()) env_.pop_back();  // restore in reverse order
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Sets a variable until the end of the test.
  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace velmora::testing
