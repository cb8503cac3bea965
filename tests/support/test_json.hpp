// JSON documents written inline in tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "util/json.hpp"

namespace velmora::testing {

// The parsed document; a parse failure fails the test and gives null.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << v.error();
  return v ? *v : json::Value::null();
}

}  // namespace velmora::testing
