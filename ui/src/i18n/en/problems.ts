// The problems tool and the problem counts.
export default {
  'problems.empty': 'No problems in the open files.',
  'problems.errors.one': '{count} error',
  'problems.errors.other': '{count} errors',
  'problems.warnings.one': '{count} warning',
  'problems.warnings.other': '{count} warnings',
  'problems.infos.one': '{count} other problem',
  'problems.infos.other': '{count} other problems',
  'problems.openHint': 'Show the problems tool',
  'problems.fileClean': 'No problem found in this file',
  'problems.sev.error': 'Error',
  'problems.sev.warning': 'Warning',
  'problems.sev.info': 'Information',
  'problems.sev.hint': 'Hint',
} as const
