// Extension packages in the interface: the store behind the packages dialog.
export { noteNpmLine, packageHooks, packagesOpen, installNpmDependencies, readNode } from './state'
