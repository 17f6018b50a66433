// Reads the method table (methods.ts) into rows the facade is built from.

import { commandMethods, eventMethods } from './methods';

export interface Field {
  name: string;
  optional: boolean; // sent as null when left out
  fallback?: unknown; // sent instead when left out
}

export type Param =
  | ({ kind: 'value' } & Field)
  | { kind: 'spread'; fields: Field[] }
  | { kind: 'channel'; key: string; reduce: 'none' | 'line' | 'exit' | 'search' };

export type Shape = 'plain' | 'text' | 'meta' | 'buffer' | 'options' | 'record';

export interface CommandRow {
  method: string;
  command: string;
  params: Param[];
  shape: Shape;
  addsWindow: boolean;
}

export interface EventRow {
  method: string;
  event: string;
  /** "payload": the handler gets the payload; a list: one argument per payload field. */
  gives: 'payload' | string[];
}

export function snakeCase(method: string): string {
  return method.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

function splitTopLevel(text: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth--;
    else if (c === ',' && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts.map((p) => p.trim()).filter((p) => p !== '');
}

function parseField(text: string): Field {
  const withDefault = /^(\w+)\s*=\s*(.+)$/.exec(text);
  if (withDefault) return { name: withDefault[1], optional: false, fallback: JSON.parse(withDefault[2]) };
  const plain = /^(\w+)(\?)?$/.exec(text);
  if (!plain) throw new Error(`method table: bad parameter "${text}"`);
  return { name: plain[1], optional: plain[2] === '?' };
}

function parseParam(text: string): Param {
  if (text.startsWith('{')) return { kind: 'spread', fields: splitTopLevel(text.slice(1, -1)).map(parseField) };
  const channel = /^(\w+):\s*channel(?:\.(line|exit|search))?$/.exec(text);
  if (channel) return { kind: 'channel', key: channel[1], reduce: (channel[2] as 'line' | 'exit' | 'search') ?? 'none' };
  return { kind: 'value', ...parseField(text) };
}

const SHAPES: Record<string, Shape> = {
  '>text': 'text',
  '>meta': 'meta',
  '>buffer': 'buffer',
  '>options': 'options',
  '>record': 'record',
};

export function parseCommandRow(line: string): CommandRow {
  const match = /^(\w+)\((.*)\)\s*(.*)$/.exec(line);
  if (!match) throw new Error(`method table: bad line "${line}"`);
  const [, method, params, flagText] = match;
  let shape: Shape = 'plain';
  let addsWindow = false;
  for (const flag of flagText.split(/\s+/).filter(Boolean)) {
    if (flag === '+window') addsWindow = true;
    else if (SHAPES[flag]) shape = SHAPES[flag];
    else throw new Error(`method table: bad flag "${flag}" in "${line}"`);
  }
  return { method, command: snakeCase(method), params: splitTopLevel(params).map(parseParam), shape, addsWindow };
}

function lines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export const commandRows: CommandRow[] = lines(commandMethods).map(parseCommandRow);

export const eventRows: EventRow[] = lines(eventMethods).map((line) => {
  const [method, event, ...gives] = line.split(/\s+/);
  return { method, event, gives: gives[0] === 'payload' ? 'payload' : gives };
});

export const pickerMethods = ['pickFile', 'pickFiles', 'pickFolder', 'pickSavePath'] as const;
