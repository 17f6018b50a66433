// Every method of the back-end facade, one line each. The facade is built from this table; no
// method is written by hand. A line reads:
//
//   methodName(param, optional?, withDefault = value, {spread?, fields}, key: channel) flags
//
// - the command is the method's name in snake case;
// - `name?` is sent as null when the caller leaves it out; `name = v` sends v instead (JSON);
// - `{a?, b}` is one record parameter whose fields are spread into the arguments;
// - `key: channel` takes a callback from the caller and sends a channel under `key`;
//   `channel.line` hands the callback only each message's `line`, `channel.exit` only the
//   `rudi` of records whose `type` is "exit", `channel.search` a search's records with its
//   binary batches read into {kind: "batch", matches, limited?};
// - flags: `>text` decodes the binary opened-text reply; `>meta` and `>buffer` send the first
//   text as a raw body with the "x-meta" or "x-buffer" header; `>options` sends the parameters
//   as one record `options`; `>record` sends the one parameter as the arguments record itself;
//   `+window` adds the calling window's label as `window`.

export const commandMethods = `
fsCreateFile(path)
fsCreateDir(path)
fsRename(from, to)
fsMove(paths, target)
fsTrash(paths)
fsDuplicate(path)
fsCopy(paths, target)
fsCopyInto(paths, target, overwrite)
fsCopyTo(from, to, overwrite)
fsExists(paths)
fsReveal(path)

treeList(path, filters)
treeWatch(roots)

textOpen(path, {maxBytes?, maxLine?, encoding?, forceText?}) >text
textSave(text, meta) >meta
textChanged(path, expected)

bufferSnapshot(id, text) >buffer
bufferAppend(id, entries)
bufferRead(id)
bufferRemove(id)
buffersKeepOnly(ids, window?)

undoWrite(id, text) >buffer
undoRead(id)

sessionRead(window?)
sessionWrite(session, window?)
stateFlushed()

windowsRead()
windowsWrite(list)
windowOpen(key, title)

historyAdd(path, text, kind, days)
historyList(path)
historyRead(path, id)

findInFiles(request, channel: channel.search)
findCancel(id)
replaceInFiles(paths, request, replacement, open?)

filesIndex(roots, filters)
filesInvalidate()
filesQuery(query, limit)

compareFolders(left, right, skip, channel: channel)
compareLarge(left, right, options, channel: channel)
compareCancel(id)

diffHunks(old, new, options?)
diffWords(pairs)
diffUnified(old, new, oldName, newName)

gitStatus(dir)
gitRun(top, args, input?)
gitHeadText(path)
gitRepositories(dir)

largeOpen(path)
largeOpenRemote(connection, path, uri, readonly?, agent?)
largeStatus(id)
largeViewport(id, req)
largeLocateByte(id, offset)
largeClose(id, discard = false)
largeEditState(id)
largeEdit(id, start, end, text, continues)
largeUndo(id)
largeRedo(id)
largeApply(id, ops, continues)
largeLineOp(id, op, selections)
largeSetEncoding(id, encoding)
largeMove(id, offset, motion, {rows = 1, goal?, tabWidth, wrap})
largeMoveMany(id, offsets, motion, {rows = 1, goals = [], tabWidth, wrap})
largeWordAt(id, offset)
largeLineStart(id, line)
largePositionOfOffset(id, offset, tabWidth)
largeText(id, start, end)
largeSplitLines(id, start, end)
largeCopy(id, ranges)
largeCopyText(id, ranges)
largeSqlStructure(id)
largeSave(id, utf8?)
largeSaveProgress(id)
largeSaveCancel(id)
largeSaveRange(id, start, end, path)
largeReplaceAll(id, query, replacement)
largeSetBudget(mb)
largeMemory()
largeRecover(dir, force)
largeDiscardRecovery(dir)
largeFindAll(id, query)
largeSearchStart(id, query)
largeFind(id, query, from, forward)
largeSearchStatus(id)
largeSearchHits(id, from, max)
largeSearchIndexAt(id, offset)
largeSearchClear(id)

clipboardText()
clipboardSetText(text)

sshConnect(spec)
sshDisconnect(id)
sshLive()
sshAnswer(id, answer?)
sshForgetSecrets(id, onlyPassword?)
sshHasSecret(id, onlyPassword?)
sshKeyring()
sshForgetHostKey(host, port)
sshImportOpenssh()
sshTransferCheck(connection, direction, sources, target, targetConnection?)
sshTransfer(job, connection, direction, sources, target, onConflict, progress: channel, targetConnection?, options?)
sshTransferCancel(job)
sshBitviseProfiles(directory)
sshBitviseInstall(spec, profilePath, keyPath, passphrase, keepPassphrase, sexecPath) >options
sshKeysList()
sshKeyGenerate(name, passphrase, comment)
sshKeyInstall(spec, keyPath, passphrase, keepPassphrase)
sshKeyPlaces()
sshKeyCheck(keyPath)
sshKeyExportPpk(keyPath, passphrase, target)
sshList(id, path)
sshStat(id, path)
sshTextOpen(id, path, {maxBytes?, maxLine?, encoding?}) >text
sshTextSave(text, meta) >meta
sshMkdir(id, path)
sshCreateFile(id, path)
sshRename(id, from, to)
sshRemove(id, path)
sshChmod(id, path, mode)
sshChmodTree(id, path, dirMode, fileMode)
sshDragPrepare(id, paths)
sshMultiplexers(id)
sshPersistentSessions(id)
sshPersistentCapture(id, tool, name, lines)
sshPersistentEnd(id, tool, name)
sshGitRepositories(id, dir)
sshGitStatus(id, top, bare?)
sshGitHeadText(id, path)
sshGitTrust(id, top)
sshGitRun(id, top, args, input?)

terminalProfiles()
terminalSpawn({profile?, custom?, remote?, cwd, persist?, integrate?, cols, rows}, output: channel, events: channel.exit)
terminalWrite(id, data)
terminalResize(id, cols, rows)
terminalAck(id, bytes)
terminalKill(id)
terminalReset()
terminalShellPath(style, path)
terminalLocalMultiplexers(profile)
terminalLocalSessions(profile)
terminalLocalEnd(profile, tool, name)
terminalLocalCapture(profile, tool, name, lines)

renameFind(request)
renameApply(files, historyDays)

analysisDetect(connection, path, packages)
analysisRun(connection, root, package)
analysisPhp(connection, root, refresh?)
analysisExec(job, connection, root, spec, args)
analysisCancel(job)
analysisBridge(job, connection, root, package, spec, action, params?)

lspStart(id, program, args, cwd, env?)
lspSend(id, message)
lspStop(id)
nodeInfo(configured)

packagesCatalog(source, proxy?)
packagesInstall(source, id, proxy?)
packagesInstalled()
packagesRemove(id)
packagesRead(id, path)
packagesNpmInstall(id, node, dependencies)

mcpStart(port)
mcpStop()
mcpStatus()
mcpNewToken()
mcpClientConfig(window, format?, ask?)
mcpAntigravityConfig(window, write)

agentReply(id, result)
agentGeminiAuth()
agentAntigravityAuth()
agentCodexLimits(thread)
agentCliFind(program)
agentCliStart(id, program, args, cwd, env, events: channel)
agentCliWrite(id, text)
agentCliCloseInput(id)
agentCliRun(program, args)
agentCliStop(id)
agentCodexFollow(events: channel)
agentCodexUnfollow()
agentApiKeys(custom)
agentApiKeySet(providerId, key, base, proxy)
agentApiKeyDelete(providerId)
agentApiModels(providerId, base, proxy)
agentApiRequest(id, providerId, path, body, base, proxy, events: channel.line)
agentApiCancel(id)
agentApiImage(providerId, body, base, proxy)
agentSaveImage(data, name, dir)
agentScreenshot(rect) +window

remoteStart(hub, events: channel) +window
remotePairRudi() +window
remotePublish(event) +window
remoteBlob(data, mime) +window
remoteApprove(requestId) +window
remoteDeny(requestId) +window
remoteRevoke(deviceId) +window
remoteStop(close) +window

syncFolders()
syncProbe(folder)
syncCreate(folder, password, groups, deviceName)
syncUnlock(folder, secret, recovery)
syncJoin(groups, deviceName)
syncReenter(secret, recovery)
syncStatus()
syncNow()
syncConfigure(groups, deviceName)
syncChangePassword(current, password)
syncRemoveDevice(device, password, newPassword)
syncStop()
syncExport(path, password, groups)
syncImportPreview(path, password)
syncImport(groups)
syncDefaults()

associationsInfo()
associationsApply(choices)
associationsMakeDefault(extensions)

updateCheck(channel, proxy)
updateDownload()
updateInstall(restart?)
releaseNotesPage(proxy)

batchFolder(custom)
batchScripts(custom)
batchRead(custom, path)
batchSaveScript(custom, rel, content, overwrite)
batchSaveLog(custom, script, place, stamp, content)
batchAppendLog(custom, script, name, content)
batchLogs(custom, limit?)

configRead(name)
configWrite(name, text)

sublimePreferences()
sublimeKeymap()

trayConfigure(state) >record
trayHide()

coreVersion()
processMemoryMb()
initialFile()
openArgs()
nearestFolder(path)
imageRead(path)
waitDone(token)
openUrl(url)
openSite(path)
openContact(version)
dragOut(paths)
`;

// Event methods: the method, the event, and what the handler is given of the payload:
// `payload` (the whole payload), a list of payload fields (one argument each), or nothing.
export const eventMethods = `
onTreeChanged tree-changed payload
onOpenArgs open-args payload
onSshPrompt ssh-prompt payload
onSshPromptWithdrawn ssh-prompt-withdrawn payload
onSshStatus ssh-status payload
onSyncStatus sync-status payload
onSyncApplied sync-applied payload
onAgentRequest agent-request payload
onLspMessage lsp-message id message
onLspExit lsp-exit id rudi stderr
onPackagesNpm packages-npm id line
onTrayMcpToggle tray-mcp-toggle
onTrayExit tray-exit
`;
