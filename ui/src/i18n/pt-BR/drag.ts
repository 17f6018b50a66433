export default {
  "drag.tabHere": "Colocar a aba aqui",
  "drag.moveTo": "Mover para {name}",
  "drag.copyTo": "Copiar para {name}",
  "drag.uploadTo": "Enviar para {name} no servidor",
  "drag.downloadTo": "Baixar para {name}",
  "drag.items": "{count} itens",
  "drag.outTooBig": "Grande demais para arrastar para fora da janela ({detail}).",
  "drag.outFailed": "Não foi possível arrastar os arquivos para fora: {detail}",
} as const
