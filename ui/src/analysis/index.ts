export { analysisHeight, setAnalysisHeight, openAnalysisPanel, analyzePath, analysisStartPath, analysis } from './store'
export { default as AnalysisPanel } from './AnalysisPanel.vue'
export { default as AnalysisHead } from './AnalysisHead.vue'
