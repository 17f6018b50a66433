// The settings dialog's sections and rows: one row per setting key, in display order.
export const settingsSections = [
  'appearance', 'tree', 'editing', 'complete', 'rudi', 'files', 'large', 'compare', 'terminal',
  'servers', 'project', 'agent', 'updates', 'sync', 'associations',
] as const
export type SectionId = (typeof settingsSections)[number]

export interface SelectOption {
  value: string
  // A label beginning with "set." (or another area) is a dictionary key; otherwise shown as it stands.
  label: string
  key?: boolean
}

export type Control =
  | { type: 'bool' }
  | { type: 'number'; min: number; max: number; step?: number; unit?: string; zeroLabel?: string }
  | { type: 'select'; options: SelectOption[] }
  | { type: 'text'; placeholder?: string }
  | { type: 'list'; placeholder?: string; numbers?: boolean }
  | { type: 'theme' }
  | { type: 'font'; empty?: string }
  | { type: 'terminalProfile' }
  | { type: 'profiles' }

export interface SettingEntry {
  key: string
  section: SectionId
  control: Control
  desc: boolean
}

const bool: Control = { type: 'bool' }
const num = (min: number, max: number, extra: Partial<{ step: number; unit: string; zeroLabel: string }> = {}): Control => ({ type: 'number', min, max, ...extra })
const text = (placeholder?: string): Control => ({ type: 'text', placeholder })
const list = (placeholder: string, numbers = false): Control => ({ type: 'list', placeholder, numbers })
const opt = (value: string, label: string): SelectOption => ({ value, label, key: true })
const raw = (value: string, label: string): SelectOption => ({ value, label })
const keyed = (key: string, values: string[]): Control => ({ type: 'select', options: values.map((v) => opt(v, `set.${key}.${v}`)) })

type Row = [key: string, control: Control, desc: boolean]

