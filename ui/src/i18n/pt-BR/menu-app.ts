// A entrada de código do menu do aplicativo.
export default {
  'menu.rudi': 'Código',
}
