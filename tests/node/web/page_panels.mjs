// Page tests of the shell and the management panels: start-up state,
// sources, search, folder picker, settings, login bar, indexing poll,
// narrow layout, and refusals under a foreign host name.
import assert from "node:assert/strict";
import { appendFile, mkdir, writeFile } from "node:fs/promises";
import { join, sep } from "node:path";
import { isDeepStrictEqual } from "node:util";

import { COLOURS, FOREIGN_HOST, colour, eventually, found, screenshot, text, texts, toast, toastsShown } from "./support/browser.mjs";
import { api, ask, recordRequests, run, serverIdle, withPage } from "./support/page_run.mjs";

const IDS = [
  "stats", "auth-bar", "auth-user", "auth-pass", "auth-status", "auth-info", "auth-username",
  "ask-panel", "session-pill", "new-session-btn", "terminal", "chat-empty", "chat-input", "chat-topk", "chat-btn",
  "mode-btn", "search-panel", "clear-results-btn", "query", "search-btn", "search-meta", "ms", "confidence-badge",
  "search-indicators", "results", "source-badge", "source-chips", "ingest-path", "url-options", "crawl-depth",
  "max-pages", "ingest-status", "llm-status", "llm-provider", "llm-model", "llm-key", "config-btn", "search-depth",
  "search-depth-info", "project-instructions", "footer", "browse-modal", "browse-current-path", "browse-list",
  "toast-container",
];

export async function shellAndStartUp() {
  const stats = await api("/stats");
  const formats = await api("/formats");
  const served = await (await fetch(run.server.url + "/")).text();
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
    // Drawn at the end of the state load, after the model list.
    await eventually(async () => assert.equal(await text(page, "#source-badge"), "No sources added yet"));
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
    // The login check runs beside the state load: its reply may come last.
    await eventually(async () => assert.equal(await text(page, "#auth-username"), "authenticated"));

    // Both font families come from the server itself (a request to any
    // other host fails the page, see browser.mjs).
    const bodyFont = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(bodyFont, /^"Plus Jakarta Sans", system-ui/);
    const faces = await page.evaluate(async () => {
      const loaded = [...(await document.fonts.load('600 16px "Plus Jakarta Sans"', "Tide")),
                      ...(await document.fonts.load('16px "JetBrains Mono"', "Tide"))];
      return loaded.map((face) => [face.family.replace(/"/g, ""), face.status]);
    });
    assert.deepEqual(faces, [["Plus Jakarta Sans", "loaded"], ["JetBrains Mono", "loaded"]]);
    const fontFiles = await page.evaluate(() =>
      performance.getEntriesByType("resource").map((entry) => entry.name).filter((name) => name.endsWith(".woff2")),
    );
    assert.ok(fontFiles.length >= 2, "the fonts were fetched");
    for (const url of fontFiles.map((name) => new URL(name))) {
      assert.equal(url.origin, run.server.url, url.href);
      assert.match(url.pathname, /^\/static\/fonts\/[a-z-]+\.woff2$/);
    }

    // Sources take 38 % of the two-panel row.
    const row = await page.locator(".two-panels").boundingBox();
    const sources = await page.locator("#sources-panel").boundingBox();
    assert.ok(Math.abs(sources.width / row.width - 0.38) < 0.01, `${sources.width} of ${row.width}`);
    await screenshot(page, "empty-start.png", { fullPage: true });
  });
}

export async function ingest() {
  const notes = join(run.work, "notes");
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

    const missing = join(run.work, "no-such-folder");
    await page.fill("#ingest-path", missing);
    await page.click("#ingest-btn");
    await eventually(async () => assert.equal(await text(page, "#ingest-status"), "Path not found: " + missing));
    assert.equal(await colour(page, "#ingest-status"), COLOURS.red);

    // Web options: only for http(s) in any letter case; max_pages only above 0.
    for (const [typed, shown] of [["HTTPS://example.org/a", true], ["ftp://example.org", false], ["  http://a", true], ["/srv/http://x", false]]) {
      await page.fill("#ingest-path", typed);
      assert.equal(await page.locator("#url-options").isVisible(), shown, typed);
    }
    // Each canned reply counts the requests, so the status line tells which
    // one the page has finished with (and cleared the field after).
    const bodies = [];
    await page.route("**/ingest", async (route) => {
      bodies.push(route.request().postDataJSON());
      await route.fulfill({ json: { chunks: bodies.length, files: 0, index_time_ms: 0.4 } });
    });
    const answered = (count) =>
      eventually(async () => assert.equal(await text(page, "#ingest-status"), `${count} chunks from 0 files (0ms)`));
    const cases = [
      ["HTTPS://example.org/a", "2", "", { paths: ["HTTPS://example.org/a"], crawl_depth: 2 }],
      ["https://example.org/b", "0", "0", { paths: ["https://example.org/b"], crawl_depth: 0 }],
      ["http://example.org/c", "1", "25", { paths: ["http://example.org/c"], crawl_depth: 1, max_pages: 25 }],
      [notes + sep, "3", "25", { paths: [notes + sep] }],
    ];
    for (const [index, [path, depth, maxPages, want]] of cases.entries()) {
      await page.fill("#ingest-path", path);
      if (await page.locator("#url-options").isVisible()) {
        await page.selectOption("#crawl-depth", depth);
        await page.fill("#max-pages", maxPages);
      }
      await page.click("#ingest-btn");
      await answered(index + 1);
      assert.deepEqual(bodies[index], want, path);
    }
    // A blank path sends nothing: the next request is the one after it.
    await page.fill("#ingest-path", "   ");
    await page.click("#ingest-btn");
    await page.fill("#ingest-path", notes);
    await page.click("#ingest-btn");
    await answered(cases.length + 1);
    assert.deepEqual(bodies.slice(cases.length), [{ paths: [notes] }], "a blank path sends nothing");
  });
}

