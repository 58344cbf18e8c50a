// Page tests of the Ask console: chunk count and both answer roads (canned
// replies, a scripted stream and a real stream from the fake Ollama), meta
// lines, markdown, Stop, command mode and sessions.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";

import { COLOURS, colour, eventually, found, screenshot, text } from "./support/browser.mjs";
import { frame, gate } from "./support/stream_peer.mjs";
import { api, ask, lastMeta, recordRequests, run, withPage } from "./support/page_run.mjs";

export async function directRoad() {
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
      await eventually(async () => assert.equal(await lastMeta(page).textContent(), want));
    }
    const labelColour = async (name) =>
      page.locator("#terminal .meta .lbl", { hasText: name }).last().evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight]);
    assert.deepEqual(await labelColour("HYBRID EXHAUSTIVE"), [COLOURS.amber, "700"]);
    assert.deepEqual(await labelColour("SIMILAR ARTIFACT"), [COLOURS.purple, "700"]);
    assert.deepEqual(await labelColour("COMPREHENSIVE"), [COLOURS.green, "700"]);

    reply = { answer: "", results: [], expanded_query: "q OR r", remembered: true, confidence: "NONE", latency_ms: 2, keyword_matches: 0, both_matches: 0 };
    await ask(page, "q", "5");
    await eventually(async () => assert.equal(await lastMeta(page).textContent(), "0 semantic | 2ms | confidence: NONE | expanded | remembered"));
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
    assert.equal(await lastMeta(page).textContent(), "cited: c/file.py, y/z.md, top.txt");
    await ask(page, "follow-up", "5");
    assert.equal((await found(sent, (body) => body.q === "follow-up")).session_id, "session_abc12345");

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
    await eventually(async () => assert.equal(await page.isEnabled("#chat-btn"), true));
  });
}

export async function markdownAnswers() {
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
}

export async function streamFrames() {
  await withPage({}, async (page) => {
    const halfway = gate();
    const phase1 = gate();
    const phase2 = gate();
    const sections = gate();
    const search = frame("search", { chunks: 1234, keyword: 5 });
    const token = new TextEncoder().encode(frame("token", { index: 1, token: "Z\u00fcrich \u20ac \ud83d\ude00 " }));
    const inUmlaut = token.indexOf(0xc3) + 1; // between the two bytes of "ü"
    const url = run.streams.script([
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

    // Nothing whole has come yet: the page waits for the stream to begin.
    await eventually(async () => assert.equal(await meta.textContent(), "EXHAUSTIVE MODE \u2014 connecting..."));
    await eventually(async () => assert.equal(await page.locator("#terminal .btn-stop").count(), 1));
    await eventually(async () => assert.match(await text(page, "#terminal .stream-ctrl span"), /^\d+\.\ds$/));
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
    await eventually(async () => assert.equal(await page.locator("#terminal .progress").count(), 0));
    await eventually(async () => assert.equal(await page.isEnabled("#chat-btn"), true));
  });
}

export async function streamVariants() {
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
    await eventually(async () => assert.equal(await lastMeta(page).textContent(), "q: field required"));
    status = 200;

    // Stop while a section is being written: what arrived stays, rendered.
    await page.unroute("**/query/stream");
    const never = gate();
    const url = run.streams.script([frame("token", { index: 1, token: "partial *words* here" }), never.promise]);
    await page.route("**/query/stream", (route) => route.continue({ url }));
    await ask(page, "q", "");
    await eventually(async () => assert.equal(await text(page, "#stream-sec-1"), "partial words here"));
    await page.click("#terminal .btn-stop");
    await eventually(async () =>
      assert.match(await lastMeta(page).textContent(), /^STOPPED \| 1 sections received \| ~3 words \| \d+\.\ds$/),
    );
    assert.equal(await colour(page, "#terminal .meta .lbl.amber >> nth=-1"), COLOURS.amber);
    assert.equal(await page.locator("#stream-sec-1 em").textContent(), "words");
    assert.equal(await lastMeta(page).evaluate((e) => e.nextElementSibling.className), "response", "no bar, no timer");
    assert.equal(await page.locator("#terminal .btn-stop").count(), 0);
    never.open();
  });
}

export async function commandMode() {
  await withPage({}, async (page) => {
    const execs = recordRequests(page, "/exec");
    await page.click("#mode-btn");
    assert.equal(await text(page, "#mode-btn"), "ASK");
    assert.equal(await text(page, "#chat-btn"), "Run");
    assert.equal(await page.getAttribute("#chat-input", "placeholder"), "$ type a command...");
    assert.equal(await page.evaluate(() => document.activeElement.id), "chat-input");
    assert.equal(await colour(page, "#chat-input"), COLOURS.green);

    // An empty command sends nothing: the first request is the one after it.
    await page.fill("#chat-input", "   ");
    await page.press("#chat-input", "Enter");
    await page.fill("#chat-input", "echo hi");
    await page.press("#chat-input", "Enter");
    await eventually(async () => assert.equal(await text(page, "#terminal .exit >> nth=-1"), "done"));
    await found(execs, (request) => JSON.parse(request.body).cmd === "echo hi");
    assert.equal(execs.length, 1, "an empty command sends nothing");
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
}

export async function fakeOllamaStream() {
  const herd = join(run.work, "herd");
  await mkdir(herd);
  for (let i = 0; i < 20; i += 1) await writeFile(join(herd, `zebra-${i}.txt`), `Zebra herd record ${i}: stripes, grazing and the zebra migration.\n`);
  await api("/ingest", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ paths: [herd] }) });

  await withPage({}, async (page) => {
    await eventually(async () => assert.equal(await text(page, "#llm-status"), "configured"));
    await ask(page, "zebra migration", "5");
    const response = page.locator("#terminal .response").last();
    await eventually(async () => assert.ok((await response.textContent()).includes("zebra zebra zebra")));
    assert.match(await lastMeta(page).textContent(), /^cited: /);
    assert.match(await page.locator("#terminal > .meta").nth(-2).textContent(), /^\d+ semantic.* \| \d+ms \| confidence: (HIGH|MEDIUM|LOW)$/);

    await page.route("**/query", (route) => route.fulfill({ json: { answer: "", results: [{}, {}], latency_ms: 1 } }));
    await ask(page, "q", "5");
    await eventually(async () => assert.equal(await text(page, "#terminal .response >> nth=-1"), "Found 2 results but the LLM returned no answer."));
    await page.unroute("**/query");

    run.ollama.state.stallSections = new Set(["Beta Topics"]);
    await ask(page, "zebra migration", "");
    await eventually(async () => assert.ok((await text(page, "#stream-sec-2")).startsWith("Beta Topics")));
    await eventually(async () => assert.ok((await text(page, "#stream-sec-2")).includes("citation")));
    await page.click("#terminal .btn-stop");
    await eventually(async () =>
      assert.match(await lastMeta(page).textContent(), /^STOPPED \| 2 sections received \| ~\d+ words \| \d+\.\ds$/),
    );
    assert.equal(await page.locator("#stream-sec-1 h3").textContent(), "Alpha Topics");
    assert.match(await text(page, "#stream-sec-1"), /Alpha Topics body text with a citation \[1\] and more words here/);
    await eventually(async () => assert.equal(await page.isEnabled("#chat-btn"), true));
  });
  run.ollama.releaseStalls();
  const sectionCalls = run.ollama.chatRequests().filter((r) => JSON.stringify(r.body).includes("Write ONLY the"));
  assert.equal(sectionCalls.length, 2);
}

export async function sessions() {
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
    assert.equal(await lastMeta(page).evaluate((e) => e.nextElementSibling?.className), "divider");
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
}
