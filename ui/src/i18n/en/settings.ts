export default {
  'settings.userHeader': 'Your settings: only what differs from the defaults. Save to apply.',
  'settings.fromSublime': 'brought from Sublime Text',
  'settings.notObject': 'The file must be an object { … }.',
  'settings.error': 'Error in settings.json: {detail}',
  'settings.keybindingsHeader': "Your shortcuts: only the differences. E.g.: { \"keys\": \"ctrl+d\", \"command\": \"editor.addNextOccurrence\", \"when\": \"editorFocus\" }; \"-command\" removes a default.",
  'settings.keybindingsError': 'Error in keybindings.json: {detail}',
} as const