export async function refreshAndRemove() {
  const extra = join(run.work, "extra");
  await mkdir(extra);
  await writeFile(join(extra, "one.txt"), "An extra source to remove.\n");
  await api("/ingest", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ paths: [extra] }) });
  // While the server indexes, the page reloads its state every 2 s: that
  // would count as a reload below.
  await serverIdle();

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

    await appendFile(join(run.work, "notes", "alpha.txt"), "\nA new paragraph about zebra stripes and their patterns.\n");
    await notes.locator(".chip-refresh").click();
    await toast(page, /^Refreshed: \+\d+ -\d+ chunks$/);
    // The change is indexed meanwhile, and the page redraws its chips each
    // time it reloads the state: a click then may land on a chip just gone.
    await serverIdle();
    await eventually(async () => assert.doesNotMatch(await text(page, "#stats"), /^Indexing/));

    const extraChip = page.locator(".chip", { hasText: "extra" });
    session.onDialog = (dialog) => dialog.dismiss();
    await extraChip.locator(".chip-remove").click();
    await found(session.dialogs, (dialog) =>
      isDeepStrictEqual(dialog, { type: "confirm", message: 'Remove source "extra" and all its chunks?' }),
    );
    await page.waitForTimeout(200);
    assert.equal(await extraChip.count(), 1, "dismissed: the chip stays");
    session.onDialog = (dialog) => dialog.accept();
    await extraChip.locator(".chip-remove").click();
    await toast(page, "Source removed");
    await eventually(async () => assert.equal(await extraChip.count(), 0));
  });
  assert.deepEqual((await api("/sources")).sources.map((s) => s.name), ["notes"]);
}

// A folder inside another, both sources: each chip counts the shared files,
// the header and the Sources panel's total count every stored chunk once.
export async function overlappingSources() {
  const deep = join(run.work, "notes", "deep");
  await api("/ingest", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ paths: [deep], name: "deep" }) });
  await serverIdle();
  await withPage({}, async (page) => {
    const chipCount = async (name) => Number(await page.locator(".chip", { hasText: name }).locator(".chip-count").textContent());
    await page.locator(".chip", { hasText: "deep" }).waitFor();
    const notes = await chipCount("notes");
    assert.ok((await chipCount("deep")) > 0);
    await eventually(async () => assert.equal(await text(page, "#stats"), `${notes} chunks \u00b7 2 sources \u00b7 0 queries`));
    assert.equal(await text(page, "#source-badge"), `2 sources \u00b7 ${notes} chunks`);
  });
  await fetch(run.server.url + "/sources?name=deep", { method: "DELETE" });
  assert.deepEqual((await api("/sources")).sources.map((s) => s.name), ["notes"]);
}

export async function unnamedSources() {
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
    assert.ok(!(await toastsShown(page)).some((shown) => shown.includes("Source removed")));
  });
}

