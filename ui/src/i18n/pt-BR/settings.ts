export default {
  'settings.userHeader': 'Suas configurações: só o que difere do padrão. Salve para aplicar.',
  'settings.fromSublime': 'trazido do Sublime Text',
  'settings.notObject': 'O arquivo precisa ser um objeto { … }.',
  'settings.error': 'Erro em settings.json: {detail}',
  'settings.keybindingsHeader': 'Seus atalhos: cada entrada acrescenta ou substitui um atalho. Salve para aplicar.',
  'settings.keybindingsError': 'Erro em keybindings.json: {detail}',
} as const