const table: Record<SectionId, Row[]> = {
  appearance: [
    ['theme', { type: 'theme' }, false],
    ['theme_follow_system', bool, true],
    ['theme_light', { type: 'theme' }, false],
    ['theme_dark', { type: 'theme' }, false],
    ['font_face', { type: 'font' }, true],
    ['font_size', num(8, 72, { unit: 'px' }), true],
    ['line_height', num(1, 3, { step: 0.1 }), true],
    ['font_ligatures', bool, true],
    ['ui_font_size', num(10, 24, { unit: 'px' }), true],
    ['focus_mode_status_bar', bool, true],
    ['minimap', bool, true],
    ['info_columns', bool, true],
    ['sticky_scroll', bool, true],
    ['sticky_scroll_lines', num(1, 6), true],
    ['font_zoom', num(-20, 40, { unit: 'px' }), true],
    ['tray_minimize', bool, true],
    ['tray_close', bool, true],
    ['background_power', keyed('background_power', ['auto', 'on', 'off']), true],
  ],
  tree: [
    ['tree_font_size', num(8, 72, { unit: 'px' }), false],
    ['tree_icon_size', num(0, 64, { unit: 'px', zeroLabel: 'set.followsFont' }), true],
    ['tree_single_click_open', bool, true],
    ['tree_follow_active', bool, true],
    ['tree_open_files', bool, true],
    ['tree_root_tabs', bool, true],
    ['git_status', bool, true],
    ['preview_on_click', bool, true],
    ['tab_font_size', num(8, 72, { unit: 'px' }), false],
    ['tab_icon_size', num(0, 64, { unit: 'px', zeroLabel: 'set.followsFont' }), true],
    ['tree_font_zoom', num(-20, 40, { unit: 'px' }), true],
    ['tab_font_zoom', num(-20, 40, { unit: 'px' }), true],
  ],
  editing: [
    ['tab_size', num(1, 16), false],
    ['translate_tabs_to_spaces', bool, false],
    ['detect_indentation', bool, true],
    ['word_wrap', bool, false],
    ['rulers', list('80', true), true],
    ['draw_white_space', keyed('draw_white_space', ['none', 'selection', 'all']), false],
    ['highlight_line', bool, false],
    ['auto_close_brackets', bool, false],
    ['indent_guides', bool, false],
  ],
  complete: [
    ['auto_complete', bool, true],
    ['auto_complete_in_text', bool, true],
    ['auto_complete_enter', bool, true],
    ['auto_complete_other_files', bool, true],
  ],
  rudi: [
    ['rudi_ignore', list('**/backup/**'), true],
    ['hover_docs', keyed('hover_docs', ['ctrl', 'always', 'never']), true],
    ['laravel_inline_values', bool, true],
    ['laravel_show_secrets', bool, true],
    ['node_path', text('/usr/bin/node'), true],
    ['packages_source', text('https://packages.uvorudi.quenlow.com/'), true],
  ],
  files: [
    ['default_line_ending', { type: 'select', options: [opt('system', 'set.default_line_ending.system'), raw('lf', 'LF (Linux, macOS)'), raw('crlf', 'CRLF (Windows)')] }, true],
    ['default_encoding', { type: 'select', options: [raw('utf-8', 'UTF-8'), raw('windows-1252', 'Windows-1252'), raw('iso-8859-1', 'ISO-8859-1'), raw('iso-8859-15', 'ISO-8859-15'), raw('utf-16le', 'UTF-16 LE')] }, true],
    ['hot_exit', bool, true],
    ['auto_save', keyed('auto_save', ['off', 'focus', 'delay']), true],
    ['auto_save_delay_seconds', num(1, 600, { unit: 's' }), false],
    ['local_history', bool, true],
    ['local_history_days', num(1, 365, { unit: 'set.unit.days' }), false],
    ['atomic_save', bool, true],
    ['always_prompt_for_file_reload', bool, true],
    ['trim_trailing_white_space_on_save', bool, false],
    ['ensure_newline_at_eof_on_save', bool, false],
  ],
  large: [
    ['large_file_threshold_mb', num(1, 4096, { unit: 'MB' }), true],
    ['large_file_long_line_chars', num(1000, 10_000_000, { step: 1000 }), true],
    ['large_file_highlight', bool, true],
    ['large_file_budget_mb', num(32, 16_384, { step: 32, unit: 'MB' }), true],
  ],
  compare: [
    ['compare_view', keyed('compare_view', ['split', 'unified', 'changes']), true],
    ['compare_colors', keyed('compare_colors', ['sbs', 'submerge', 'git']), true],
    ['compare_context_lines', num(0, 50), true],
    ['compare_ignore_trim', bool, false],
    ['compare_ignore_all_space', bool, false],
    ['compare_ignore_case', bool, false],
    ['compare_sync_scroll', keyed('compare_sync_scroll', ['aligned', 'line']), true],
  ],
  terminal: [
    ['terminal_profile', { type: 'terminalProfile' }, true],
    ['terminal_custom_profiles', { type: 'profiles' }, true],
    ['terminal_font_face', { type: 'font', empty: 'set.followsEditor' }, true],
    ['terminal_font_size', num(0, 72, { unit: 'px', zeroLabel: 'set.followsEditor' }), true],
    ['terminal_font_zoom', num(-20, 40, { unit: 'px' }), true],
    ['terminal_line_height', num(1, 2, { step: 0.1 }), false],
    ['terminal_scrollback', num(1000, 200_000, { step: 1000 }), true],
    ['terminal_cursor_style', keyed('terminal_cursor_style', ['block', 'bar', 'underline']), false],
    ['terminal_cursor_blink', bool, false],
    ['terminal_copy_on_ctrl_c', bool, true],
    ['terminal_copy_on_select', bool, true],
    ['terminal_right_click', keyed('terminal_right_click', ['menu', 'paste']), false],
    ['terminal_paste_warning', bool, true],
    ['terminal_shell_integration', bool, true],
    ['batch_folder', text('~/batches'), true],
    ['batch_save_logs', bool, true],
    ['batch_exit_codes', bool, true],
    ['terminal_restore', bool, true],
    ['terminal_passthrough_commands', list('navigate.gotoFile'), true],
    ['terminal_renderer', { type: 'select', options: [opt('auto', 'set.terminal_renderer.auto'), raw('webgl', 'WebGL'), raw('dom', 'DOM')] }, true],
  ],
  servers: [
    ['ssh_transfer_limit_kbps', num(0, 1_000_000, { step: 100, unit: 'KB/s', zeroLabel: 'set.ssh_transfer_limit_kbps.none' }), true],
    ['ssh_transfer_keep_dates', bool, true],
    ['ssh_transfer_resume', bool, true],
  ],
  project: [
    ['show_hidden_files', bool, false],
    ['use_gitignore', bool, true],
    ['folder_exclude_patterns', list('node_modules'), true],
    ['file_exclude_patterns', list('*.log'), false],
    ['index_exclude_patterns', list('vendor'), true],
    ['search_use_gitignore', bool, true],
  ],
  agent: [
    ['agent_mcp_enabled', bool, true],
    ['agent_mcp_port', num(1024, 65_535), true],
    ['agent_keep_awake', bool, true],
    ['agent_font_size', num(8, 40, { unit: 'px' }), true],
    ['agent_font_zoom', num(-20, 40, { unit: 'px' }), true],
    ['agent_chat_permissions', { type: 'select', options: [opt('ask', 'agent.chat.perm.ask'), opt('uvo', 'agent.chat.perm.uvo'), opt('all', 'agent.chat.perm.all')] }, true],
    ['agent_api_provider', { type: 'select', options: ['anthropic', 'openai', 'gemini', 'xai'].map((p) => opt(p, `agent.api.p.${p}`)) }, true],
    ['agent_api_model_anthropic', text('auto'), true],
    ['agent_api_model_openai', text('auto'), true],
    ['agent_api_model_gemini', text('auto'), true],
    ['agent_api_model_xai', text('auto'), true],
    ['agent_images_dir', text('imagens-geradas'), true],
    ['agent_image_size', { type: 'select', options: [opt('', 'set.agent_image_size.default'), raw('auto', 'auto'), raw('1024x1024', '1024 × 1024'), raw('1536x1024', '1536 × 1024'), raw('1024x1536', '1024 × 1536')] }, true],
    ['agent_remote_hub', text('https://hub.uvorudi.quenlow.com/remote/v1'), true],
    ['agent_api_context_tokens', num(0, 900_000, { step: 10_000, unit: 'tokens', zeroLabel: 'set.agent_api_context_tokens.none' }), true],
  ],
  updates: [
    ['update_check', bool, true],
    ['update_check_interval_hours', num(1, 168, { unit: 'h' }), false],
    ['update_channel', keyed('update_channel', ['stable', 'beta']), true],
    ['show_whats_new', bool, true],
    ['proxy', text('http://proxy:3128'), true],
    ['update_install_mode', keyed('update_install_mode', ['ask', 'on_close']), false],
  ],
  sync: [],
  associations: [],
}

