// Status bar: what re-reading a file in another encoding can report.
export default {
  'open.lossy': '{name} has bytes that are invalid in {encoding}; they show as “�”.',
}
