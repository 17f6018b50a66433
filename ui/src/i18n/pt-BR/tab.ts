export default {
  "tab.modified": "Alterações não salvas",
  "tab.untitled": "Sem título {n}",
} as const
