// Shared pieces of the MCP client tests: where the programs are, temporary
// folders, the official SDK client over stdio and SSE, and a zirn-server.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.ZIRN_SOURCE_DIR ?? path.resolve(here, '../../..');
export const binDir = path.join(process.env.ZIRN_BINARY_DIR ?? path.join(sourceDir, 'build'), 'bin');
export const mcpProgram = path.join(binDir, 'zirn-mcp');
export const serverProgram = path.join(binDir, 'zirn-server');

// Clean-ups of each test, run once it ends, the last registered first: a
// child stops before the folder it writes into is removed.
const cleanups = new WeakMap();
export function onEnd(t, cleanup) {
  let stack = cleanups.get(t);
  if (!stack) {
    stack = [];
    cleanups.set(t, stack);
    t.after(async () => {
      while (stack.length > 0) await stack.pop()();
    });
  }
  stack.push(cleanup);
}

// A fresh folder, removed when the test ends.
export function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  onEnd(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// How long a test waits for an event that must come before it gives up:
// far past what the event takes on the busiest machine, so only a fault
// (an event that never comes) reaches it.
export const EVENT_WAIT_MS = 120000;

// Resolves once no process has `pid` (at most `timeoutMs`).
async function processGone(pid, timeoutMs = EVENT_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export function writeText(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// The environment every child gets: the data folder passed explicitly (the
// SDK forwards few variables) and a home of its own (no built-in model).
export function childEnv(dataDir, home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home, ZIRN_DATA_DIR: dataDir, ...extra };
}

// The SDK client over stdio, closed when the test ends. Standard error is
// collected in `stderr()`.
export async function connectStdio(t, dataDir, home, { args = [], env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: mcpProgram,
    args,
    env: childEnv(dataDir, home, env),
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'zirn-tests', version: '1.0.0' });
  await client.connect(transport);
  onEnd(t, async () => {
    const { pid } = transport;
    await client.close();  // ends the child without waiting for it
    if (pid) await processGone(pid);
  });
  return { client, transport, stderr: () => stderr };
}

// The JSON a tool call returned (its one text content).
export function toolJson(result) {
  if (result.isError) throw new Error(`tool error: ${result.content?.[0]?.text}`);
  return JSON.parse(result.content[0].text);
}

export function toolErrorText(result) {
  if (!result.isError) throw new Error(`expected a tool error, got ${JSON.stringify(result)}`);
  return result.content[0].text;
}

// Resolves with the first match of `pattern` in the child's standard error.
export function waitForStderr(child, pattern, timeoutMs = EVENT_WAIT_MS) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${pattern}; stderr: ${text}`)), timeoutMs);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code} before ${pattern}; stderr: ${text}`));
    });
  });
}

// Stops a child and waits for it (SIGTERM, then SIGKILL after 5 s).
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// zirn-mcp --sse on a free port, with `env` added to its environment; its
// /sse URL.
export async function startSse(t, dataDir, home, args = [], env = {}) {
  const child = spawn(mcpProgram, ['--sse', '--port', '0', ...args], {
    env: childEnv(dataDir, home, env),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  onEnd(t, () => stopChild(child));
  const match = await waitForStderr(child, /ZIRN MCP over SSE: (\S+)/);
  return { child, url: new URL(match[1]) };
}

export async function connectSse(t, url) {
  const client = new Client({ name: 'zirn-tests', version: '1.0.0' });
  await client.connect(new SSEClientTransport(url));
  onEnd(t, () => client.close());
  return client;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// zirn-server on a free port of 127.0.0.1; resolves once /health answers.
export async function startServer(t, dataDir, home) {
  const port = await freePort();
  const child = spawn(serverProgram, [], {
    env: childEnv(dataDir, home, { ZIRN_PORT: String(port), ZIRN_HOST: '127.0.0.1' }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  onEnd(t, () => stopChild(child));
  const base = `http://127.0.0.1:${port}`;
  await until(async () => {
    try {
      const reply = await fetch(`${base}/health`);
      return reply.status === 200 || reply.status === 503;
    } catch {
      return false;
    }
  }, EVENT_WAIT_MS, 'zirn-server to answer /health');
  return { child, base };
}

// Polls `check` (async, truthy when done) every 50 ms.
export async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