export async function search() {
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
      // The level differs from the canned reply before, the source from the
      // real search before: both hold only once this reply is drawn.
      await eventually(async () => {
        assert.equal(await text(page, "#confidence-badge"), level);
        assert.equal(await text(page, ".result-source"), "a/b/c.txt", "backslashes become /, no :0");
      });
      assert.equal(await colour(page, "#confidence-badge"), want, level);
      assert.equal(await text(page, "#ms"), "4");
      assert.deepEqual(await texts(page, "#search-indicators span"), ["expanded: zebra OR equine", "remembered query"]);
      assert.equal(await colour(page, "#search-indicators .indigo"), COLOURS.indigo);
      assert.equal(await colour(page, "#search-indicators .purple"), COLOURS.purple);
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
}

export async function hostileText() {
  const name = `"q" 'x' <b>bold`;
  const hostile = join(run.work, name);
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
}

export async function folderPicker() {
  const tree = join(run.work, "tree");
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
}

export async function settings() {
  await withPage({}, async (page) => {
    const modelTexts = () => texts(page, "#llm-model option");
    await page.selectOption("#llm-provider", "openai");
    await eventually(async () =>
      assert.deepEqual(await modelTexts(), ["GPT-4o (recommended)", "GPT-4o Mini (fast/cheap)", "GPT-4 Turbo", "GPT-3.5 Turbo (cheapest)"]),
    );
    run.ollama.state.up = false;
    await page.selectOption("#llm-provider", "ollama");
    await eventually(async () => assert.deepEqual(await modelTexts(), ["(no models found)"]));
    assert.equal(await page.inputValue("#llm-model"), "");
    run.ollama.state.up = true;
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
    const save = await found(saves, (request) => request.method === "POST");
    assert.deepEqual(JSON.parse(save.body), { instructions });
    await screenshot(page, "settings-configured.png", { fullPage: true });
  });

  await fetch(run.server.url + "/search-depth?depth=1234", { method: "POST" });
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
  await fetch(run.server.url + "/search-depth?depth=0", { method: "POST" });
}

export async function loginBar() {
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
}

export async function indexingPoll() {
  let calls = 0;
  await withPage(
    {
      beforeLoad: async (page) => {
        // A paused clock: the state's 2 s timer fires only when the test
        // moves the clock, never because the machine was slow. (Paused an
        // hour ahead of the start, which real time can't have passed yet.)
        const start = Date.parse("2026-01-05T10:00:00Z");
        await page.clock.install({ time: start });
        await page.clock.pauseAt(start + 3600 * 1000);
        // Each reply carries its number as the query count, so the line
        // shows which reply the page drew (and set its next timer after).
        await page.route("**/stats", async (route) => {
          const call = (calls += 1);
          const response = await route.fetch();
          const stats = await response.json();
          await route.fulfill({ json: { ...stats, indexing: call <= 3, total_queries: call } });
        });
      },
    },
    async (page) => {
      await eventually(async () => assert.match(await text(page, "#stats"), /^Indexing\.\.\. \u00b7 [\d,]+ chunks/));
      assert.equal(await colour(page, "#stats .warn-text"), COLOURS.amber);
      await eventually(() => assert.equal(calls, 2, "checkAuth and the first load"));
      await page.clock.runFor(2000);
      await eventually(async () => assert.match(await text(page, "#stats"), /^Indexing\.\.\. .* 3 queries$/));
      await page.clock.runFor(2000);
      await eventually(async () => assert.match(await text(page, "#stats"), /^[\d,]+ chunks .* 4 queries$/));
      await page.clock.runFor(6000);
      await page.waitForTimeout(100);
      assert.equal(calls, 4, "no more loads once indexing ended");
    },
  );
}

export async function narrowWindow() {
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
}

export async function foreignHost() {
  const foreign = run.server.url.replace("127.0.0.1", FOREIGN_HOST);
  await withPage({ url: foreign }, async (page, session) => {
    if (session.response.status() === 403) {
      // The Host check refuses the page itself; the refusal is still in words.
      assert.match(await page.textContent("body"), /Host not allowed|Cross-site request refused/);
      return;
    }
    await toast(page, /^The server refused this page's request \(Cross-site request refused\)/);
    await page.click("#save-instructions-btn");
    await toast(page, "Failed to save instructions: Cross-site request refused");
    assert.ok(!(await toastsShown(page)).some((shown) => shown.includes("Instructions saved")));
    await page.click("#browse-btn");
    await eventually(async () => assert.equal(await text(page, "#browse-list"), "Cross-site request refused"));
    assert.equal(await colour(page, "#browse-list .browse-note"), COLOURS.red);
  });
}
