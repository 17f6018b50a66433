// The back-end facade every module of the front end calls.

import { shell } from '../shell';
import { createBackend, type Backend } from './facade';
import { createMockBackend } from './mock';

export type { Backend } from './facade';
export type { OpenedText } from './wire';
export { readableName } from './wire';

// A development page without any shell runs on the in-memory back end; tests watch the real
// facade over their own transport, and a shipped build has no mock at all (the constant folds
// away, and the module with it).
const onMock = import.meta.env.DEV && import.meta.env.MODE !== 'test' && shell().kind === 'memory';

export const backend: Backend = onMock ? createMockBackend() : createBackend(shell());
