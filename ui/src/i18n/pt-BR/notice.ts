export default {
  "notice.pathCopied": "Caminho copiado.",
  "notice.fullScreenRefused": "O navegador não permitiu tela cheia para esta página; use a tecla de tela cheia do próprio navegador (F11).",
  "notice.clipboardRefused": "O navegador não deixa esta página ler a área de transferência; cole com Ctrl+V e depois use Reindentar linhas no texto colado.",
  "notice.clipboardReadRefused": "O navegador não deixa esta página ler a área de transferência; permita-o nas configurações do site ou cole com o Colar do próprio navegador.",
  "notice.clipboardWriteRefused": "O navegador não deixou esta página escrever na área de transferência; nada foi copiado, e um Recortar deixou o texto no lugar.",
} as const
