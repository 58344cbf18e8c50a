// The web page at / in a real browser against the real zirn-server: one
// browser and one server for the run, the tests in page order (the first
// checks the empty start). A fake Ollama (its real protocol) stands in for
// the LLM; a scripted stream peer plays chosen bytes of /query/stream;
// other canned replies are set per test with page.route.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { appendFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, sep } from "node:path";

import { COLOURS, FOREIGN_HOST, colour, eventually, launchBrowser, openPage, screenshot, text, texts } from "./support/browser.mjs";
import { startFakeOllama } from "./support/fake_ollama.mjs";
import { frame, gate, startStreamPeer } from "./support/stream_peer.mjs";
import { startServer } from "./support/zirn_server.mjs";

let browser;
let server;
let ollama;
let streams;
let work;

const IDS = [
  "stats", "auth-bar", "auth-user", "auth-pass", "auth-status", "auth-info", "auth-username",
  "ask-panel", "session-pill", "new-session-btn", "terminal", "chat-empty", "chat-input", "chat-topk", "chat-btn",
  "mode-btn", "search-panel", "clear-results-btn", "query", "search-btn", "search-meta", "ms", "confidence-badge",
  "search-indicators", "results", "source-badge", "source-chips", "ingest-path", "url-options", "crawl-depth",
  "max-pages", "ingest-status", "llm-status", "llm-provider", "llm-model", "llm-key", "config-btn", "search-depth",
  "search-depth-info", "project-instructions", "footer", "browse-modal", "browse-current-path", "browse-list",
  "toast-container",
];

before(async () => {
  work = await mkdtemp(join(tmpdir(), "zirn-web-files-"));
  ollama = await startFakeOllama();
  server = await startServer({ env: { OLLAMA_HOST: ollama.url } });
  streams = await startStreamPeer();
  browser = await launchBrowser();
});

after(async () => {
  await sharedSession?.close();
  await browser?.close();
  await server?.stop();
  await ollama?.stop();
  await streams?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

async function api(path, options = {}) {
  const response = await fetch(server.url + path, options);
  return response.json();
}

// A page on the server; the test body runs with it and the page must end
// without CSP reports or script errors. Tests without options of their own
// share one tab, freshly loaded, with the previous test's routes and
// listeners gone (a new tab costs seconds on a busy machine).
let sharedSession = null;

async function freshSharedSession() {
  if (!sharedSession) {
    sharedSession = await openPage(browser, null);
  } else {
    await sharedSession.page.unrouteAll({ behavior: "ignoreErrors" });
    sharedSession.page.removeAllListeners("request");
  }
  Object.assign(sharedSession, { problems: [], dialogs: [], onDialog: (dialog) => dialog.dismiss() });
  sharedSession.response = await sharedSession.page.goto(server.url, { waitUntil: "load" });
  return sharedSession;
}

async function withPage(options, body) {
  const shared = Object.keys(options).length === 0;
  const session = shared ? await freshSharedSession() : await openPage(browser, options.url ?? server.url, options);
  try {
    await body(session.page, session);
    assert.deepEqual(session.problems, [], "CSP reports or script errors");
  } finally {
    if (!shared) await session.close();
  }
}

function toast(page, matcher) {
  return page.locator(".toast", { hasText: matcher }).first().waitFor({ state: "attached", timeout: 8000 });
}

// Requests of the page to `path` (pathname), with their bodies.
function recordRequests(page, pathname) {
  const seen = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname === pathname) seen.push({ method: request.method(), url, body: request.postData() });
  });
  return seen;
}

async function ask(page, question, topK) {
  await page.fill("#chat-topk", topK);
  await page.fill("#chat-input", question);
  await page.press("#chat-input", "Enter");
}

async function lastMeta(page) {
  return page.locator("#terminal > .meta").last();
}

test("shell and start-up state", async () => {
  const stats = await api("/stats");
  const formats = await api("/formats");
  const served = await (await fetch(server.url + "/")).text();
  const local = served.includes('value="local"');
  await withPage({}, async (page, session) => {
    assert.equal(session.response.status(), 200);
    for (const id of IDS) assert.equal(await page.locator("#" + id).count(), 1, "#" + id);
    assert.equal(await text(page, ".version-badge"), "v" + stats.version);

    await eventually(async () => assert.equal(await text(page, "#stats"), "0 chunks \u00b7 0 sources \u00b7 0 queries"));
    await eventually(async () =>
      assert.equal(
        await text(page, "#footer"),
        `ZIRN v${stats.version} \u00b7 ${formats.supported_count} file types \u00b7 licenses`,
      ),
    );
    const licenses = page.locator("#footer a");
    assert.equal(await licenses.getAttribute("href"), "/licenses");
    assert.equal(await licenses.getAttribute("target"), "_blank");
    assert.equal(await text(page, "#source-badge"), "No sources added yet");
    assert.equal(await text(page, "#llm-status"), "not configured");
    assert.equal(await colour(page, "#llm-status"), COLOURS.amber);
    assert.equal(await page.locator("#config-btn").evaluate((b) => getComputedStyle(b).animationName), "pulse");

    const providers = await page.locator("#llm-provider option").evaluateAll((options) =>
      options.map((o) => [o.value, o.textContent]),
    );
    const expected = [
      ["ollama", "Ollama (local)"],
      ["openai", "OpenAI"],
      ["anthropic", "Anthropic"],
      ["groq", "Groq"],
    ];
    if (local) expected.unshift(["local", "Built-in (no setup)"]);
    assert.deepEqual(providers, expected);
    assert.equal(await page.inputValue("#llm-provider"), expected[0][0]);

    assert.equal(await text(page, ".chat-empty-title"), "Ready to answer questions");
    assert.deepEqual(await texts(page, ".chat-empty-steps li"), [
      "Add files or directories below",
      "Configure your LLM in Settings",
      "Ask anything about your data",
    ]);
    assert.equal(await page.getAttribute("#chat-topk", "title"), "Number of chunks (blank = exhaustive: read ALL)");
    assert.equal(await page.locator("#auth-bar").isVisible(), false);
    assert.equal(await text(page, "#auth-username"), "authenticated");

    // The font service never answers, and nothing waited for it.
    await eventually(() => assert.ok(session.heldRequests.length > 0, "the page asks for its web fonts"));
    assert.match(session.heldRequests[0].request().url(), /display=swap/);
    const bodyFont = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(bodyFont, /^"Plus Jakarta Sans", system-ui/);

    // Sources take 38 % of the two-panel row.
    const row = await page.locator(".two-panels").boundingBox();
    const sources = await page.locator("#sources-panel").boundingBox();
    assert.ok(Math.abs(sources.width / row.width - 0.38) < 0.01, `${sources.width} of ${row.width}`);
    await screenshot(page, "empty-start.png", { fullPage: true });
  });
});

