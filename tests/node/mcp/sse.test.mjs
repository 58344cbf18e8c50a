// zirn-mcp --sse with the official SDK client, and its refusal of requests
// that don't come from this machine's own origin.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { connectSse, startSse, tempDir, toolErrorText, toolJson, writeText } from './helpers.mjs';

function rawRequest(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers }, (response) => {
      response.resume();
      resolve(response.statusCode);
      request.destroy();
    });
    request.on('error', reject);
    if (body) request.write(body);
    request.end();
  });
}

test('the SDK client speaks to zirn-mcp over SSE', async (t) => {
  const root = tempDir(t, 'zirn-mcp-sse-');
  writeText(path.join(root, 'notes', 'pangolins.txt'), 'Pangolins roll into a ball when threatened.');
  const { url } = await startSse(t, path.join(root, 'data'), root);
  assert.equal(url.hostname, '127.0.0.1');
  const client = await connectSse(t, url);
  assert.equal(client.getServerVersion().name, 'ZIRN');
  assert.equal((await client.listTools()).tools.length, 15);

  const call = async (name, args = {}) => client.callTool({ name, arguments: args });
  assert.equal(toolJson(await call('ingest', { paths: [path.join(root, 'notes')], name: 'notes' })).files, 1);
  const hits = toolJson(await call('search', { query: 'pangolins' }));
  assert.equal(hits[0].source, path.join(root, 'notes', 'pangolins.txt'));
  assert.equal(toolErrorText(await call('search', { query: '' })), 'Query cannot be empty');
  const listed = JSON.parse((await client.readResource({ uri: 'zirn://sources' })).contents[0].text);
  assert.deepEqual(listed.map((source) => source.name), ['notes']);
  assert.equal(JSON.parse((await client.readResource({ uri: 'zirn://stats' })).contents[0].text).total_sources, 1);
});

test('requests from other origins or host names are refused', async (t) => {
  const root = tempDir(t, 'zirn-mcp-sse-');
  const { url } = await startSse(t, path.join(root, 'data'), root);
  const sse = new URL('/sse', url);
  const cases = [
    ['foreign origin', { Origin: 'http://evil.example' }, 403],
    ['other local port', { Origin: `http://127.0.0.1:${Number(url.port) + 1}` }, 403],
    ['rebound host name', { Host: `evil.example:${url.port}` }, 403],
    ['own origin', { Origin: `http://127.0.0.1:${url.port}` }, 200],
    ['localhost', { Host: `localhost:${url.port}` }, 200],
  ];
  for (const [label, headers, status] of cases) {
    assert.equal(await rawRequest(sse, { headers }), status, label);
  }
  const post = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' };
  assert.equal(await rawRequest(new URL('/messages/?session_id=0000', url), post), 404);
});
