// The shared run of the page tests: one browser, one zirn-server (pointed at
// a fake Ollama through OLLAMA_HOST), one scripted stream peer and a work
// folder for documents, set up once; and the helpers the tests share.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { eventually, launchBrowser, openPage } from "./browser.mjs";
import { startFakeOllama } from "./fake_ollama.mjs";
import { startStreamPeer } from "./stream_peer.mjs";
import { startServer } from "./zirn_server.mjs";

// Filled by setUpRun's `before`: browser, server, ollama, streams, work.
export const run = {};

export function setUpRun() {
  before(async () => {
    run.work = await mkdtemp(join(tmpdir(), "zirn-web-files-"));
    run.ollama = await startFakeOllama();
    run.server = await startServer({ env: { OLLAMA_HOST: run.ollama.url } });
    run.streams = await startStreamPeer();
    run.browser = await launchBrowser();
  });
  after(async () => {
    await sharedSession?.close();
    await run.browser?.close();
    await run.server?.stop();
    await run.ollama?.stop();
    await run.streams?.stop();
    if (run.work) await rm(run.work, { recursive: true, force: true });
  });
}

export async function api(path, options = {}) {
  const response = await fetch(run.server.url + path, options);
  return response.json();
}

// Waits until the server is not indexing (a page loaded meanwhile would
// poll its state every 2 s).
export async function serverIdle() {
  await eventually(async () => assert.equal((await api("/stats")).indexing, false));
}

// A page on the server; the test body runs with it and the page must end
// without CSP reports or script errors. Tests without options of their own
// share one tab, freshly loaded, with the previous test's routes and
// listeners gone (a new tab costs seconds on a busy machine).
let sharedSession = null;

async function freshSharedSession() {
  if (!sharedSession) {
    sharedSession = await openPage(run.browser, null);
  } else {
    await sharedSession.page.unrouteAll({ behavior: "ignoreErrors" });
    sharedSession.page.removeAllListeners("request");
  }
  Object.assign(sharedSession, { problems: [], dialogs: [], onDialog: (dialog) => dialog.dismiss() });
  sharedSession.response = await sharedSession.page.goto(run.server.url, { waitUntil: "load" });
  return sharedSession;
}

export async function withPage(options, body) {
  const shared = Object.keys(options).length === 0;
  const session = shared ? await freshSharedSession() : await openPage(run.browser, options.url ?? run.server.url, options);
  try {
    await body(session.page, session);
    assert.deepEqual(session.problems, [], "CSP reports or script errors");
  } finally {
    if (!shared) await session.close();
  }
}

// Requests of the page to `path` (pathname), with their bodies.
export function recordRequests(page, pathname) {
  const seen = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname === pathname) seen.push({ method: request.method(), url, body: request.postData() });
  });
  return seen;
}

// Asks `question` with `topK` in the chunk-count field ("" = exhaustive),
// once the answer before is complete (the button is enabled again).
export async function ask(page, question, topK) {
  await eventually(async () => assert.equal(await page.isEnabled("#chat-btn"), true, "the answer before is complete"));
  await page.fill("#chat-topk", topK);
  await page.fill("#chat-input", question);
  await page.press("#chat-input", "Enter");
}

// The newest meta line of the Ask transcript.
export function lastMeta(page) {
  return page.locator("#terminal > .meta").last();
}
