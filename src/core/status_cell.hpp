// Shared cells of the managed states: a status cell (mutex + record + broken
// mark) and plain atomic flags. A function that throws while holding a cell's
// lock leaves the cell broken for the rest of the process; later users get
// the owner's "... is unavailable" text instead of a crash.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmora::core {

template <class T>
class StatusCell {
 public:
  explicit StatusCell(T initial) : value_(std::move(initial)) {}

  // A copy of the record, or nothing when the cell is broken.
  std::optional<T> snapshot() const {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    return value_;
  }

  // Runs fn(record&) under the lock and answers true, or answers false
  // without running it when the cell is broken. A throw from fn marks the
  // cell broken and propagates.
  template <class F>
  bool update(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      fn(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

  // For tests of the broken-cell paths.
  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  bool broken_ = false;
};

template <class T>
using Cell = std::shared_ptr<StatusCell<T>>;

template <class T>
Cell<T> make_cell(T initial) {
  return std::make_shared<StatusCell<T>>(std::move(initial));
}

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// ---- the two setter rules every status setter follows ---------------------------

using SetResult = std::expected<void, std::string>;

// Replaces the record; a broken cell answers `unavailable` and keeps it.
template <class T>
SetResult replace_status(const Cell<T>& cell, T value, const char* unavailable) {
  if (!cell->update([&](T& stored) { stored = std::move(value); })) {
    return std::unexpected(unavailable);
  }
  return {};
}

// As replace_status, but an equal record leaves the stored one untouched.
// `on_change` sees a new record under the cell's lock just before it is
// stored, so whatever it tells follows the order of the records.
template <class T, class OnChange>
SetResult replace_status_unless_equal(const Cell<T>& cell, T value, const char* unavailable,
                                      OnChange on_change) {
  if (!cell->update([&](T& stored) {
        if (stored == value) return;
        on_change(value);
        stored = std::move(value);
      })) {
    return std::unexpected(unavailable);
  }
  return {};
}

template <class T>
SetResult replace_status_unless_equal(const Cell<T>& cell, T value, const char* unavailable) {
  return replace_status_unless_equal(cell, std::move(value), unavailable, [](const T&) {});
}

}  // namespace velmora::core
