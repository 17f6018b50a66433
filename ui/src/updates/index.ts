export {
  announceNewVersion,
  checkForUpdates,
  installUpdateOnClose,
  openWhatsNew,
  startUpdateChecks,
  whatsNewVersion,
} from './state'
