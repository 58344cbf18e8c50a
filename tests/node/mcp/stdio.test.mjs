// zirn-mcp over stdio, driven by the official MCP SDK client: the
// handshake, the registry, every tool and resource, errors as tool errors,
// and a protocol channel no library output can corrupt.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import {
  EVENT_WAIT_MS, childEnv, connectStdio, mcpProgram, onEnd, stopChild, tempDir, toolErrorText, toolJson, writeText,
} from './helpers.mjs';

const TOOL_NAMES = [
  'search', 'query', 'ingest', 'list_sources', 'delete_source', 'get_stats', 'store_memory', 'recall_memory',
  'search_explain', 'set_weights', 'get_weights', 'set_source_authority', 'get_authority_summary',
  'set_working_memory', 'get_working_memory',
];

function library(root) {
  const folder = path.join(root, 'library');
  writeText(path.join(folder, 'otters.txt'), 'Sea otters hold hands while they sleep so they do not drift apart.');
  writeText(path.join(folder, 'narwhals.md'), '# Narwhals\n\nThe narwhal tusk is a tooth that senses the water.');
  return folder;
}

test('handshake names the server and lists fifteen tools and two resources', async (t) => {
  const root = tempDir(t, 'zirn-mcp-stdio-');
  const { client } = await connectStdio(t, path.join(root, 'data'), root);
  assert.deepEqual(client.getServerVersion(), { name: 'ZIRN', version: client.getServerVersion().version });
  assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+$/);
  assert.equal(client.getInstructions(),
    'The memory layer for AI agents. Search documents, store facts, recall knowledge.');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), TOOL_NAMES);
  const search = tools.find((tool) => tool.name === 'search');
  assert.deepEqual(search.inputSchema.required, ['query']);
  assert.equal(search.inputSchema.properties.top_k.default, 20);
  assert.equal(tools.find((tool) => tool.name === 'recall_memory').inputSchema.properties.limit.default, 5);
  const authority = tools.find((tool) => tool.name === 'set_source_authority').inputSchema.properties;
  assert.equal(authority.weight.default, 1.0);
  assert.equal(authority.category.default, 'custom');

  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((resource) => [resource.uri, resource.name]),
    [['zirn://stats', 'resource_stats'], ['zirn://sources', 'resource_sources']]);
  await assert.rejects(client.listPrompts(), (error) => error.code === -32601);
});

test('every tool and resource works on a temporary data folder', async (t) => {
  const root = tempDir(t, 'zirn-mcp-stdio-');
  const folder = library(root);
  const { client } = await connectStdio(t, path.join(root, 'data'), root);
  const call = async (name, args = {}) => client.callTool({ name, arguments: args });

  const added = toolJson(await call('ingest', { paths: [folder] }));
  assert.equal(added.sources_added, 1);
  assert.equal(added.files, 2);

  const sources = toolJson(await call('list_sources'));
  assert.deepEqual(sources.map((source) => [source.name, source.type, source.path]),
    [['library', 'directory', folder]]);
  assert.deepEqual(Object.keys(sources[0]), ['name', 'type', 'path', 'chunks', 'files', 'ingested_at']);

  const hits = toolJson(await call('search', { query: 'narwhal tusk', top_k: 5 }));
  assert.ok(hits.length >= 1);
  assert.equal(hits[0].source, path.join(folder, 'narwhals.md'));
  assert.deepEqual(Object.keys(hits[0]), ['title', 'text', 'score', 'source']);

  const explained = toolJson(await call('search_explain', { query: 'otters' }));
  assert.equal(explained.query, 'otters');
  assert.ok(explained.results.length >= 1);
  assert.ok('base_score' in explained.results[0].signals);

  const answered = toolJson(await call('query', { query: 'Why do otters hold hands?' }));
  assert.equal(answered.answer, null);  // no LLM configured
  assert.ok(answered.results.length >= 1);
  assert.ok(['HIGH', 'MEDIUM'].includes(answered.confidence));

  const weights = toolJson(await call('set_weights', { weights: { phrase: '0.8' } }));
  assert.equal(weights.status, 'ok');
  assert.equal(weights.weights.phrase, 0.8);
  assert.deepEqual(toolJson(await call('get_weights')), { weights: weights.weights, is_default: false });

  assert.deepEqual(toolJson(await call('set_source_authority', { source_file: 'sow.pdf', weight: 1.25 })),
    { source_file: 'sow.pdf', weight: 1.25, category: 'custom' });
  assert.deepEqual(toolJson(await call('get_authority_summary')).custom,
    { count: 1, weight: 1.25, examples: ['sow.pdf'] });

  const memory = toolJson(await call('store_memory', { text: "The client's budget is $50K", tags: ['budget'] }));
  assert.match(memory.memory_id, /^[0-9a-f]{16}$/);
  const recalled = toolJson(await call('recall_memory', { query: 'budget' }));
  assert.equal(recalled[0].memory_id, memory.memory_id);

  assert.deepEqual(toolJson(await call('set_working_memory', { key: 'task_status', value: 'step 2 of 5' })),
    { key: 'task_status', stored: 'step 2 of 5', session_id: 'default' });
  assert.deepEqual(toolJson(await call('get_working_memory', { key: 'task_status', session_id: null })),
    { key: 'task_status', value: 'step 2 of 5', session_id: 'default' });

  const stats = toolJson(await call('get_stats'));
  assert.equal(stats.total_sources, 1);
  assert.equal(stats.total_memories, 1);
  assert.equal(stats.indexed, true);
  assert.deepEqual(Object.keys(stats.pipeline), ['wave', 'spatial', 'wormhole']);

  const statsText = (await client.readResource({ uri: 'zirn://stats' })).contents[0].text;
  assert.ok(statsText.startsWith('{\n  "total_chunks": '), statsText);
  assert.deepEqual(JSON.parse(statsText).total_sources, 1);
  const sourcesText = (await client.readResource({ uri: 'zirn://sources' })).contents[0].text;
  assert.deepEqual(JSON.parse(sourcesText).map((source) => source.name), ['library']);

  assert.deepEqual(toolJson(await call('delete_source', { name: 'library' })).removed, 1);
  assert.deepEqual(toolJson(await call('list_sources')), []);
});