export const settingsEntries: SettingEntry[] = settingsSections.flatMap((section) =>
  table[section].map(([key, control, desc]) => ({ key, section, control, desc })),
)

// Settings kept per device and never synced.
const deviceKeys = new Set([
  'node_path', 'batch_folder', 'terminal_profile', 'terminal_custom_profiles', 'font_face',
  'terminal_font_face', 'proxy', 'packages_source', 'large_file_budget_mb',
])
export function isDeviceSetting(key: string): boolean {
  return deviceKeys.has(key) || key.startsWith('associations_')
}

// What a phone or tablet leaves out.
const desktopOnlyKeys = new Set([
  'agent_mcp_enabled', 'agent_mcp_port', 'agent_keep_awake', 'tray_minimize', 'tray_close',
  'background_power', 'update_check', 'update_check_interval_hours', 'update_channel',
  'update_install_mode', 'terminal_profile', 'terminal_custom_profiles', 'terminal_restore', 'node_path',
])
const desktopOnlySections = new Set<SectionId>(['associations', 'agent'])

export function isHandheld(userAgent: string): boolean {
  return /Android|iPad|iPhone|iPod/.test(userAgent)
}

export function offeredSections(handheld: boolean): SectionId[] {
  return settingsSections.filter((s) => !handheld || !desktopOnlySections.has(s))
}

export function offeredEntries(handheld: boolean): SettingEntry[] {
  return settingsEntries.filter((e) => !handheld || (!desktopOnlyKeys.has(e.key) && !desktopOnlySections.has(e.section)))
}