test("ingest: status, toast, chip, statistics; errors; web options", async () => {
  const notes = join(work, "notes");
  await mkdir(join(notes, "deep", "nested"), { recursive: true });
  await writeFile(join(notes, "alpha.txt"), "Alpha notes about the zebra migration across the northern plains.\n");
  const long = "The zebra herd crossed the river at dawn. ".repeat(30);
  await writeFile(join(notes, "deep", "nested", "gamma.txt"), long + "\n");

  await withPage({}, async (page) => {
    await page.fill("#ingest-path", notes);
    await page.press("#ingest-path", "Enter");
    await eventually(async () => assert.match(await text(page, "#ingest-status"), /^\d+ chunks from 2 files \(\d+ms\)$/));
    assert.equal(await colour(page, "#ingest-status"), COLOURS.green);
    const chunks = Number((await text(page, "#ingest-status")).split(" ")[0]);
    await toast(page, `Source added: ${chunks} chunks indexed`);
    assert.equal(await page.inputValue("#ingest-path"), "");

    const chip = page.locator(".chip", { hasText: "notes" });
    await chip.waitFor();
    assert.equal(await chip.locator(".chip-name").textContent(), "notes");
    assert.equal(await chip.locator(".chip-count").textContent(), String(chunks));
    assert.equal(await chip.locator(".chip-refresh").textContent(), "\u21bb");
    assert.equal(await chip.locator(".chip-refresh").getAttribute("title"), "Auto-refresh enabled");
    assert.equal(await chip.locator(".chip-remove").textContent(), "\u00d7");
    assert.equal(await chip.locator(".chip-remove").getAttribute("title"), "Remove source");
    await eventually(async () =>
      assert.equal(await text(page, "#stats"), `${chunks} chunks \u00b7 1 sources \u00b7 0 queries`),
    );
    assert.equal(await text(page, "#source-badge"), `1 sources \u00b7 ${chunks} chunks`);

    const missing = join(work, "no-such-folder");
    await page.fill("#ingest-path", missing);
    await page.click("#ingest-btn");
    await eventually(async () => assert.equal(await text(page, "#ingest-status"), "Path not found: " + missing));
    assert.equal(await colour(page, "#ingest-status"), COLOURS.red);

    // Web options: only for http(s) in any letter case; max_pages only above 0.
    for (const [typed, shown] of [["HTTPS://example.org/a", true], ["ftp://example.org", false], ["  http://a", true], ["/srv/http://x", false]]) {
      await page.fill("#ingest-path", typed);
      assert.equal(await page.locator("#url-options").isVisible(), shown, typed);
    }
    const bodies = [];
    await page.route("**/ingest", async (route) => {
      bodies.push(route.request().postDataJSON());
      await route.fulfill({ json: { chunks: 0, files: 0, index_time_ms: 0.4 } });
    });
    const cases = [
      ["HTTPS://example.org/a", "2", "", { paths: ["HTTPS://example.org/a"], crawl_depth: 2 }],
      ["https://example.org/b", "0", "0", { paths: ["https://example.org/b"], crawl_depth: 0 }],
      ["http://example.org/c", "1", "25", { paths: ["http://example.org/c"], crawl_depth: 1, max_pages: 25 }],
      [notes + sep, "3", "25", { paths: [notes + sep] }],
    ];
    for (const [path, depth, maxPages, want] of cases) {
      await page.fill("#ingest-path", path);
      if (await page.locator("#url-options").isVisible()) {
        await page.selectOption("#crawl-depth", depth);
        await page.fill("#max-pages", maxPages);
      }
      await page.click("#ingest-btn");
      await eventually(async () => assert.deepEqual(bodies.at(-1), want, path));
    }
    const before = bodies.length;
    await page.fill("#ingest-path", "   ");
    await page.click("#ingest-btn");
    await page.waitForTimeout(200);
    assert.equal(bodies.length, before, "a blank path sends nothing");
  });
});

test("refresh answers up to date or the change; remove asks first", async () => {
  const extra = join(work, "extra");
  await mkdir(extra);
  await writeFile(join(extra, "one.txt"), "An extra source to remove.\n");
  await api("/ingest", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ paths: [extra] }) });

  await withPage({}, async (page, session) => {
    const sourceLoads = recordRequests(page, "/sources");
    const notes = page.locator(".chip", { hasText: "notes" });
    await notes.waitFor();
    const loadsBefore = sourceLoads.length;
    await notes.locator(".chip-refresh").click();
    await toast(page, "Refreshing notes...");
    await toast(page, "notes is up to date");
    await page.waitForTimeout(300);
    assert.equal(sourceLoads.length, loadsBefore, "an up-to-date refresh does not reload the state");

    await appendFile(join(work, "notes", "alpha.txt"), "\nA new paragraph about zebra stripes and their patterns.\n");
    await notes.locator(".chip-refresh").click();
    await toast(page, /^Refreshed: \+\d+ -\d+ chunks$/);

    const extraChip = page.locator(".chip", { hasText: "extra" });
    session.onDialog = (dialog) => dialog.dismiss();
    await extraChip.locator(".chip-remove").click();
    await eventually(async () =>
      assert.deepEqual(session.dialogs.at(-1), { type: "confirm", message: 'Remove source "extra" and all its chunks?' }),
    );
    await page.waitForTimeout(200);
    assert.equal(await extraChip.count(), 1, "dismissed: the chip stays");
    session.onDialog = (dialog) => dialog.accept();
    await extraChip.locator(".chip-remove").click();
    await toast(page, "Source removed");
    await eventually(async () => assert.equal(await extraChip.count(), 0));
  });
  assert.deepEqual((await api("/sources")).sources.map((s) => s.name), ["notes"]);
});

test("sources without a name offer no action; a failed removal is not reported as done", async () => {
  await withPage({}, async (page, session) => {
    await page.route((url) => url.pathname === "/sources", (route) =>
      route.request().method() === "GET"
        ? route.fulfill({ json: { sources: [{ name: "", chunks: 3, watch: true }, { name: "gone", chunks: 1, watch: false }] } })
        : route.fulfill({ status: 404, json: { error: "Source not found: gone", detail: "Source not found: gone" } }),
    );
    await page.reload();
    const unnamed = page.locator(".chip", { hasText: "(no name)" });
    await unnamed.waitFor();
    assert.equal(await unnamed.locator("button").count(), 0);
    const gone = page.locator(".chip", { hasText: "gone" });
    assert.equal(await gone.locator(".chip-refresh").count(), 0, "no refresh icon without watch");
    session.onDialog = (dialog) => dialog.accept();
    await gone.locator(".chip-remove").click();
    await toast(page, "Remove failed: Source not found: gone");
    assert.equal(await page.locator(".toast", { hasText: "Source removed" }).count(), 0);
  });
});