test('failures come back as tool errors and the server keeps serving', async (t) => {
  const root = tempDir(t, 'zirn-mcp-stdio-');
  const { client } = await connectStdio(t, path.join(root, 'data'), root);
  const call = async (name, args = {}) => client.callTool({ name, arguments: args });
  const missing = path.join(root, 'nope');
  const cases = [
    ['search', { query: '   ' }, 'Query cannot be empty'],
    ['delete_source', { name: 'ghost' }, 'Source not found: ghost'],
    ['ingest', { paths: [missing] }, `Path not found or unsupported: ${missing}`],
    ['set_weights', { weights: { phrase: -1 } }, "Weight 'phrase' must be >= 0"],
    ['set_weights', { weights: { phrase: 'Infinity' } }, "Weight 'phrase' must be a number"],
    ['store_memory', { text: '' }, 'Memory text cannot be empty'],
    ['get_working_memory', { key: ' ' }, 'Key cannot be empty'],
    ['set_source_authority', { source_file: '' }, 'source_file is required'],
    ['search', {}, 'Missing required argument: query'],
    ['search', { query: 'x', top_k: 'many' }, 'Invalid argument top_k: expected an integer'],
  ];
  for (const [name, args, message] of cases) {
    assert.equal(toolErrorText(await call(name, args)), message, `${name} ${JSON.stringify(args)}`);
  }
  await assert.rejects(call('no_such_tool'), (error) => error.code === -32602);
  assert.deepEqual(toolJson(await call('list_sources')), []);
});

// Raw newline-delimited JSON-RPC, without the SDK: an old protocol version,
// and every line on standard output is a protocol message although the
// corpus keeper prints progress lines while it ingests.
test('standard output carries protocol messages only', async (t) => {
  const root = tempDir(t, 'zirn-mcp-raw-');
  const folder = library(root);
  const child = spawn(mcpProgram, [], { env: childEnv(path.join(root, 'data'), root), stdio: ['pipe', 'pipe', 'pipe'] });
  onEnd(t, () => stopChild(child));
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = [];
  const replies = new Map();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    const message = JSON.parse(line);
    replies.set(message.id, message);
  });
  const send = (message) => child.stdin.write(`${JSON.stringify(message)}\r\n\n`);
  const reply = (id) => new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (replies.has(id)) return resolve(replies.get(id));
      if (Date.now() - started > EVENT_WAIT_MS) return reject(new Error(`no reply ${id}; stderr: ${stderr}`));
      setTimeout(poll, 20);
    };
    poll();
  });

  send({ jsonrpc: '2.0', id: 'init', method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });
  assert.equal((await reply('init')).result.protocolVersion, '2024-11-05');
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'ingest', arguments: { paths: [folder] } } });
  assert.equal((await reply(2)).result.isError, false);
  child.stdin.write('this is not json\n');
  assert.equal((await reply(null)).error.code, -32700);
  send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'get_stats', arguments: {} } });
  assert.equal(JSON.parse((await reply(3)).result.content[0].text).total_sources, 1);
  child.stdin.end();
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0);

  for (const line of lines) assert.equal(JSON.parse(line).jsonrpc, '2.0', line);
  assert.match(stderr, /\[INGEST\] library: \d+ chunks/);
  assert.match(stderr, /ZIRN tool_bridge starting \(transport=stdio\)\.\.\./);
});

test('--help documents both transports and exits 0; unknown options exit 2', () => {
  const help = spawnSync(mcpProgram, ['--help'], { encoding: 'utf8' });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /Usage: zirn-mcp/);
  assert.match(help.stdout, /--sse/);
  const bad = spawnSync(mcpProgram, ['--bogus'], { encoding: 'utf8' });
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /unknown argument '--bogus'/);
});
