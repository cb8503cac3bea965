// A record's JSON form as text, for every record that has a write_json.
#pragma once

#include <string>
#include <vector>

#include "util/json.hpp"

namespace velmora::core {

template <class T>
std::string to_json(const T& value) {
  json::Writer w;
  write_json(w, value);
  return w.take();
}

template <class T>
std::string to_json(const std::vector<T>& values) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : values) write_json(w, v);
  w.end_array();
  return w.take();
}

}  // namespace velmora::core
