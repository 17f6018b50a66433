// Large files, for the rest of the front end: a tab's binding to its view. The view and its
// controller are a chunk loaded with the first large tab shown.
export { bindLargeView } from './actions'
