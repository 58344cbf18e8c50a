// The MCP search tool over stdio against GET /search over HTTP, in the same
// run, on the same data folder and the same queries: calls per second and
// p50 / p95 latency of each, one call at a time, alternating which goes
// first. Every query is asked once per route (no cache answers a loop).
//   node bench/mcp_bench.mjs BUILD_DIR DATA_DIR QUERIES.tsv [COUNT]
// DATA_DIR must already hold the corpus (server_bench load DATA_DIR CHUNKS.jsonl).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const [buildDir, dataDir, queriesFile, countArg] = process.argv.slice(2);
if (!buildDir || !dataDir || !queriesFile) {
  console.error('usage: node bench/mcp_bench.mjs BUILD_DIR DATA_DIR QUERIES.tsv [COUNT]');
  process.exit(2);
}
const count = Number(countArg ?? 200);
const TOP_K = 20;
const WARMUP = 10;

const queries = fs.readFileSync(queriesFile, 'utf8').split('\n')
  .map((line) => line.split('\t').pop().trim()).filter((query) => query.length > 0);
const unique = [...new Set(queries)];
if (unique.length < WARMUP + 1) throw new Error('too few queries');
const measured = unique.slice(WARMUP, WARMUP + count);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zirn-mcp-bench-home-'));
const env = { PATH: process.env.PATH, HOME: home, ZIRN_DATA_DIR: dataDir };

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// zirn-mcp over stdio with raw JSON-RPC: one request at a time.
function startBridge() {
  const child = spawn(path.join(buildDir, 'bin', 'zirn-mcp'), [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
  });
  return { child, request };
}

function percentile(values, share) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(share * (sorted.length - 1)))];
}

const port = await freePort();
const server = spawn(path.join(buildDir, 'bin', 'zirn-server'), [],
  { env: { ...env, ZIRN_PORT: String(port), ZIRN_HOST: '127.0.0.1' }, stdio: 'ignore' });
const base = `http://127.0.0.1:${port}`;
const bridge = startBridge();
try {
  await bridge.request('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '0' } });
  for (;;) {  // both indexes built
    let healthy = false;
    try { healthy = (await fetch(`${base}/health`)).status === 200; } catch { /* starting */ }
    const stats = await bridge.request('tools/call', { name: 'get_stats', arguments: {} });
    if (healthy && JSON.parse(stats.result.content[0].text).indexed) break;
    await sleep(200);
  }
  const viaBridge = async (query) => {
    const reply = await bridge.request('tools/call', { name: 'search', arguments: { query, top_k: TOP_K } });
    if (reply.result?.isError) throw new Error(reply.result.content[0].text);
  };
  const viaHttp = async (query) => {
    const reply = await fetch(`${base}/search?q=${encodeURIComponent(query)}&top_k=${TOP_K}`);
    if (reply.status !== 200) throw new Error(`HTTP ${reply.status}`);
    await reply.arrayBuffer();
  };
  for (const query of unique.slice(0, WARMUP)) {
    await viaBridge(query);
    await viaHttp(query);
  }
  const times = { mcp: [], http: [] };
  const timed = async (name, call, query) => {
    const start = process.hrtime.bigint();
    await call(query);
    times[name].push(Number(process.hrtime.bigint() - start) / 1e6);
  };
  for (const [index, query] of measured.entries()) {
    if (index % 2 === 0) {
      await timed('mcp', viaBridge, query);
      await timed('http', viaHttp, query);
    } else {
      await timed('http', viaHttp, query);
      await timed('mcp', viaBridge, query);
    }
  }
  const line = (name) => {
    const total = times[name].reduce((sum, value) => sum + value, 0);
    return `${name.padEnd(5)} ${(times[name].length / (total / 1000)).toFixed(1).padStart(8)} calls/s` +
      `  p50 ${percentile(times[name], 0.5).toFixed(2)} ms  p95 ${percentile(times[name], 0.95).toFixed(2)} ms`;
  };
  console.log(`${measured.length} queries, top_k ${TOP_K}, one call at a time`);
  console.log(line('mcp'));
  console.log(line('http'));
  console.log(`mcp/http p50 ratio ${(percentile(times.mcp, 0.5) / percentile(times.http, 0.5)).toFixed(2)}` +
    `  p95 ratio ${(percentile(times.mcp, 0.95) / percentile(times.http, 0.95)).toFixed(2)}`);
  console.log(`load average: ${os.loadavg().map((value) => value.toFixed(2)).join(' ')}`);
} finally {
  bridge.child.stdin.end();
  bridge.child.kill('SIGTERM');
  server.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}
