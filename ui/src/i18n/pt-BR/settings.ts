export default {
  'settings.userHeader': 'Suas configurações: só o que difere do padrão. Salve para aplicar.',
  'settings.fromSublime': 'trazido do Sublime Text',
  'settings.notObject': 'O arquivo precisa ser um objeto { … }.',
  'settings.error': 'Erro em settings.json: {detail}',
  'settings.keybindingsHeader': "Seus atalhos: só as diferenças. Ex.: { \"keys\": \"ctrl+d\", \"command\": \"editor.addNextOccurrence\", \"when\": \"editorFocus\" }; \"-comando\" remove um padrão.",
  'settings.keybindingsError': 'Erro em keybindings.json: {detail}',
} as const
