#include "app/state/sessions.hpp"

#include <fmt/format.h>

namespace uvo {

Result<std::shared_ptr<large::LargeSession>> Sessions::find_session(uint64_t id) const {
  if (auto session = table.find(id)) return session;
  return fail("doc.notOpen", fmt::format("document {} is not open", id));
}

bool Sessions::set_session_root(std::filesystem::path root) {
  std::lock_guard lock(root_mutex_);
  if (root_) return false;
  root_ = std::move(root);
  return true;
}

std::optional<std::filesystem::path> Sessions::session_root() const {
  std::lock_guard lock(root_mutex_);
  return root_;
}

}  // namespace uvo
