// The back-end facade every module of the front end calls.

import { shell } from '../shell';
import { createBackend, type Backend } from './facade';

export type { Backend } from './facade';
export type { OpenedText } from './wire';

export const backend: Backend = createBackend(shell());
