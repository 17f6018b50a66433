export default {
  "pane.hint.everywhere": "Buscar em tudo",
  "pane.hint.gotoFile": "Ir para arquivo",
  "pane.hint.recent": "Arquivos recentes",
  "pane.hint.new": "Novo arquivo",
  "pane.hint.focus": "Modo foco",
} as const
