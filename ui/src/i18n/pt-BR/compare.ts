// Comparação: textos dos fluxos que comparam uma aba com outro arquivo.
export default {
  'compare.pickPlaceholder': 'Escolha o arquivo para comparar',
}
