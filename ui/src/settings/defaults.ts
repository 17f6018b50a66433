// The read-only defaults: every setting with its default value, in the JSON-with-comments form of
// the user's settings.json, which holds only what differs from this text.
export const defaultSettingsText = `// Uvo Rudi default settings. This text is read-only:
// put the keys you want to change into your own settings.json.
{
  // Appearance
  "theme": "Uvo Grafite", // name of a built-in, user or package theme
  "theme_follow_system": false, // follow the system's light or dark preference
  "theme_light": "Uvo Papel", // theme for a light system
  "theme_dark": "Uvo Grafite", // theme for a dark system
  "font_face": "JetBrains Mono", // editor font (this device only)
  "font_size": 15, // editor font size in px, 8-72
  "line_height": 1.5, // relative to the font size, 1-3
  "font_ligatures": false, // draw ligatures where the font has them
  "ui_font_size": 13, // menus, panels, status bar and dialogs, 10-24

  // Editing
  "tab_size": 4, // indentation width, 1-16
  "translate_tabs_to_spaces": true, // indent with spaces
  "detect_indentation": true, // take the indentation from the file itself
  "word_wrap": false, // wrap long lines
  "rulers": [], // columns with a guide line
  "draw_white_space": "selection", // "none", "selection" or "all"
  "highlight_line": true, // highlight the line of the cursor
  "minimap": false, // the whole text in miniature at the right
  "info_columns": true, // folding, bookmarks, git and diagnostics before the line numbers
  "sticky_scroll": true, // keep the enclosing declarations at the top
  "sticky_scroll_lines": 3, // at most this many fixed lines, 1-6
  "auto_close_brackets": true, // type the closing bracket or quote too
  "indent_guides": true, // indentation guides
  "trim_trailing_white_space_on_save": false, // remove spaces at line ends on save
  "ensure_newline_at_eof_on_save": false, // end a non-empty document with a line break on save

  // Files
  "default_line_ending": "system", // "lf", "crlf" or "system"
  "default_encoding": "utf-8", // encoding of new documents
  "atomic_save": true, // save through a copy that replaces the file
  "hot_exit": true, // keep unsaved tabs when closing and reopen them
  "auto_save": "off", // "off", "focus" or "delay"
  "auto_save_delay_seconds": 2, // the pause for "delay", 1-600
  "local_history": true, // keep earlier versions of local files
  "local_history_days": 30, // how long versions are kept, 1-365
  "always_prompt_for_file_reload": false, // ask before reloading a file changed on disk
  "preview_on_click": true, // one click opens a preview tab
  "large_file_threshold_mb": 32, // files of this size or more open in the large-file editor
  "large_file_long_line_chars": 50000, // so does a file with a longer line
  "large_file_highlight": true, // approximate syntax colours in the large-file editor
  "large_file_budget_mb": 256, // memory all large files may keep together (this device only)

  // Project list and tabs
  "tree_font_size": 13, // file list font size, 8-72
  "tree_icon_size": 0, // file list icon size; 0 follows the font
  "tree_single_click_open": false, // one click opens a file
  "tree_follow_active": false, // reveal the active file in the list
  "tree_open_files": false, // show the open tabs above the folders
  "tree_root_tabs": true, // one tab per folder or server above the list
  "git_status": true, // git colours, branch and gutter marks
  "tab_font_size": 13, // tab font size, 8-72
  "tab_icon_size": 0, // tab icon size; 0 follows the font

  // Focus mode
  "focus_mode_status_bar": true, // keep the status bar in focus mode

  // Suggestions while typing (Ctrl+Space always asks)
  "auto_complete": true, // suggestions while typing in code files
  "auto_complete_in_text": false, // also in plain text, Markdown, logs and untitled tabs
  "auto_complete_enter": false, // Enter takes the suggestion
  "auto_complete_other_files": true, // also offer words of the other open tabs

  // Rudi intelligence
  "rudi_ignore": ["**/storage/**", "**/*backup*/**", "**/bootstrap/cache/**", "**/node_modules/**"], // folders with copies of the code
  "hover_docs": "ctrl", // "ctrl", "always" or "never"
  "laravel_inline_values": true, // show the values of env() and config() at line ends
  "laravel_show_secrets": false, // show secret-looking values
  "node_path": "", // Node.js for the language servers; empty finds it (this device only)
  "keymap_profile": "", // id of a keymap package; empty is the built-in keymap
  "packages_disabled": [], // installed packages that are switched off
  "packages_source": "", // package catalogue address; empty is the built-in one (this device only)

  // Ctrl+wheel additions
  "font_zoom": 0, // added to font_size, -20 to 40
  "tree_font_zoom": 0, // added to tree_font_size
  "tab_font_zoom": 0, // added to tab_font_size

  // Updates
  "update_check": true, // look for signed updates
  "update_check_interval_hours": 6, // between checks, 1-168
  "update_install_mode": "ask", // "ask" or "on_close"
  "update_channel": "stable", // "stable" or "beta"
  "show_whats_new": true, // tell what changed in a new version
  "proxy": "", // "http://host:port"; empty uses HTTPS_PROXY or the system's (this device only)

  // AI agents, tray and power
  "agent_mcp_enabled": false, // run the local MCP server for AI agent tools
  "agent_mcp_port": 47821, // its port on 127.0.0.1
  "agent_chat_permissions": "uvo", // "ask", "uvo" or "all"
  "agent_api_provider": "anthropic", // "anthropic", "openai", "gemini", "xai" or a custom id
  "agent_api_custom": [], // your own OpenAI-compatible providers
  "agent_api_model_anthropic": "", // model of each provider; empty picks from its list
  "agent_api_model_openai": "",
  "agent_api_model_gemini": "",
  "agent_api_model_xai": "",
  "agent_remote_hub": "https://hub.uvorudi.quenlow.com/remote/v1", // remote-control hub
  "agent_images_dir": "", // folder for generated images
  "agent_image_size": "", // "", "auto", "1024x1024", "1536x1024" or "1024x1536"
  "agent_api_context_tokens": 100000, // summarize after this many tokens; 0 never
  "agent_font_size": 15, // agent panel text size, 8-40
  "agent_font_zoom": 0, // added to agent_font_size
  "agent_keep_awake": true, // with the MCP server on, the computer does not sleep
  "tray_minimize": false, // minimize hides the window in the tray
  "tray_close": false, // close hides the window in the tray
  "background_power": "auto", // power saving while minimized: "auto", "on" or "off"

  // Comparison
  "compare_view": "split", // "split", "unified" or "changes"
  "compare_colors": "sbs", // "sbs", "submerge" or "git"
  "compare_context_lines": 3, // lines kept around each difference in "changes", 0-50
  "compare_ignore_trim": false, // ignore spaces at line starts and ends
  "compare_ignore_all_space": false, // ignore every space
  "compare_ignore_case": false, // ignore letter case
  "compare_sync_scroll": "aligned", // "aligned" or "line"

  // Terminals, batches and transfers
  "terminal_profile": "", // shell of new terminals; empty is automatic (this device only)
  "terminal_custom_profiles": [], // your own shells (this device only)
  "terminal_font_face": "", // terminal font; empty uses font_face (this device only)
  "terminal_font_size": 0, // terminal font size; 0 uses font_size
  "terminal_font_zoom": 0, // added by Ctrl+wheel over the terminal
  "terminal_line_height": 1.2, // 1-2
  "terminal_scrollback": 10000, // lines kept above the screen, 1,000-200,000
  "terminal_cursor_style": "block", // "block", "bar" or "underline"
  "terminal_cursor_blink": true, // blinking cursor
  "terminal_renderer": "auto", // "auto", "webgl" or "dom"
  "terminal_copy_on_ctrl_c": true, // Ctrl+C copies a selection
  "terminal_copy_on_select": false, // selecting copies
  "terminal_right_click": "paste", // "paste" or "menu"
  "terminal_paste_warning": true, // ask before pasting several lines
  "terminal_shell_integration": true, // command marks, exit codes and current folder
  "batch_folder": "", // folder of saved batches and their logs (this device only)
  "batch_save_logs": true, // keep a log of every batch run
  "batch_exit_codes": true, // batches learn each command's exit code
  "ssh_transfer_limit_kbps": 0, // speed limit of server copies in KB/s; 0 is none
  "ssh_transfer_keep_dates": true, // copies keep the modification date
  "ssh_transfer_resume": true, // a failed copy continues where it stopped
  "terminal_restore": true, // terminals come back when the window reopens
  "terminal_passthrough_commands": ["view.toolTerminal", "view.toolProject", "view.toolStructure", "view.toolProblems", "view.toolGit", "view.toolFind", "view.toolAnalysis", "navigate.searchEverywhere", "navigate.gotoFile", "navigate.findAction", "tabs.switcher", "tabs.switcherBack", "app.settings", "view.toggleFocusMode", "view.fullScreen"], // shortcuts that still reach the editor in a terminal

  // "Open with" associations (this device only)
  "associations_groups": ["web", "data", "config", "scripts", "text", "other"],
  "associations_extra": [],
  "associations_exclude": [],
  "associations_context_menu": true,
  "associations_offered": false,

  // Project tree
  "folder_exclude_patterns": [".git", ".svn", ".hg", ".idea", "__pycache__"], // folders hidden from the list
  "file_exclude_patterns": ["*.pyc", "*.class", ".DS_Store", "Thumbs.db", "desktop.ini"], // files hidden from the list
  "show_hidden_files": true, // show hidden files
  "use_gitignore": false, // hide what .gitignore files list

  // Find in files and "go to file"
  "index_exclude_patterns": ["node_modules", "vendor", "dist", "build", ".next", ".nuxt"], // folders find and "go to file" skip
  "search_use_gitignore": true, // find and the file index skip what .gitignore files list

  // Per language: keys laid over the settings for documents of one language
  "languages": {
    "sql": { "word_wrap": true },
    "markdown": { "word_wrap": true },
    "plaintext": { "word_wrap": true }
  }
}
`

// Keys that stay on this device: settings sync neither sends nor overwrites them.
export const deviceKeys: readonly string[] = [
  'node_path', 'batch_folder', 'terminal_profile', 'terminal_custom_profiles', 'font_face',
  'terminal_font_face', 'proxy', 'packages_source', 'large_file_budget_mb',
]

export function isDeviceKey(key: string): boolean {
  return deviceKeys.includes(key) || key.startsWith('associations_')
}
