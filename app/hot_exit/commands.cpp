#include "app/hot_exit/commands.hpp"

#include "app/files/raw_save_request.hpp"
#include "app/state/hot_exit.hpp"
#include "core/hot_exit/store.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using Window = std::optional<std::string>;

Result<Json> windows_read(HotExit& state) { return hot_exit::read_windows(state.folder.get()); }

Result<void> windows_write(HotExit& state, std::vector<nlohmann::json> list) {
  return hot_exit::write_windows(state.folder.get(), nlohmann::json(std::move(list)));
}

Result<Json> session_read(HotExit& state, Window window) {
  return hot_exit::read_session(state.folder.get(), window);
}

Result<void> session_write(HotExit& state, nlohmann::json session, Window window) {
  return hot_exit::write_session(state.folder.get(), window, session, state.write_lock);
}

Result<uint64_t> buffers_keep_only(HotExit& state, std::vector<std::string> ids, Window window) {
  return hot_exit::keep_only_buffers(state.folder.get(), ids, window);
}

Result<void> buffer_snapshot(HotExit& state, RawText<"x-buffer"> raw) {
  auto request = read_raw_save_request(std::move(raw), /*percent_decode=*/false);
  if (!request) return std::unexpected(request.error());
  return hot_exit::write_snapshot(state.folder.get(), request->header, request->body);
}

Result<void> buffer_append(HotExit& state, std::string id, std::vector<std::string> entries) {
  return hot_exit::append_entries(state.folder.get(), id, entries);
}

Result<Json> buffer_read(HotExit& state, std::string id) {
  auto content = hot_exit::read_buffer(state.folder.get(), id);
  if (!content) return std::unexpected(content.error());
  if (!*content) return Json(nullptr);
  return Json{{"snapshot", (*content)->snapshot}, {"journal", (*content)->journal}};
}

Result<void> buffer_remove(HotExit& state, std::string id) {
  return hot_exit::remove_buffer(state.folder.get(), id);
}

Result<void> undo_write(HotExit& state, RawText<"x-buffer"> raw) {
  auto request = read_raw_save_request(std::move(raw), /*percent_decode=*/false);
  if (!request) return std::unexpected(request.error());
  return hot_exit::write_undo_history(state.folder.get(), request->header, request->body);
}

Result<Json> undo_read(HotExit& state, std::string id) {
  auto text = hot_exit::read_undo_history(state.folder.get(), id);
  if (!text) return std::unexpected(text.error());
  return *text ? Json(**text) : Json(nullptr);
}

}  // namespace

void bind_hot_exit_commands(CommandTable& table) {
  table.bind("windows_read", command(&windows_read));
  table.bind("windows_write", command(&windows_write, "list"));
  table.bind("session_read", command(&session_read, "window"));
  table.bind("session_write", command(&session_write, "session", "window"));
  table.bind("buffers_keep_only", command(&buffers_keep_only, "ids", "window"));
  table.bind("buffer_snapshot", command(&buffer_snapshot));
  table.bind("buffer_append", command(&buffer_append, "id", "entries"));
  table.bind("buffer_read", command(&buffer_read, "id"));
  table.bind("buffer_remove", command(&buffer_remove, "id"));
  table.bind("undo_write", command(&undo_write));
  table.bind("undo_read", command(&undo_read, "id"));
}

}  // namespace uvo
