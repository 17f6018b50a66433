export default {
  'settings.userHeader': 'Your settings: only what differs from the defaults. Save to apply.',
  'settings.fromSublime': 'brought from Sublime Text',
  'settings.notObject': 'The file must be an object { … }.',
  'settings.error': 'Error in settings.json: {detail}',
  'settings.keybindingsHeader': 'Your keybindings: each entry adds or replaces a shortcut. Save to apply.',
  'settings.keybindingsError': 'Error in keybindings.json: {detail}',
} as const