test("search: cards, confidence badge, indicators, no results, clear", async () => {
  await withPage({}, async (page) => {
    await page.fill("#query", "zebra herd river");
    await page.press("#query", "Enter");
    const card = page.locator(".result-card", { hasText: "gamma.txt" }).first();
    await card.waitFor();
    assert.equal(await card.locator(".result-source").evaluate((e) => e.firstChild.textContent), "deep/nested/gamma.txt");
    assert.equal(await card.locator(".result-source .muted").textContent(), ":1");
    assert.match(await card.locator(".result-score").textContent(), /^\d+\.\d\d$/);
    const cardText = await card.locator(".result-text").textContent();
    assert.equal(cardText.length, 400);
    assert.ok(cardText.startsWith("The zebra herd crossed"));
    assert.ok((await card.locator(".result-text").boundingBox()).height <= 100);
    assert.equal(await page.locator("#search-meta").isVisible(), true);
    assert.match(await text(page, "#ms"), /^\d+$/);
    assert.equal(await text(page, "#search-btn"), "Search");
    assert.equal(await page.isEnabled("#search-btn"), true);
    await screenshot(page, "search-results.png", { fullPage: true });

    const levels = [["HIGH", COLOURS.green], ["MEDIUM", COLOURS.amber], ["LOW", COLOURS.red], ["NONE", COLOURS.muted]];
    for (const [level, want] of levels) {
      await page.route("**/search?*", (route) =>
        route.fulfill({
          json: {
            latency_ms: 3.6,
            confidence: level,
            expanded_query: "zebra OR equine",
            remembered: true,
            results: [{ source: "C:\\data\\a\\b\\c.txt", line: 0, score: 1, text: "canned" }],
          },
        }),
      );
      await page.click("#search-btn");
      await eventually(async () => assert.equal(await text(page, "#confidence-badge"), level));
      assert.equal(await colour(page, "#confidence-badge"), want, level);
      assert.equal(await text(page, "#ms"), "4");
      assert.deepEqual(await texts(page, "#search-indicators span"), ["expanded: zebra OR equine", "remembered query"]);
      assert.equal(await colour(page, "#search-indicators .indigo"), COLOURS.indigo);
      assert.equal(await colour(page, "#search-indicators .purple"), COLOURS.purple);
      assert.equal(await text(page, ".result-source"), "a/b/c.txt", "backslashes become /, no :0");
      await page.unroute("**/search?*");
    }

    await page.fill("#query", "qqxqzz nothingmatches");
    await page.click("#search-btn");
    await eventually(async () => assert.equal(await text(page, "#results"), "No results found"));
    assert.equal(await page.locator("#clear-results-btn").isVisible(), true);
    await page.click("#clear-results-btn");
    assert.equal(await text(page, "#results"), "");
    assert.equal(await page.locator("#search-meta").isVisible(), false);
    assert.equal(await page.locator("#clear-results-btn").isVisible(), false);
    assert.equal(await page.inputValue("#query"), "");
    assert.equal(await page.evaluate(() => document.activeElement.id), "query");
  });
});

test("text from documents and folder names stays text", async () => {
  const name = `"q" 'x' <b>bold`;
  const hostile = join(work, name);
  await mkdir(hostile);
  const payload = `<img src=x onerror=alert(1)> "double" 'single' \`tick\` <script>alert(2)</script> zebrafish`;
  await writeFile(join(hostile, "x.txt"), payload + "\n");
  await withPage({}, async (page, session) => {
    await page.fill("#ingest-path", hostile);
    await page.press("#ingest-path", "Enter");
    const chip = page.locator(".chip-name", { hasText: name });
    await chip.waitFor();

    await page.fill("#query", "zebrafish");
    await page.press("#query", "Enter");
    const card = page.locator(".result-card", { hasText: "zebrafish" }).first();
    await card.waitFor();
    assert.equal((await card.locator(".result-text").textContent()).trim(), payload);
    assert.ok((await card.locator(".result-source").textContent()).includes(`${name}/x.txt`));

    await page.route("**/query", (route) =>
      route.fulfill({ json: { answer: payload + " [1]", results: [{}], sources_cited: [`/r/"q" <b>/x.txt`], latency_ms: 1 } }),
    );
    await ask(page, "what is it?", "5");
    await eventually(async () => assert.ok((await text(page, ".response")).includes("<img src=x onerror=alert(1)>")));
    assert.equal(await text(page, "#terminal > .meta >> nth=-1"), `cited: "q" <b>/x.txt`);
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#results img, #terminal img, #source-chips img, #terminal script, b").count(), 0);
    assert.deepEqual(session.dialogs, [], "no script of the text ran");

    // Even markup that got in some other way could not run: the policy
    // refuses inline handlers and scripts that are not the page's own.
    await page.evaluate(() => {
      document.body.insertAdjacentHTML("beforeend", '<img src="/no-such-image" onerror="window.__ran = 1">');
      const script = document.createElement("script");
      script.textContent = "window.__ran = 2";
      document.body.append(script);
    });
    await eventually(() => assert.equal(session.problems.filter((p) => p.startsWith("csp:")).length, 2));
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    session.problems.length = 0;
  });
  await api("/sources?" + new URLSearchParams({ name }), { method: "DELETE" });
});

