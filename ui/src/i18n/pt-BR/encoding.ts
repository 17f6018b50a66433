export default {
  "encoding.title": "Codificação: escolha outra para ler o arquivo de outro jeito",
} as const
