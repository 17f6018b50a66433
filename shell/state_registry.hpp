#pragma once
// The application's long-lived state objects, one instance per type, registered once at start-up
// in a fixed order and looked up by type by the commands that name them.

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace uvo {

class StateRegistry {
 public:
  // Registers a default-constructed T under its name; false (and nothing changes) when a T
  // is already registered.
  template <class T>
  bool manage(std::string_view name) {
    auto key = std::type_index(typeid(T));
    if (by_type_.contains(key)) return false;
    auto holder = std::make_shared<T>();
    by_type_.emplace(key, Entry{std::string(name), holder});
    order_.emplace_back(name);
    return true;
  }

  template <class T>
  T* try_get() const {
    auto it = by_type_.find(std::type_index(typeid(T)));
    return it == by_type_.end() ? nullptr : static_cast<T*>(it->second.object.get());
  }

  // A hold on T for what outlives the command that made it (a document's byte source): empty
  // once the registry is gone, so a late use finds nothing instead of a destroyed state.
  template <class T>
  std::weak_ptr<T> weak() const {
    auto it = by_type_.find(std::type_index(typeid(T)));
    if (it == by_type_.end()) return {};
    return std::static_pointer_cast<T>(it->second.object);
  }

  // Names in registration order.
  const std::vector<std::string>& order() const { return order_; }

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<void> object;
  };
  std::unordered_map<std::type_index, Entry> by_type_;
  std::vector<std::string> order_;
};

}  // namespace uvo
