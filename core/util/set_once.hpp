#pragma once
// A value set at most once (during start-up) and read from any thread afterwards.

#include <mutex>
#include <optional>

namespace uvo {

template <class T>
class SetOnce {
 public:
  // False, and nothing changes, when a value is already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace uvo
