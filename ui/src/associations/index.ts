export { associationsDialogOpen, learnAppImage, offerAssociations, openAssociationsDialog, runsAsAppImage } from './state'
