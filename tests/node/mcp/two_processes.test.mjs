// zirn-server and zirn-mcp on one data folder at the same time: what one
// ingests, the other lists and finds without a restart; the bridge answers
// with the LLM the server saved.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { EVENT_WAIT_MS, connectStdio, startServer, tempDir, toolJson, until, writeText } from './helpers.mjs';

// An Ollama stand-in on loopback: every chat gets one streamed reply.
async function fakeOllama(t, answer) {
  const server = http.createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      response.write(`${JSON.stringify({ message: { role: 'assistant', content: answer }, done: false })}\n`);
      response.end(`${JSON.stringify({ message: { role: 'assistant', content: '' }, done: true, eval_count: 3 })}\n`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}`;
}

async function post(base, route, body) {
  const reply = await fetch(`${base}${route}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `${route}: ${await reply.clone().text()}`);
  return reply.json();
}

async function searchServer(base, query) {
  const reply = await fetch(`${base}/search?q=${encodeURIComponent(query)}`);
  return (await reply.json()).results;
}

test('each process sees what the other ingests', async (t) => {
  const root = tempDir(t, 'zirn-two-');
  const data = path.join(root, 'data');
  writeText(path.join(root, 'a', 'quokkas.txt'), 'Quokkas live on Rottnest Island near Perth.');
  writeText(path.join(root, 'b', 'axolotls.txt'), 'Axolotls keep their gills for their whole life.');
  const ollama = await fakeOllama(t, 'Quokkas live on Rottnest Island [1].');

  const server = await startServer(t, data, root);
  await post(server.base, '/config', { provider: 'ollama', model: 'tiny', base_url: ollama });
  const { client } = await connectStdio(t, data, root);
  const call = async (name, args = {}) => toolJson(await client.callTool({ name, arguments: args }));

  // Bridge -> server: the server's index catches up on its own.
  await call('ingest', { paths: [path.join(root, 'a')] });
  const found = await until(async () => (await searchServer(server.base, 'quokkas')).length > 0, EVENT_WAIT_MS,
    'the server to find what the bridge ingested');
  assert.ok(found);
  const serverSources = (await (await fetch(`${server.base}/sources`)).json()).sources;
  assert.deepEqual(serverSources.map((source) => source.name), ['a']);

  // Server -> bridge: the next tool call already sees it.
  await post(server.base, '/ingest', { paths: [path.join(root, 'b')] });
  const hits = await call('search', { query: 'axolotls gills' });
  assert.equal(hits[0].source, path.join(root, 'b', 'axolotls.txt'));
  assert.deepEqual((await call('list_sources')).map((source) => source.name), ['a', 'b']);

  // A removal travels too.
  await call('delete_source', { name: 'a' });
  await until(async () => (await searchServer(server.base, 'quokkas')).length === 0, EVENT_WAIT_MS,
    'the server to drop what the bridge removed');

  // The bridge answers with the provider the server saved.
  await post(server.base, '/ingest', { paths: [path.join(root, 'a')] });
  const answered = await call('query', { query: 'Where do quokkas live?' });
  assert.equal(answered.answer, 'Quokkas live on Rottnest Island [1].');
});
