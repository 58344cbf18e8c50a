// Settings on a server whose Ollama is not at the default address: the
// address comes from POST /config alone (OLLAMA_HOST points at a closed
// port). Changing the model with the page's Configure keeps that address,
// and the next answer comes from the same Ollama.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { eventually, launchBrowser, openPage, text, toast } from "./support/browser.mjs";
import { startFakeOllama } from "./support/fake_ollama.mjs";
import { startServer } from "./support/zirn_server.mjs";

const run = {};

async function post(path, body) {
  const response = await fetch(run.server.url + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

before(async () => {
  run.work = await mkdtemp(join(tmpdir(), "zirn-web-address-"));
  run.ollama = await startFakeOllama();
  run.server = await startServer({ env: { OLLAMA_HOST: "127.0.0.1:9" } });
  run.browser = await launchBrowser();
});

after(async () => {
  await run.browser?.close();
  await run.server?.stop();
  await run.ollama?.stop();
  if (run.work) await rm(run.work, { recursive: true, force: true });
});

test("Configure on the page keeps the Ollama address saved through POST /config", async () => {
  await writeFile(join(run.work, "tides.txt"), "Tides rise twice a day as the moon pulls the sea.\n");
  assert.equal((await post("/ingest", { paths: [run.work] })).status, 200);
  const configured = await post("/config", { provider: "ollama", model: "tiny:latest", base_url: run.ollama.url });
  assert.equal(configured.status, 200, JSON.stringify(configured.body));

  const session = await openPage(run.browser, run.server.url);
  try {
    const { page } = session;
    await eventually(async () => assert.equal(await text(page, "#llm-status"), "configured"));
    await eventually(async () => assert.equal(await page.inputValue("#llm-model"), "tiny:latest"));
    const posted = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/config" && request.method() === "POST") posted.push(request.postData());
    });
    await page.selectOption("#llm-model", "llama3.2:3b");
    await page.click("#config-btn");
    await eventually(async () => assert.equal(await text(page, "#llm-status"), "ollama/llama3.2:3b"));
    await toast(page, "LLM configured: ollama/llama3.2:3b");
    assert.equal(JSON.parse(posted[0]).base_url, run.ollama.url);

    const before = run.ollama.state.requests.length;
    await page.fill("#chat-topk", "3");
    await page.fill("#chat-input", "When do tides rise?");
    await page.press("#chat-input", "Enter");
    const response = page.locator("#terminal .response").last();
    await eventually(async () => assert.ok((await response.textContent()).includes("zebra")));
    assert.doesNotMatch(await response.textContent(), /Cannot connect/);
    const chats = run.ollama.state.requests.slice(before).filter((request) => request.path === "/api/chat");
    assert.ok(chats.length > 0, "the answer came from the saved Ollama");
    for (const chat of chats) assert.equal(chat.body.model, "llama3.2:3b");
    assert.deepEqual(session.problems, [], "CSP reports, script errors or requests beyond 127.0.0.1");
  } finally {
    await session.close();
  }
});