test("folder picker: listing, order, hidden folders, odd names, Up, select", async () => {
  const tree = join(work, "tree");
  const odd = `"q" <x>`;
  for (const name of ["B", "b", ".hidden", join(odd, "inner")]) await mkdir(join(tree, name), { recursive: true });
  await withPage({}, async (page) => {
    await page.click("#browse-btn");
    assert.equal(await page.locator("#browse-modal").isVisible(), true);
    await eventually(async () => assert.equal(await text(page, "#browse-current-path"), "/"));
    await eventually(async () => assert.ok((await page.locator(".browse-item").count()) > 0));
    let path = "";
    for (const part of tree.split("/").filter(Boolean)) {
      path += "/" + part;
      await page.locator(".browse-item", { hasText: part }).filter({ hasText: new RegExp(`^${part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }).click();
      await eventually(async () => assert.equal(await text(page, "#browse-current-path"), path));
    }
    await eventually(async () => assert.deepEqual(await texts(page, ".browse-item"), [odd, "B", "b"]));

    await page.locator(".browse-item", { hasText: odd }).click();
    await eventually(async () => assert.equal(await text(page, "#browse-current-path"), join(tree, odd)));
    assert.deepEqual(await texts(page, ".browse-item"), ["inner"]);
    await page.locator(".browse-item", { hasText: "inner" }).click();
    await eventually(async () => assert.equal(await text(page, ".browse-note"), "Empty folder"));
    await page.click("#browse-up-btn");
    await eventually(async () => assert.equal(await text(page, "#browse-current-path"), join(tree, odd)));
    await page.click("#browse-up-btn");
    await eventually(async () => assert.equal(await text(page, "#browse-current-path"), tree));
    await page.click("#browse-select-btn");
    assert.equal(await page.locator("#browse-modal").isVisible(), false);
    assert.equal(await page.inputValue("#ingest-path"), tree);

    // "Up" at the root lists the starting folder again; × and Cancel close.
    await page.click("#browse-btn");
    await eventually(async () => assert.equal(await text(page, "#browse-current-path"), "/"));
    await page.click("#browse-up-btn");
    await eventually(async () => assert.equal(await text(page, "#browse-current-path"), "/"));
    await eventually(async () => assert.ok((await page.locator(".browse-item").count()) > 0));
    await page.click("#browse-cancel-btn");
    assert.equal(await page.locator("#browse-modal").isVisible(), false);
    await page.click("#browse-btn");
    await page.click("#browse-close-btn");
    assert.equal(await page.locator("#browse-modal").isVisible(), false);
  });
});

test("ask console, direct road: chunk count, meta lines, answers, citations, errors", async () => {
  await withPage({}, async (page) => {
    const sent = [];
    let reply = { answer: "", results: [], latency_ms: 1 };
    let status = 200;
    await page.route("**/query", async (route) => {
      sent.push(route.request().postDataJSON());
      await route.fulfill({ status, json: reply });
    });
    await page.route("**/query/stream", async (route) => {
      sent.push({ stream: true, ...route.request().postDataJSON() });
      await route.fulfill({ contentType: "text/event-stream", body: frame("done", { answer: "ok", sources_cited: [], stats: {} }) });
    });

    for (const [field, want] of [["5", { top_k: 5 }], ["0", { top_k: 20 }], ["abc", { top_k: 20 }], ["", { stream: true, top_k: 0 }]]) {
      const before = sent.length;
      await ask(page, "how many?", field);
      await eventually(() => assert.equal(sent.length, before + 1));
      const body = sent.at(-1);
      assert.equal(body.stream ?? false, want.stream ?? false, `field "${field}"`);
      assert.equal(body.top_k, want.top_k, `field "${field}"`);
      assert.equal(body.answer, true);
      assert.match(body.session_id, /^session_[0-9a-z]{8}$/);
      await eventually(async () => assert.equal(await page.isEnabled("#chat-btn"), true));
    }

    const metaCases = [
      [{ mode: "artifact_hit", original_batches: 7, chunks_processed: 62, artifact_hit_count: 3 }, "KNOWLEDGE ARTIFACT | instant recall from 7-batch synthesis | 62 chunks | hit #3 | 13ms"],
      [{ mode: "artifact_delta", original_batches: 5, chunks_processed: 48, sources_cited: 4 }, "ARTIFACT + DELTA | 1 LLM call to update (was 5 batches) | 48 chunks | 4 sources cited | 13ms"],
      [{ mode: "artifact_similar", original_query: "how do <zebras> migrate", chunks_processed: 30, sources_cited: 2 }, "SIMILAR ARTIFACT | 1 LLM call to adapt from \u201chow do <zebras> migrate\u201d | 30 chunks | 2 sources cited | 13ms"],
      [{ mode: "artifact_similar", chunks_processed: 30, sources_cited: 2 }, "SIMILAR ARTIFACT | 1 LLM call to adapt from \u201c?\u201d | 30 chunks | 2 sources cited | 13ms"],
      [{ mode: "comprehensive", chunks_processed: 120, phase1_batches: 12, sections_expanded: 4, total_llm_calls: 17, output_tokens_est: 950 }, "COMPREHENSIVE | 120 chunks in 12 batches \u2192 4 sections | 17 LLM calls | ~950 words | 13ms"],
      [{ mode: "exhaustive", chunks_processed: 40, keyword_only: 6, batches: 3, sources_cited: 5 }, "HYBRID EXHAUSTIVE | 40 chunks (34 semantic + 6 keyword-only) in 3 batches | 5 sources cited | 13ms"],
      [{ mode: "exhaustive", chunks_processed: 40, batches: 3, sources_cited: 5 }, "HYBRID EXHAUSTIVE | 40 chunks (40 semantic) in 3 batches | 5 sources cited | 13ms"],
      [null, "3 semantic (1 both) + 2 keyword-only | 13ms | confidence: HIGH"],
    ];
    for (const [exhaustive, want] of metaCases) {
      reply = { answer: "Answer.", results: [{}, {}, {}], both_matches: 1, keyword_matches: 2, confidence: "HIGH", latency_ms: 12.7, exhaustive };
      await ask(page, "q", "5");
      await eventually(async () => assert.equal(await (await lastMeta(page)).textContent(), want));
    }
    const labelColour = async (name) =>
      page.locator("#terminal .meta .lbl", { hasText: name }).last().evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight]);
    assert.deepEqual(await labelColour("HYBRID EXHAUSTIVE"), [COLOURS.amber, "700"]);
    assert.deepEqual(await labelColour("SIMILAR ARTIFACT"), [COLOURS.purple, "700"]);
    assert.deepEqual(await labelColour("COMPREHENSIVE"), [COLOURS.green, "700"]);

    reply = { answer: "", results: [], expanded_query: "q OR r", remembered: true, confidence: "NONE", latency_ms: 2, keyword_matches: 0, both_matches: 0 };
    await ask(page, "q", "5");
    await eventually(async () => assert.equal(await (await lastMeta(page)).textContent(), "0 semantic | 2ms | confidence: NONE | expanded | remembered"));
    assert.equal(await text(page, "#terminal .response >> nth=-1"), "No results found. Add some files in the Sources panel first.");
    reply = { answer: "", results: [{}, {}], latency_ms: 2, confidence: "LOW" };
    await ask(page, "q", "5");
    await eventually(async () => assert.equal(await text(page, "#terminal .response >> nth=-1"), "Found 2 results. Configure LLM in Settings for AI answers."));

    reply = {
      answer: "See [1].",
      results: [{}],
      latency_ms: 1,
      session_id: "session_abc12345",
      sources_cited: [{ source: "/a/b/c/file.py" }, "x/y/z.md", { source: "top.txt" }],
    };
    await ask(page, "q", "5");
    await eventually(async () => assert.equal(await text(page, "#session-pill"), "session: session_abc12345"));
    assert.equal(await page.locator("#new-session-btn").isVisible(), true);
    assert.equal(await (await lastMeta(page)).textContent(), "cited: c/file.py, y/z.md, top.txt");
    await ask(page, "follow-up", "5");
    await eventually(() => assert.equal(sent.at(-1).session_id, "session_abc12345"));

    status = 400;
    reply = { error: "LLM <b>missing</b>", detail: "LLM <b>missing</b>" };
    await ask(page, "q", "5");
    const errorMeta = page.locator("#terminal > .meta .red").last();
    await eventually(async () => assert.equal(await errorMeta.textContent(), "LLM <b>missing</b>"));
    assert.equal(await colour(page, "#terminal > .meta .red >> nth=-1"), COLOURS.red);
    assert.equal(await text(page, "#terminal .response >> nth=-1"), "Configure your LLM in Settings below, then try again.");
    status = 200;
    await page.unroute("**/query");
    await page.route("**/query", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<html>proxy</html>" }));
    await ask(page, "q", "5");
    await eventually(async () => assert.match(await text(page, "#terminal .response >> nth=-1"), /^Error: /));
    assert.equal(await page.isEnabled("#chat-btn"), true);
  });
});

test("answers render the markdown subset as page elements", async () => {
  const answer = [
    "## Findings",
    "The **zebra** moves *north* with `gps` tags [1] and a keyword hit [K2].",
    "",
    "### Details",
    "- first point",
    "- second point",
    "* third point",
    "1. numbered item",
    "",
    "| Herd | Size |",
    "|------|-----:|",
    "| North | 120 |",
    "| South | 80 |",
    "",
    "---",
    "Text with <tags> stays.",
  ].join("\n");
  await withPage({}, async (page) => {
    await page.route("**/query", (route) =>
      route.fulfill({
        json: {
          answer,
          results: [{}, {}],
          both_matches: 1,
          keyword_matches: 1,
          confidence: "HIGH",
          latency_ms: 842.3,
          session_id: "session_zebra001",
          sources_cited: [{ source: "/home/user/field/notes/herds.md" }, { source: "/home/user/field/gps/tracks.csv" }],
        },
      }),
    );
    await ask(page, "Where do the herds go?", "8");
    const md = page.locator("#terminal .response .md").last();
    await md.waitFor();
    assert.equal(await md.locator("h3").textContent(), "Findings");
    assert.equal(await colour(page, "#terminal .md h3"), COLOURS.accent);
    assert.equal(await md.locator("h4").textContent(), "Details");
    assert.equal(await md.locator("strong").first().textContent(), "zebra");
    assert.equal(await md.locator("em").first().textContent(), "north");
    assert.equal(await md.locator("code").first().textContent(), "gps");
    assert.equal(await colour(page, "#terminal .md .cite"), COLOURS.accent);
    assert.equal(await colour(page, "#terminal .md .cite-kw"), COLOURS.amber);
    assert.deepEqual(await md.locator("ul > li").allTextContents(), ["first point", "second point", "third point"]);
    assert.equal(await md.locator("li.md-num").evaluate((li) => li.parentElement.tagName), "DIV");
    assert.deepEqual(await md.locator("th").allTextContents(), ["Herd", "Size"]);
    assert.deepEqual(await md.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.textContent)), ["North120", "South80"]);
    const table = await md.locator("table").boundingBox();
    const block = await md.boundingBox();
    assert.ok(Math.abs(table.width - block.width) < 2, "the table spans the full width");
    assert.equal(await md.locator("hr").count(), 1);
    assert.ok((await md.textContent()).includes("Text with <tags> stays."));
    await screenshot(page, "answer-with-citations.png");
  });
});

test("ask console, stream road: split frames, progress, sections, done", async () => {
  await withPage({}, async (page) => {
    const halfway = gate();
    const phase1 = gate();
    const phase2 = gate();
    const sections = gate();
    const search = frame("search", { chunks: 1234, keyword: 5 });
    const token = new TextEncoder().encode(frame("token", { index: 1, token: "Z\u00fcrich \u20ac \ud83d\ude00 " }));
    const inUmlaut = token.indexOf(0xc3) + 1; // between the two bytes of "ü"
    const url = streams.script([
      search.slice(0, 25),
      halfway.promise,
      search.slice(25) + frame("progress", { phase: 1, batch: 1, total: 2 }),
      phase1.promise,
      frame("progress", { phase: 2, sections: 2 }),
      phase2.promise,
      token.subarray(0, inUmlaut),
      token.subarray(inUmlaut),
      frame("token", { index: 1, token: "**bold** [1]" }) + frame("token", { index: 2, token: "Second " }),
      sections.promise,
      frame("done", {
        answer: "unused",
        sources_cited: ["/a/b/c/file.py"],
        stats: { mode: "comprehensive", chunks_processed: 1234, phase1_batches: 2, total_llm_calls: 5 },
      }),
    ]);
    await page.route("**/query/stream", (route) => route.continue({ url }));
    await ask(page, "everything about zebras", "");
    const meta = page.locator("#terminal > .meta").first();
    const bar = page.locator("#terminal .progress-fill").last();
    const width = () => bar.evaluate((e) => e.style.width);

    await page.waitForTimeout(200);
    assert.equal(await meta.textContent(), "EXHAUSTIVE MODE \u2014 connecting...");
    assert.equal(await page.locator("#terminal .btn-stop").count(), 1);
    assert.match(await text(page, "#terminal .stream-ctrl span"), /^\d+\.\ds$/);
    halfway.open();
    await eventually(async () => assert.match(await meta.textContent(), /^STREAMING \| Phase 1: batch 1\/2 \| \d+\.\ds$/));
    assert.equal(await width(), "35%");
    phase1.open();
    await eventually(async () => assert.equal(await meta.textContent(), "STREAMING | Phase 2: planning 2 sections..."));
    assert.equal(await width(), "75%");
    phase2.open();
    await eventually(async () => assert.match(await meta.textContent(), /^STREAMING \| Phase 3: section 2\/2 \| ~6 words \| \d+\.\ds$/));
    assert.equal(await width(), "100%");
    await eventually(async () => assert.equal(await text(page, "#stream-sec-1"), "Z\u00fcrich \u20ac \ud83d\ude00 bold [1]"));
    assert.equal(await page.locator("#stream-sec-1 strong").textContent(), "bold");
    await eventually(async () => assert.equal(await text(page, "#stream-sec-2"), "Second"));
    sections.open();
    await eventually(async () =>
      assert.match(await meta.textContent(), /^COMPREHENSIVE \| 1234 chunks in 2 batches \u2192 2 sections \| 5 LLM calls \| ~6 words \| \d+\.\ds$/),
    );
    assert.equal(await page.locator("#terminal .btn-stop").count(), 0);
    assert.equal(await text(page, "#terminal .meta >> nth=-1"), "cited: c/file.py");
    await eventually(async () => assert.equal(await page.locator("#terminal .progress").count(), 0), 4000);
    assert.equal(await page.isEnabled("#chat-btn"), true);
  });
});

test("ask console, stream road: done variants, errors, Stop", async () => {
  await withPage({}, async (page) => {
    let body = "";
    let status = 200;
    await page.route("**/query/stream", (route) =>
      route.fulfill({ status, contentType: status === 200 ? "text/event-stream" : "application/json", body }),
    );
    const cases = [
      [frame("done", { answer: "Stored **answer**", sources_cited: [], stats: { mode: "artifact_hit", chunks_processed: 40 }, latency_ms: 3.2 }), /^KNOWLEDGE ARTIFACT \| instant recall \| 40 chunks \| 3\.2ms$/, "Stored answer"],
      [frame("search", { chunks: 1, keyword: 0 }) + frame("done", { answer: "Just this.", stats: {} }), /^COMPLETE \| \d+\.\ds$/, "Just this."],
      [frame("done", { answer: "", stats: { chunks_processed: 3, batches: 1, total_llm_calls: 1 } }), /^EXHAUSTIVE \| 3 chunks in 1 batches \u2192 0 sections \| 1 LLM calls \| ~0 words \| \d+\.\ds$/, ""],
      [frame("section", { text: "## One\n\nFirst." }) + frame("section", { text: "" }) + frame("done", { answer: "x", stats: { phase1_batches: 4 } }), /^COMPREHENSIVE \| 0 chunks in 4 batches \u2192 2 sections \| 0 LLM calls \| ~4 words \| \d+\.\ds$/, "OneFirst."],
      [frame("search", { chunks: 2 }) + frame("error", { detail: "model <crashed>" }), /^model <crashed>$/, ""],
      [frame("error", {}), /^Stream error$/, ""],
      ["event: nonsense\ndata: {}\n\nevent: done\ndata: not json\n\n" + frame("done", { answer: "after junk", stats: {} }), /^COMPLETE \| \d+\.\ds$/, "after junk"],
    ];
    for (const [stream, wantMeta, wantText] of cases) {
      body = stream;
      await ask(page, "q", "");
      const meta = await lastMeta(page);
      await eventually(async () => assert.match(await meta.textContent(), wantMeta));
      assert.equal(await text(page, "#terminal .response >> nth=-1"), wantText);
      assert.equal(await page.locator("#terminal .btn-stop").count(), 0);
    }
    assert.equal(await colour(page, "#terminal > .meta .red >> nth=-1"), COLOURS.red);

    status = 422;
    body = JSON.stringify({ error: "q: field required", detail: "q: field required" });
    await ask(page, "q", "");
    await eventually(async () => assert.equal(await (await lastMeta(page)).textContent(), "q: field required"));
    status = 200;

    // Stop while a section is being written: what arrived stays, rendered.
    await page.unroute("**/query/stream");
    const never = gate();
    const url = streams.script([frame("token", { index: 1, token: "partial *words* here" }), never.promise]);
    await page.route("**/query/stream", (route) => route.continue({ url }));
    await ask(page, "q", "");
    await eventually(async () => assert.equal(await text(page, "#stream-sec-1"), "partial words here"));
    await page.click("#terminal .btn-stop");
    await eventually(async () =>
      assert.match(await (await lastMeta(page)).textContent(), /^STOPPED \| 1 sections received \| ~3 words \| \d+\.\ds$/),
    );
    assert.equal(await colour(page, "#terminal .meta .lbl.amber >> nth=-1"), COLOURS.amber);
    assert.equal(await page.locator("#stream-sec-1 em").textContent(), "words");
    assert.equal(await (await lastMeta(page)).evaluate((e) => e.nextElementSibling.className), "response", "no bar, no timer");
    assert.equal(await page.locator("#terminal .btn-stop").count(), 0);
    never.open();
  });
});

test("command mode: toggle, output, errors, nothing sent for an empty command", async () => {
  await withPage({}, async (page) => {
    const execs = recordRequests(page, "/exec");
    await page.click("#mode-btn");
    assert.equal(await text(page, "#mode-btn"), "ASK");
    assert.equal(await text(page, "#chat-btn"), "Run");
    assert.equal(await page.getAttribute("#chat-input", "placeholder"), "$ type a command...");
    assert.equal(await page.evaluate(() => document.activeElement.id), "chat-input");
    assert.equal(await colour(page, "#chat-input"), COLOURS.green);

    await page.fill("#chat-input", "   ");
    await page.press("#chat-input", "Enter");
    await page.waitForTimeout(200);
    assert.equal(execs.length, 0, "an empty command sends nothing");

    await page.fill("#chat-input", "echo hi");
    await page.press("#chat-input", "Enter");
    await eventually(async () => assert.equal(await text(page, "#terminal .exit >> nth=-1"), "done"));
    assert.equal(await text(page, "#terminal .line >> nth=-1"), "$ echo hi");
    assert.equal((await text(page, "#terminal .output >> nth=-1")).trim(), "hi");

    await page.fill("#chat-input", "sh -c 'echo e >&2; exit 3'");
    await page.click("#chat-btn");
    await eventually(async () => assert.equal(await text(page, "#terminal .exit >> nth=-1"), "exit code: 3"));
    assert.equal((await text(page, "#terminal .error-output >> nth=-1")).trim(), "e");
    assert.equal(await colour(page, "#terminal .error-output >> nth=-1"), COLOURS.amber);

    const blocks = await page.locator("#terminal > *").count();
    await page.fill("#chat-input", "true");
    await page.press("#chat-input", "Enter");
    await eventually(async () => assert.equal(await page.locator("#terminal > *").count(), blocks + 3));
    assert.deepEqual(
      await page.locator("#terminal > *").evaluateAll((all) => all.slice(-3).map((e) => e.className)),
      ["line", "exit", "divider"],
    );
    assert.equal(await page.locator("#terminal .meta", { hasText: "running..." }).count(), 0);

    await page.click("#mode-btn");
    assert.equal(await text(page, "#mode-btn"), "CMD");
    assert.equal(await text(page, "#chat-btn"), "Ask");
    assert.equal(await page.getAttribute("#chat-input", "placeholder"), "Ask a question about your data...");
  });
});

test("settings: models, configure, search depth, instructions", async () => {
  await withPage({}, async (page) => {
    const modelTexts = () => texts(page, "#llm-model option");
    await page.selectOption("#llm-provider", "openai");
    await eventually(async () =>
      assert.deepEqual(await modelTexts(), ["GPT-4o (recommended)", "GPT-4o Mini (fast/cheap)", "GPT-4 Turbo", "GPT-3.5 Turbo (cheapest)"]),
    );
    ollama.state.up = false;
    await page.selectOption("#llm-provider", "ollama");
    await eventually(async () => assert.deepEqual(await modelTexts(), ["(no models found)"]));
    assert.equal(await page.inputValue("#llm-model"), "");
    ollama.state.up = true;
    await page.selectOption("#llm-provider", "groq");
    await page.selectOption("#llm-provider", "ollama");
    await eventually(async () => assert.deepEqual(await modelTexts(), ["llama3.2:3b (3.2B) [4.6 GB]", "tiny:latest"]));

    // A hosted provider without a key: the server's reason, in amber, and a toast.
    await page.selectOption("#llm-provider", "openai");
    await eventually(async () => assert.equal((await modelTexts()).length, 4));
    await page.click("#config-btn");
    await eventually(async () => assert.match(await text(page, "#llm-status"), /OPENAI_API_KEY/));
    assert.equal(await colour(page, "#llm-status"), COLOURS.amber);
    await toast(page, /^Config failed: .*OPENAI_API_KEY/);
    assert.equal(await text(page, "#config-btn"), "Configure");

    await page.selectOption("#llm-provider", "ollama");
    await eventually(async () => assert.equal(await page.inputValue("#llm-model"), "llama3.2:3b"));
    await page.click("#config-btn");
    await eventually(async () => assert.equal(await text(page, "#llm-status"), "ollama/llama3.2:3b"));
    assert.equal(await colour(page, "#llm-status"), COLOURS.green);
    assert.equal(await text(page, "#config-btn"), "Configured");
    assert.equal(await page.locator("#config-btn").evaluate((b) => b.classList.contains("pulse")), false);
    await toast(page, "LLM configured: ollama/llama3.2:3b");
    assert.equal(await page.inputValue("#llm-key"), "");

    await page.selectOption("#search-depth", "5000");
    await page.click("#depth-apply-btn");
    await toast(page, "Search depth: Fixed at 5000 candidates");
    assert.equal(await text(page, "#search-depth-info"), "5,000 candidates");
    await page.selectOption("#search-depth", "0");
    await page.click("#depth-apply-btn");
    await toast(page, /^Search depth: Auto \(\d+ candidates\)$/);
    assert.match(await text(page, "#search-depth-info"), /^auto \([\d,]+\)$/);

    const instructions = "  Use British spelling.\nCite the field notes first.\n";
    const saves = recordRequests(page, "/config/instructions");
    await page.fill("#project-instructions", instructions);
    await page.click("#save-instructions-btn");
    await toast(page, "Instructions saved");
    assert.deepEqual(JSON.parse(saves.find((r) => r.method === "POST").body), { instructions });
    await screenshot(page, "settings-configured.png", { fullPage: true });
  });

  await fetch(server.url + "/search-depth?depth=1234", { method: "POST" });
  await withPage({}, async (page) => {
    await eventually(async () => assert.equal(await page.inputValue("#search-depth"), "1234"));
    assert.equal(await page.locator("#search-depth option:checked").textContent(), "1,234 (custom)");
    assert.equal(await text(page, "#search-depth-info"), "1,234 candidates");
    await eventually(async () => assert.equal(await text(page, "#llm-status"), "configured"));
    await eventually(async () => assert.equal(await page.inputValue("#llm-provider"), "ollama"));
    await eventually(async () => assert.equal(await page.inputValue("#llm-model"), "llama3.2:3b"));
    await eventually(async () => assert.ok((await page.inputValue("#project-instructions")).includes("Use British spelling.")));
    assert.match(await text(page, "#footer"), / file types \+ LLM \u00b7 licenses$/);
  });
  await fetch(server.url + "/search-depth?depth=0", { method: "POST" });
});

test("ask console against the fake Ollama: a direct answer, then a real stream stopped midway", async () => {
  const herd = join(work, "herd");
  await mkdir(herd);
  for (let i = 0; i < 20; i += 1) await writeFile(join(herd, `zebra-${i}.txt`), `Zebra herd record ${i}: stripes, grazing and the zebra migration.\n`);
  await api("/ingest", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ paths: [herd] }) });

  await withPage({}, async (page) => {
    await eventually(async () => assert.equal(await text(page, "#llm-status"), "configured"));
    await ask(page, "zebra migration", "5");
    const response = page.locator("#terminal .response").last();
    await eventually(async () => assert.ok((await response.textContent()).includes("zebra zebra zebra")), 15000);
    assert.match(await (await lastMeta(page)).textContent(), /^cited: /);
    assert.match(await page.locator("#terminal > .meta").nth(-2).textContent(), /^\d+ semantic.* \| \d+ms \| confidence: (HIGH|MEDIUM|LOW)$/);

    await page.route("**/query", (route) => route.fulfill({ json: { answer: "", results: [{}, {}], latency_ms: 1 } }));
    await ask(page, "q", "5");
    await eventually(async () => assert.equal(await text(page, "#terminal .response >> nth=-1"), "Found 2 results but the LLM returned no answer."));
    await page.unroute("**/query");

    ollama.state.stallSections = new Set(["Beta Topics"]);
    await ask(page, "zebra migration", "");
    await eventually(async () => assert.ok((await text(page, "#stream-sec-2")).startsWith("Beta Topics")), 20000);
    await eventually(async () => assert.ok((await text(page, "#stream-sec-2")).includes("citation")), 5000);
    await page.click("#terminal .btn-stop");
    await eventually(async () =>
      assert.match(await (await lastMeta(page)).textContent(), /^STOPPED \| 2 sections received \| ~\d+ words \| \d+\.\ds$/),
    );
    assert.equal(await page.locator("#stream-sec-1 h3").textContent(), "Alpha Topics");
    assert.match(await text(page, "#stream-sec-1"), /Alpha Topics body text with a citation \[1\] and more words here/);
    assert.equal(await page.isEnabled("#chat-btn"), true);
  });
  ollama.releaseStalls();
  const sectionCalls = ollama.chatRequests().filter((r) => JSON.stringify(r.body).includes("Write ONLY the"));
  assert.equal(sectionCalls.length, 2);
});

test("sessions: New session and Clear", async () => {
  await withPage({}, async (page) => {
    const sent = [];
    await page.route("**/query", async (route) => {
      sent.push(route.request().postDataJSON());
      await route.fulfill({ json: { answer: "a", results: [{}], latency_ms: 1, session_id: "session_first001" } });
    });
    await ask(page, "q", "3");
    await eventually(async () => assert.equal(await text(page, "#session-pill"), "session: session_first001"));
    await page.click("#new-session-btn");
    const pill = await text(page, "#session-pill");
    assert.match(pill, /^session: session_[0-9a-z]{8}$/);
    assert.notEqual(pill, "session: session_first001");
    assert.equal(await (await lastMeta(page)).evaluate((e) => e.nextElementSibling?.className), "divider");
    assert.equal(await page.locator("#terminal .meta", { hasText: "new session started" }).count(), 1);
    await page.unroute("**/query");
    await page.route("**/query", async (route) => {
      sent.push(route.request().postDataJSON());
      await route.fulfill({ json: { answer: "b", results: [{}], latency_ms: 1 } });
    });
    await ask(page, "next", "3");
    await eventually(() => assert.equal(sent.length, 2));
    assert.equal("session: " + sent[1].session_id, pill);

    await page.click("#chat-clear-btn");
    assert.equal(await page.locator("#chat-empty").count(), 1);
    assert.equal(await page.locator("#terminal > *").count(), 1);
    assert.equal(await page.locator("#session-pill").isVisible(), false);
    assert.equal(await page.locator("#new-session-btn").isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "chat-input");
    await ask(page, "after clear", "3");
    await eventually(() => assert.equal(sent.length, 3));
    assert.notEqual("session: " + sent[2].session_id, pill);
  });
});

test("login bar with intercepted replies: 401, wrong and right password, logout", async () => {
  await withPage(
    {
      beforeLoad: async (page) => {
        let loggedIn = false;
        await page.route("**/stats", (route) =>
          loggedIn
            ? route.fallback()
            : route.fulfill({ status: 401, json: { error: "Authentication required", detail: "Authentication required" } }),
        );
        await page.route("**/admin/login", async (route) => {
          const { password } = route.request().postDataJSON();
          if (password === "network") return route.abort();
          if (password !== "right") return route.fulfill({ status: 401, json: { detail: "Invalid credentials" } });
          loggedIn = true;
          return route.fulfill({ json: { username: "admin", role: "admin" } });
        });
        await page.route("**/admin/logout", (route) => {
          loggedIn = false;
          return route.fulfill({ json: { status: "logged_out" } });
        });
      },
    },
    async (page) => {
      await eventually(async () => assert.equal(await text(page, "#stats"), "Login required"));
      await eventually(async () => assert.equal(await page.locator("#auth-bar").isVisible(), true));
      assert.equal(await page.locator("#auth-info").isVisible(), false);
      assert.equal(await text(page, ".auth-label"), "LOGIN REQUIRED");

      await page.click("#auth-login-btn");
      assert.equal(await text(page, "#auth-status"), "Enter username and password");
      await page.fill("#auth-user", "admin");
      await page.fill("#auth-pass", "wrong");
      await page.press("#auth-pass", "Enter");
      await eventually(async () => assert.equal(await text(page, "#auth-status"), "Invalid credentials"));
      assert.equal(await colour(page, "#auth-status"), COLOURS.red);
      await page.fill("#auth-pass", "network");
      await page.press("#auth-pass", "Enter");
      await eventually(async () => assert.match(await text(page, "#auth-status"), /^Login error: /));

      await page.fill("#auth-user", "  admin ");
      await page.fill("#auth-pass", "right");
      await page.press("#auth-pass", "Enter");
      await eventually(async () => assert.equal(await text(page, "#auth-username"), "admin (admin)"));
      assert.equal(await page.locator("#auth-info").isVisible(), true);
      assert.equal(await page.locator("#auth-bar").isVisible(), false);
      assert.equal(await text(page, "#auth-status"), "");
      await eventually(async () => assert.match(await text(page, "#stats"), / chunks \u00b7 \d+ sources \u00b7 \d+ queries$/));

      await page.click("#auth-logout-btn");
      await eventually(async () => assert.equal(await page.locator("#auth-bar").isVisible(), true));
      assert.equal(await page.locator("#auth-info").isVisible(), false);
      assert.equal(await page.inputValue("#auth-user"), "");
      assert.equal(await page.inputValue("#auth-pass"), "");
    },
  );
});

test("indexing: the state reloads every 2 s until indexing ends", async () => {
  let calls = 0;
  await withPage(
    {
      beforeLoad: async (page) => {
        await page.clock.install();
        await page.route("**/stats", async (route) => {
          calls += 1;
          const response = await route.fetch();
          const stats = await response.json();
          await route.fulfill({ json: { ...stats, indexing: calls <= 3 } });
        });
      },
    },
    async (page) => {
      await eventually(async () => assert.match(await text(page, "#stats"), /^Indexing\.\.\. \u00b7 [\d,]+ chunks/));
      assert.equal(await colour(page, "#stats .warn-text"), COLOURS.amber);
      assert.equal(calls, 2, "checkAuth and the first load");
      await page.clock.runFor(2000);
      await eventually(() => assert.equal(calls, 3));
      await eventually(async () => assert.match(await text(page, "#stats"), /^Indexing\.\.\./));
      await page.clock.runFor(2000);
      await eventually(() => assert.equal(calls, 4));
      await eventually(async () => assert.match(await text(page, "#stats"), /^[\d,]+ chunks/));
      await page.clock.runFor(6000);
      await page.waitForTimeout(100);
      assert.equal(calls, 4, "no more loads once indexing ended");
    },
  );
});

test("narrow window: panels stack, one-column settings, shorter transcript", async () => {
  await withPage({ viewport: { width: 600, height: 900 } }, async (page) => {
    await eventually(async () => assert.match(await text(page, "#stats"), / chunks/));
    const sources = await page.locator("#sources-panel").boundingBox();
    const settings = await page.locator("#settings-panel").boundingBox();
    assert.ok(settings.y >= sources.y + sources.height - 1, "settings below sources");
    assert.ok(Math.abs(settings.x - sources.x) < 1 && Math.abs(settings.width - sources.width) < 1);
    const label = await page.locator(".settings-grid label[for=llm-provider]").boundingBox();
    const select = await page.locator("#llm-provider").boundingBox();
    assert.ok(select.y >= label.y + label.height - 1, "settings grid in one column");
    assert.ok(Math.abs((await page.locator("#terminal").boundingBox()).height - 360) < 2, "40 % of 900 px");
    assert.equal(await page.locator(".page").evaluate((e) => getComputedStyle(e).paddingLeft), "16px");
    assert.equal(await page.locator(".panel").first().evaluate((e) => getComputedStyle(e).paddingLeft), "14px");
    const header = await page.locator(".brand").boundingBox();
    const stats = await page.locator("#stats").boundingBox();
    assert.ok(stats.y >= header.y + header.height - 1 && Math.abs(stats.x - header.x) < 1, "header parts stacked left");
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 600, `no sideways scrolling (${width})`);
    await screenshot(page, "narrow.png", { fullPage: true });
  });
});

test("under a host name the server does not serve, refusals are shown in words", async () => {
  const foreign = server.url.replace("127.0.0.1", FOREIGN_HOST);
  await withPage({ url: foreign }, async (page, session) => {
    if (session.response.status() === 403) {
      assert.match(await page.textContent("body"), /Cross-site request refused/);
      return;
    }
    await toast(page, /^The server refused this page's request \(Cross-site request refused\)/);
    await page.click("#save-instructions-btn");
    await toast(page, "Failed to save instructions: Cross-site request refused");
    assert.equal(await page.locator(".toast", { hasText: "Instructions saved" }).count(), 0);
    await page.click("#browse-btn");
    await eventually(async () => assert.equal(await text(page, "#browse-list"), "Cross-site request refused"));
    assert.equal(await colour(page, "#browse-list .browse-note"), COLOURS.red);
  });
});
