export { associationsDialogOpen, offerAssociations, openAssociationsDialog } from './state'
