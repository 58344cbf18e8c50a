// zirn-mcp reads documents in worker processes: with the pool's test hook
// pointing it at a worker whose readers crash, hang and swell on purpose
// (chosen by the file's name), the ingest tool skips those files with the
// reason, the bridge keeps answering, and however it is stopped while a
// worker hangs, the worker ends with it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  binDir, connectSse, connectStdio, startSse, tempDir, toolJson, until, writeText,
} from './helpers.mjs';

// Small bounds: a file of a few bytes may use 3 s of CPU (with "2"), and
// its worker is killed at twice that.
function faultyWorkers(cpuSeconds = '2') {
  return {
    ZIRN_TEST_READER_WORKER: path.join(binDir, 'zirn-read-worker-faults'),
    ZIRN_READER_MEMORY_MB: '320',
    ZIRN_READER_MEMORY_BUDGET_MB: '1280',
    ZIRN_READER_CPU_SECONDS: cpuSeconds,
    ZIRN_READER_CPU_SECONDS_PER_MB: '0.001',
  };
}

// A PDF whose page's content stream gives its /Length as a reference to
// itself.
function selfReferringPdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>',
    '<< /Length 4 0 R >>\nstream\nBT /F1 12 Tf 10 10 Td (loop) Tj ET\nendstream',
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((body, index) => {
    const offset = pdf.length;
    pdf += `${index + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const table = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, '0')} 00000 n \n`;
  return `${pdf}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${table}\n%%EOF\n`;
}

// The children of `pid`, of every thread of it.
function childrenOf(pid) {
  const tasks = `/proc/${pid}/task`;
  let children = [];
  for (const task of fs.existsSync(tasks) ? fs.readdirSync(tasks) : []) {
    try {
      children = children.concat(fs.readFileSync(`${tasks}/${task}/children`, 'utf8').split(' ').filter(Boolean));
    } catch {
      // the thread ended meanwhile
    }
  }
  return children.map(Number);
}

// The child of `pid` that holds `file` open, or 0.
function childHolding(pid, file) {
  for (const child of childrenOf(pid)) {
    try {
      for (const fd of fs.readdirSync(`/proc/${child}/fd`)) {
        try {
          if (fs.readlinkSync(`/proc/${child}/fd/${fd}`) === file) return child;
        } catch {
          // closed meanwhile
        }
      }
    } catch {
      // ended meanwhile
    }
  }
  return 0;
}

// Watches `pid` through a pidfd taken now; `ended` resolves true once the
// process has ended, false if it still runs `seconds` later.
async function watchEnd(pid, seconds) {
  const watcher = spawn('python3', ['-c', [
    'import os, select, sys',
    'try:',
    '    fd = os.pidfd_open(int(sys.argv[1]))',
    'except ProcessLookupError:',
    '    print("watching", "ended", flush=True)',  // it ended before the watch began
    '    sys.exit(0)',
    'print("watching", flush=True)',
    'ready, _, _ = select.select([fd], [], [], float(sys.argv[2]))',
    'print("ended" if ready else "running", flush=True)',
  ].join('\n'), String(pid), String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  const lines = new Promise((resolve) => {
    watcher.stdout.on('data', (chunk) => { said += chunk; });
    watcher.on('exit', () => resolve(said));
  });
  await until(() => said.includes('watching') || watcher.exitCode !== null, 10000, 'the pidfd watcher');
  assert.ok(said.includes('watching'), `cannot watch ${pid}: ${said}`);
  return { ended: lines.then((text) => text.includes('ended')) };
}

function skipLine(file, reason) {
  return `  [SKIP] ${file}: reader_error: ${reason}`;
}

test('hostile files are skipped with their reasons while the bridge keeps answering', async (t) => {
  const root = tempDir(t, 'zirn-mcp-workers-');
  const known = path.join(root, 'known');
  writeText(path.join(known, 'heron.txt'), 'Grey herons stalk the marsh at dawn.');
  const folder = path.join(root, 'mixed');
  writeText(path.join(folder, 'otters.json'), '{"otters": "sea otters hold hands while they sleep"}');
  writeText(path.join(folder, 'kingfishers.txt'), 'Kingfishers dive for minnows.');
  const hostile = [
    ['crash.json', 'the reader crashed (signal 11)'],
    ['abort.csv', 'the reader crashed (signal 6)'],
    ['sleep.xml', 'the reader passed its time limit of 22 s'],
    ['swell.json', 'the reader passed its memory limit of 320 MB'],
    ['exit.yaml', 'the reader ended without an answer (exit 3)'],
  ];
  for (let copy = 0; copy < 6; ++copy) hostile.push([`many/${copy}/crash.json`, 'the reader crashed (signal 11)']);
  for (const [name] of hostile) writeText(path.join(folder, name), name.endsWith('.xml') ? '<a/>' : '[1]');
  writeText(path.join(folder, 'length.pdf'), selfReferringPdf());

  // The hanging file's deadline (twice 11 s of CPU) leaves the checks made
  // while it hangs time enough on a busy machine.
  const { client, transport, stderr } = await connectStdio(t, path.join(root, 'data'), root, { env: faultyWorkers('10') });
  const call = async (name, args = {}) => client.callTool({ name, arguments: args });
  assert.equal(toolJson(await call('ingest', { paths: [known] })).files, 1);

  let answered = false;
  const ingesting = call('ingest', { paths: [folder] }).then((result) => { answered = true; return result; });
  const hanging = path.join(folder, 'sleep.xml');
  let busy = 0;
  await until(() => (busy = childHolding(transport.pid, hanging)), 120000, `a worker on ${hanging}`);
  const busyEnd = await watchEnd(busy, 60);
  // Tool calls run one at a time; the protocol is answered meanwhile.
  await client.ping();
  assert.deepEqual((await client.listTools()).tools.length, 15);
  assert.equal(answered, false);

  const added = toolJson(await ingesting);
  assert.equal(added.files, 2);
  assert.equal(await busyEnd.ended, true, 'the hanging worker outlived its deadline');
  for (const [name, reason] of hostile) {
    assert.ok(stderr().includes(skipLine(path.join(folder, name), reason)), `${name}:\n${stderr()}`);
  }
  assert.ok(stderr().includes(`  [SKIP] ${path.join(folder, 'length.pdf')}: `), stderr());
  for (const [query, file] of [['otters', 'otters.json'], ['kingfishers', 'kingfishers.txt'], ['herons', null]]) {
    const sources = toolJson(await call('search', { query, top_k: 5 })).map((hit) => hit.source);
    assert.ok(sources.includes(file ? path.join(folder, file) : path.join(known, 'heron.txt')), `${query}: ${sources}`);
  }
  assert.equal(transport.pid > 0 && childrenOf(transport.pid).length <= 4, true, 'more workers than the budget');
});

// Closing the session (the SDK ends standard input, then sends SIGTERM) and
// SIGTERM to the SSE bridge, each while a worker hangs on a file that may
// use a minute of CPU: the worker ends within seconds.
test('a stopped bridge leaves no worker behind', async (t) => {
  const root = tempDir(t, 'zirn-mcp-stop-');
  const folder = path.join(root, 'hang');
  writeText(path.join(folder, 'notes.txt'), 'Curlews call over the estuary.');
  const hanging = path.join(folder, 'sleep.xml');
  writeText(hanging, '<a/>');
  const stops = [
    ['stdio session closed', async () => {
      const { client, transport } = await connectStdio(t, path.join(root, 'data-stdio'), root,
        { env: faultyWorkers('60') });
      return { client, pid: transport.pid, stop: () => client.close() };
    }],
    ['SSE bridge stopped', async () => {
      const { child, url } = await startSse(t, path.join(root, 'data-sse'), root, [], faultyWorkers('60'));
      const client = await connectSse(t, url);
      // SIGTERM alone: the bridge must end by itself, not by a later SIGKILL.
      const stop = async () => {
        const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
        child.kill('SIGTERM');
        const ended = await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 15000, null))]);
        assert.notEqual(ended, null, 'the SSE bridge still ran 15 s after SIGTERM');
      };
      return { client, pid: child.pid, stop };
    }],
  ];
  for (const [name, open] of stops) {
    const { client, pid, stop } = await open();
    client.callTool({ name: 'ingest', arguments: { paths: [folder] } }).catch(() => {});
    let busy = 0;
    await until(() => (busy = childHolding(pid, hanging)), 120000, `${name}: a worker on ${hanging}`);
    const busyEnd = await watchEnd(busy, 20);
    await stop();
    assert.equal(await busyEnd.ended, true, `${name}: the worker outlived the bridge`);
  }
});
