#include "app/command_table.hpp"

namespace uvo {
namespace {

struct Row {
  const char* name;
  CommandKind kind;
};

constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;
constexpr CommandKind Inline = CommandKind::Inline;
constexpr CommandKind Own = CommandKind::Own;
constexpr CommandKind Ordered = CommandKind::Ordered;

// Every command of the bridge with its kind. Synchronous commands run on the main loop and must
// stay short: their payloads are held to Dispatcher::kSmallPayloadLimit, and none reads a file,
// lists a folder, starts a process, asks the keyring (a call on the session bus that may wait
// long) or waits for a lock that a long job holds. Those that pass on texts, messages and images
// whole, or whose calls must land in the order sent (a setting applied again and again, a file
// rewritten), are Ordered: one call at a time, off the main loop. Those that may last as long as
// a stream, a peer, a child process or a question to the user (a connection's host key or
// password, a transfer, a download, a git, npm or PHP run, a server document's save) run on
// threads of their own; everything else runs on the runtime.
constexpr Row kRows[] = {
    // file operations
    {"fs_copy", Async},
    {"fs_copy_into", Async},
    {"fs_copy_to", Async},
    {"fs_create_dir", Async},
    {"fs_create_file", Async},
    {"fs_duplicate", Async},
    {"fs_exists", Async},
    {"fs_move", Async},
    {"fs_rename", Async},
    {"fs_reveal", Async},
    {"fs_trash", Async},
    // file tree
    {"tree_list", Async},
    {"tree_watch", Async},
    // text documents
    {"text_open", Async},
    {"text_changed", Async},
    {"text_save", Async},
    // unsaved buffers, undo histories, sessions
    {"buffer_append", Async},
    {"buffer_read", Async},
    {"buffer_remove", Async},
    {"buffer_snapshot", Async},
    {"buffers_keep_only", Async},
    {"undo_read", Async},
    {"undo_write", Async},
    {"session_read", Async},
    {"session_write", Async},
    {"state_flushed", Sync},
    // windows, local history, tray
    {"windows_read", Async},
    {"windows_write", Async},
    {"window_open", Async},
    {"window_key", Sync},
    {"history_add", Async},
    {"history_list", Async},
    {"history_read", Async},
    {"tray_configure", Sync},
    {"tray_hide", Sync},
    // find, replace, file index
    {"find_in_files", Async},
    {"find_cancel", Sync},
    {"replace_in_files", Async},
    {"files_index", Async},
    {"files_invalidate", Async},
    {"files_query", Async},
    // compare, diff, git
    {"compare_folders", Async},
    {"compare_large", Sync},
    {"compare_cancel", Sync},
    {"diff_hunks", Async},
    {"diff_unified", Async},
    {"diff_words", Async},
    {"git_head_text", Async},
    {"git_repositories", Async},
    {"git_run", Own},
    {"git_status", Async},
    // large files: editing, search, clipboard
    {"large_apply", Async},
    {"large_close", Async},
    {"large_copy", Async},
    {"large_copy_text", Async},
    {"large_edit", Async},
    {"large_edit_state", Async},
    {"large_find", Async},
    {"large_find_all", Async},
    {"large_line_op", Async},
    {"large_line_start", Async},
    {"large_locate_byte", Async},
    {"large_memory", Async},
    {"large_move", Async},
    {"large_move_many", Async},
    {"large_open", Async},
    {"large_position_of_offset", Async},
    {"large_redo", Async},
    {"large_search_clear", Async},
    {"large_search_hits", Async},
    {"large_search_index_at", Async},
    {"large_search_start", Async},
    {"large_search_status", Async},
    {"large_set_budget", Ordered},
    {"large_set_encoding", Async},
    {"large_split_lines", Async},
    {"large_sql_structure", Async},
    {"large_status", Async},
    {"large_text", Async},
    {"large_undo", Async},
    {"large_viewport", Async},
    {"large_word_at", Async},
    {"clipboard_set_text", Async},
    {"clipboard_text", Async},
    // large files: saving, recovery
    {"large_save", Own},
    {"large_save_range", Async},
    {"large_save_cancel", Async},
    {"large_save_progress", Async},
    {"large_replace_all", Own},
    {"large_recover", Async},
    {"large_discard_recovery", Async},
    // large files on servers
    {"large_open_remote", Async},
    // SSH connections
    {"ssh_connect", Own},
    {"ssh_disconnect", Async},
    {"ssh_live", Async},
    {"ssh_answer", Async},
    {"ssh_has_secret", Async},
    {"ssh_keyring", Async},
    {"ssh_forget_secrets", Async},
    {"ssh_forget_host_key", Async},
    {"ssh_key_places", Async},
    // SSH keys and imported profiles
    {"ssh_keys_list", Async},
    {"ssh_key_generate", Async},
    {"ssh_key_install", Own},
    {"ssh_key_check", Async},
    {"ssh_key_export_ppk", Async},
    {"ssh_import_openssh", Async},
    {"ssh_bitvise_profiles", Async},
    {"ssh_bitvise_install", Own},
    // remote files
    {"ssh_list", Async},
    {"ssh_stat", Async},
    {"ssh_mkdir", Async},
    {"ssh_create_file", Async},
    {"ssh_rename", Async},
    {"ssh_remove", Async},
    {"ssh_chmod", Async},
    {"ssh_chmod_tree", Async},
    {"ssh_text_open", Async},
    {"ssh_text_save", Async},
    {"ssh_drag_prepare", Own},
    // transfers
    {"ssh_transfer", Own},
    {"ssh_transfer_check", Async},
    {"ssh_transfer_cancel", Sync},
    // terminals and persistent sessions
    {"terminal_spawn", Async},
    {"terminal_write", Inline},
    {"terminal_ack", Inline},
    {"terminal_resize", Async},
    {"terminal_kill", Async},
    {"terminal_reset", Async},
    {"terminal_profiles", Async},
    {"terminal_shell_path", Async},
    {"terminal_local_multiplexers", Async},
    {"terminal_local_sessions", Async},
    {"terminal_local_capture", Async},
    {"terminal_local_end", Async},
    {"ssh_multiplexers", Async},
    {"ssh_persistent_sessions", Async},
    {"ssh_persistent_capture", Async},
    {"ssh_persistent_end", Async},
    // git on servers
    {"ssh_git_status", Async},
    {"ssh_git_head_text", Async},
    {"ssh_git_repositories", Async},
    {"ssh_git_run", Own},
    {"ssh_git_trust", Async},
    // rename refactoring
    {"rename_find", Own},
    {"rename_apply", Async},
    // project analysis
    {"analysis_detect", Async},
    {"analysis_run", Async},
    {"analysis_php", Async},
    {"analysis_exec", Own},
    {"analysis_bridge", Own},
    {"analysis_cancel", Sync},
    // language servers, node, packages
    {"lsp_start", Async},
    {"lsp_send", Ordered},
    {"lsp_stop", Sync},
    {"node_info", Async},
    {"packages_catalog", Async},
    {"packages_install", Own},
    {"packages_installed", Async},
    {"packages_npm_install", Own},
    {"packages_read", Async},
    {"packages_remove", Ordered},
    // MCP server
    {"mcp_start", Async},
    {"mcp_stop", Sync},
    {"mcp_status", Sync},
    {"mcp_new_token", Ordered},
    {"mcp_client_config", Ordered},
    {"agent_screenshot", Async},
    // AI agents
    {"agent_api_request", Own},
    {"agent_api_cancel", Sync},
    {"agent_api_models", Async},
    {"agent_api_image", Own},
    {"agent_api_key_set", Async},
    {"agent_save_image", Ordered},
    {"agent_reply", Ordered},
    {"agent_cli_find", Async},
    {"agent_cli_run", Own},
    {"agent_cli_start", Async},
    {"agent_cli_write", Async},
    {"agent_cli_close_input", Async},
    {"agent_cli_stop", Async},
    {"agent_codex_follow", Async},
    {"agent_codex_unfollow", Sync},
    {"agent_codex_limits", Async},
    {"agent_gemini_auth", Async},
    {"agent_antigravity_auth", Async},
    // agent settings
    {"agent_api_keys", Async},
    {"agent_api_key_delete", Async},
    {"mcp_antigravity_config", Ordered},
    // remote pairing
    {"remote_start", Async},
    {"remote_stop", Ordered},
    {"remote_pair_rudi", Async},
    {"remote_publish", Ordered},
    {"remote_approve", Ordered},
    {"remote_deny", Ordered},
    {"remote_revoke", Ordered},
    {"remote_blob", Async},
    // settings sync
    {"sync_folders", Async},
    {"sync_probe", Async},
    {"sync_create", Async},
    {"sync_unlock", Async},
    {"sync_join", Async},
    {"sync_reenter", Async},
    {"sync_configure", Async},
    {"sync_status", Async},
    {"sync_now", Async},
    {"sync_stop", Async},
    {"sync_change_password", Async},
    {"sync_remove_device", Async},
    {"sync_export", Async},
    {"sync_import_preview", Async},
    {"sync_import", Async},
    {"sync_defaults", Async},
    // file associations, updates, batch scripts
    {"associations_info", Async},
    {"associations_apply", Async},
    {"associations_make_default", Async},
    {"update_check", Async},
    {"update_download", Own},
    {"update_install", Async},
    {"release_notes_page", Async},
    {"batch_folder", Async},
    {"batch_scripts", Async},
    {"batch_read", Async},
    {"batch_save_script", Ordered},
    {"batch_save_log", Ordered},
    {"batch_append_log", Ordered},
    {"batch_logs", Async},
    // application
    {"core_version", Sync},
    {"process_memory_mb", Sync},
    {"open_url", Async},
    {"open_site", Async},
    {"open_contact", Async},
    {"image_read", Async},
    {"nearest_folder", Async},
    // configuration files
    {"config_read", Async},
    {"config_write", Ordered},
    {"sublime_preferences", Async},
    {"sublime_keymap", Async},
    // start-up arguments, wait mode
    {"initial_file", Async},
    {"open_args", Async},
    {"wait_done", Async},
    // drag out
    {"drag_out", Ordered},
};

}  // namespace

void declare_commands(CommandTable& table) {
  for (const Row& row : kRows) table.declare(row.name, row.kind, row.kind == Sync);
}

}  // namespace uvo
