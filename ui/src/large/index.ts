export { default as LargeView } from './LargeView.vue'
export { LargeController, largeViewState, type LargeViewState } from './controller'
export { bindLargeView } from './actions'
