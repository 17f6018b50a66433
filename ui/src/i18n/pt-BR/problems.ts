// A ferramenta de problemas e as contagens de problemas.
export default {
  'problems.empty': 'Nenhum problema nos arquivos abertos.',
  'problems.errors.one': '{count} erro',
  'problems.errors.other': '{count} erros',
  'problems.warnings.one': '{count} aviso',
  'problems.warnings.other': '{count} avisos',
  'problems.infos.one': '{count} outro problema',
  'problems.infos.other': '{count} outros problemas',
  'problems.openHint': 'Mostrar a ferramenta de problemas',
  'problems.fileClean': 'Nenhum problema encontrado neste arquivo',
  'problems.sev.error': 'Erro',
  'problems.sev.warning': 'Aviso',
  'problems.sev.info': 'Informação',
  'problems.sev.hint': 'Dica',
} as const
