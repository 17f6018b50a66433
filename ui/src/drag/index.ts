// Dragging tabs and files inside the page, between windows, and out to other programs; files
// dropped on the window by other programs.
export { registerDropTarget, hitTest, isRemotePath, type DragPayload, type DropTarget, type DropTargetSource } from './registry'
export { startDrag, setDragServices, type DragServices } from './drag'
export { tabPlace, landingIndex, type TabPlace } from './tabs'
export { windowUnderPointer, listenForWindowDrags, type WindowHit } from './windows'
