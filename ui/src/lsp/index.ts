// Language servers for the editor: the clients, their documents, and their features.
export { LanguageClient, exitText, type ClientStatus } from './client'
export { gotoDefinition, installLanguageFeatures, serverCompletion } from './editor'
export {
  hasLanguageServer,
  notifyDocumentChanged,
  notifyDocumentSaved,
  problemCounts,
  readyLanguageClients,
  reloadPackageSupport,
  restartLanguageSupport,
  startPackages,
  stopLanguageServers,
  syncOpenDocuments,
} from './servers'
export { pathToUri, uriToPath } from './protocol'
