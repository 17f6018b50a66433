// Barra de status: o que a releitura de um arquivo em outra codificação pode informar.
export default {
  'open.lossy': '{name} tem bytes inválidos em {encoding}; eles aparecem como “�”.',
}
