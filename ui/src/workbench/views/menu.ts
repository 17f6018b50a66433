// The window's one context menu is the commands' menu layer; the workbench's menus build its items.
export { closeContextMenu, contextMenuState, openContextMenu, type MenuItem } from '../../commands/menus/menu'
