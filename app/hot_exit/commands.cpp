/*
 * Keeps the page's state in the session folder: the window list, sessions, and for a buffer a
 * snapshot, a journal of appended entries and an undo history. The handlers that use the disk look
 * the folder up on each call and pass the optional on unchecked, so a missing folder is the
 * store's to report. Snapshots and undo histories arrive as raw requests, the rest as named
 * arguments.
 */
#include "app/hot_exit/commands.hpp"

#include "app/files/raw_save_request.hpp"
#include "app/state/hot_exit.hpp"
#include "core/fs/app_folders.hpp"
#include "core/hot_exit/store.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

// Set once at set-up; commands before it (none in practice) fail with "no session folder".
std::optional<std::filesystem::path> hot_exit_folder() { return app_folder(AppFolder::Session); }

using Window = std::optional<std::string>;

Result<Json> windows_read() { return hot_exit::read_windows(hot_exit_folder()); }

Result<void> windows_write(std::vector<nlohmann::json> list) {
  // The vector becomes one JSON array again, so an empty list is written as [] and not as null.
  return hot_exit::write_windows(hot_exit_folder(), nlohmann::json(std::move(list)));
}

Result<Json> session_read(Window window) {
  return hot_exit::read_session(hot_exit_folder(), window);
}

Result<void> session_write(HotExit& state, nlohmann::json session, Window window) {
  // The lock belongs to the shared state and not to the call, so session writes that overlap meet
  // on the same one.
  return hot_exit::write_session(hot_exit_folder(), window, session, state.write_lock);
}

Result<uint64_t> buffers_keep_only(std::vector<std::string> ids, Window window) {
  return hot_exit::keep_only_buffers(hot_exit_folder(), ids, window);
}

Result<void> buffer_snapshot(RawText<"x-buffer"> raw) {
  // With percent decoding off, a %41 in the request stays %41 instead of turning into A.
  auto request = read_raw_save_request(std::move(raw), /*percent_decode=*/false);
  if (!request) return std::unexpected(request.error());
  return hot_exit::write_snapshot(hot_exit_folder(), request->header, request->body);
}

Result<void> buffer_append(std::string id, std::vector<std::string> entries) {
  return hot_exit::append_entries(hot_exit_folder(), id, entries);
}

Result<Json> buffer_read(std::string id) {
  auto content = hot_exit::read_buffer(hot_exit_folder(), id);
  if (!content) return std::unexpected(content.error());
  // The outer result tells of a failed read, the inner optional of a buffer with nothing stored:
  // the first is an error for the page, the second null.
  if (!*content) return Json(nullptr);
  return Json{{"snapshot", (*content)->snapshot}, {"journal", (*content)->journal}};
}

Result<void> buffer_remove(std::string id) {
  return hot_exit::remove_buffer(hot_exit_folder(), id);
}

Result<void> undo_write(RawText<"x-buffer"> raw) {
  auto request = read_raw_save_request(std::move(raw), /*percent_decode=*/false);
  if (!request) return std::unexpected(request.error());
  return hot_exit::write_undo_history(hot_exit_folder(), request->header, request->body);
}

Result<Json> undo_read(std::string id) {
  auto text = hot_exit::read_undo_history(hot_exit_folder(), id);
  if (!text) return std::unexpected(text.error());
  // The optional is tested, not its text, so a stored but empty history still differs from none.
  return *text ? Json(**text) : Json(nullptr);
}

// The page has written what it held, as asked at the end of the program. On the main loop: the end
// it lets go on must not overtake this answer, which a pool thread would still be sending while the
// transport goes.
void state_flushed(App& app, CallingWindow caller) { app.orderly_end().flushed(caller.label); }

}  // namespace

void bind_hot_exit_commands(CommandTable& table) {
  table.bind("windows_read", command(&windows_read));
  table.bind("windows_write", command(&windows_write, "list"));
  table.bind("session_read", command(&session_read, "window"));
  table.bind("session_write", command(&session_write, "session", "window"));
  // Bound without argument names: the app and the calling window are not arguments that the page
  // sends.
  table.bind("state_flushed", command(&state_flushed));
  table.bind("buffers_keep_only", command(&buffers_keep_only, "ids", "window"));
  table.bind("buffer_snapshot", command(&buffer_snapshot));
  table.bind("buffer_append", command(&buffer_append, "id", "entries"));
  table.bind("buffer_read", command(&buffer_read, "id"));
  table.bind("buffer_remove", command(&buffer_remove, "id"));
  table.bind("undo_write", command(&undo_write));
  table.bind("undo_read", command(&undo_read, "id"));
}

}  // namespace uvo
