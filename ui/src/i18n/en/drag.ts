export default {
  "drag.tabHere": "Put the tab here",
  "drag.moveTo": "Move to {name}",
  "drag.copyTo": "Copy to {name}",
  "drag.uploadTo": "Send to {name} on the server",
  "drag.downloadTo": "Download to {name}",
  "drag.items": "{count} items",
  "drag.outTooBig": "Too much to drag out of the window ({detail}).",
  "drag.outFailed": "Could not drag the files out: {detail}",
} as const
