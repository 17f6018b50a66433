export default {
  "sublime.keymapError": "Sublime's shortcuts could not be read: {detail}",
  "sublime.keys.one": "1 shortcut brought to keybindings.json.",
  "sublime.keys.other": "{count} shortcuts brought to keybindings.json.",
  "sublime.noKeymap": "No shortcuts of your own in Sublime (only the default ones, which the Sublime profile in Packages covers).",
  "sublime.noSettings": "No Sublime settings found.",
  "sublime.settings.one": "1 setting brought to settings.json.",
  "sublime.settings.other": "{count} settings brought to settings.json.",
  "sublime.settingsError": "Sublime's settings could not be read: {detail}",
  "sublime.title": "Imported from Sublime Text",
  "sublime.unknown": "Without a counterpart (left out): {list}",
} as const
