/*
 * Keeps per-document state under a shared id. The root path and the working copies each have their
 * own mutex, held within a single call and never together; getters return values, not references,
 * so results outlive the lock.
 */
#include "app/state/sessions.hpp"

#include <fmt/format.h>

namespace uvo {

Result<std::shared_ptr<large::LargeSession>> Sessions::find_session(uint64_t id) const {
  if (auto session = table.find(id)) return session;
  return fail("doc.notOpen", fmt::format("document {} is not open", id));
}

bool Sessions::set_session_root(std::filesystem::path root) {
  std::lock_guard lock(root_mutex_);
  // Tests the optional, not the path, so even an empty path counts as set.
  if (root_) return false;
  root_ = std::move(root);
  return true;
}

std::optional<std::filesystem::path> Sessions::session_root() const {
  std::lock_guard lock(root_mutex_);
  return root_;
}

void Sessions::set_working_copy(uint64_t id, Utf16Source source) {
  std::lock_guard lock(copies_mutex_);
  // Replaces an earlier entry for the same id.
  copies_[id] = std::move(source);
}

std::optional<Utf16Source> Sessions::working_copy(uint64_t id) const {
  std::lock_guard lock(copies_mutex_);
  auto it = copies_.find(id);
  if (it == copies_.end()) return std::nullopt;
  return it->second;
}

std::optional<Utf16Source> Sessions::take_working_copy(uint64_t id) {
  std::lock_guard lock(copies_mutex_);
  auto it = copies_.find(id);
  if (it == copies_.end()) return std::nullopt;
  // Moved out first, because erase destroys the element.
  Utf16Source out = std::move(it->second);
  copies_.erase(it);
  return out;
}

// Compares every entry, so a document's own copy counts until take_working_copy removes it.
bool Sessions::working_copy_in_use(const std::filesystem::path& working) const {
  std::lock_guard lock(copies_mutex_);
  for (const auto& [id, source] : copies_)
    if (source.working == working) return true;
  return false;
}

bool Sessions::begin_save(uint64_t id, RunningSave save) {
  auto record = std::make_shared<large::SaveRecord>();
  // Filled in before registering, since other threads can find the record afterwards.
  record->allow_edits = save.accepts_edits;
  return saves.try_register(id, std::move(record));
}

void Sessions::end_save(uint64_t id) {
  saves.remove(id);
}

bool Sessions::save_running(uint64_t id) const {
  return saves.registered(id);
}

bool Sessions::edits_blocked(uint64_t id) const {
  return saves.holds_edits(id);
}

}  // namespace uvo
