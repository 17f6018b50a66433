export default {
  "notice.pathCopied": "Caminho copiado.",
} as const
