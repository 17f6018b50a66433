export { analysisHeight, setAnalysisHeight, openAnalysisPanel, analyzePath, analysisStartPath, analysis } from './store'
