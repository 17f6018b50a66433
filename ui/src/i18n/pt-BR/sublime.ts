export default {
  "sublime.keymapError": "Não foi possível ler os atalhos do Sublime: {detail}",
  "sublime.keys.one": "1 atalho trazido para o keybindings.json.",
  "sublime.keys.other": "{count} atalhos trazidos para o keybindings.json.",
  "sublime.noKeymap": "Nenhum atalho próprio no Sublime (só os padrão, que o perfil Sublime em Pacotes já cobre).",
  "sublime.noSettings": "Nenhuma configuração do Sublime encontrada.",
  "sublime.settings.one": "1 configuração trazida para o settings.json.",
  "sublime.settings.other": "{count} configurações trazidas para o settings.json.",
  "sublime.settingsError": "Não foi possível ler as configurações do Sublime: {detail}",
  "sublime.title": "Importado do Sublime Text",
  "sublime.unknown": "Sem equivalente (deixados de fora): {list}",
} as const
