// Comparison: texts of the flows that compare a tab with another file.
export default {
  'compare.pickPlaceholder': 'Choose the file to compare',
}
