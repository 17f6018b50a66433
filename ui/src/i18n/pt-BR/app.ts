export default {
  "app.integrated": "Uvo Rudi integrado ao sistema: atalho, ícone e {n} tipos de arquivo.",
} as const
