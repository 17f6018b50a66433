// Extension packages in the interface: the packages dialog and its store.
export { default as PackagesDialog } from './PackagesDialog.vue'
export { noteNpmLine, packageHooks, packagesOpen, installNpmDependencies, readNode } from './state'
