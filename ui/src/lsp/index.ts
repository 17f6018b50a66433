// Language servers for the editor: the clients, their documents, and their features.
export { LanguageClient, exitText, type ClientStatus } from './client'
export { installLanguageFeatures, serverCompletion } from './editor'
export { findUsages, gotoDefinition } from './navigation'
export { parameterInfo, quickDocumentation } from './info'
export { renameSymbol } from './rename'
export {
  diagnosticsVersion,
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
