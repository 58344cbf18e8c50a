// The Ask console: a transcript of questions and commands. Questions with a
// chunk count go to POST /query and show the whole answer; without one they
// stream from POST /query/stream with progress, timer and Stop. Uses the
// helpers of app.js (joined into one script with it at build time).
import { renderMarkdown } from "./markdown.mjs";
import { SseReader } from "./sse.mjs";

let chatSessionId = makeSessionId();
let cmdMode = false;
let _streamAbort = null;

const RENDER_EVERY_MS = 150; // a streamed section is redrawn at most this often

// ---- ask console: transcript -------------------------------------------------------------------

function terminal() {
  return $("terminal");
}

function scrollToEnd() {
  const box = terminal();
  box.scrollTop = box.scrollHeight;
}

function append(line) {
  terminal().append(line);
  scrollToEnd();
  return line;
}

function removeEmptyState() {
  const empty = $("chat-empty");
  if (empty) empty.remove();
}

const label = (text, tone) => ({ text, cls: "lbl " + tone });
const tinted = (text, tone) => ({ text, cls: tone });

// A meta line: segments joined by " | "; a segment is a text (numbers in
// blue), a {text, cls} label, or a list of those.
function fillMeta(line, segments) {
  line.replaceChildren();
  segments
    .filter((segment) => segment !== null && segment !== undefined)
    .forEach((segment, index) => {
      if (index > 0) line.append(" | ");
      for (const piece of [].concat(segment)) {
        if (piece === null || piece === undefined || piece === false) continue;
        if (typeof piece === "object") line.append(el("span", { cls: piece.cls, text: piece.text }));
        else line.append(...withNumbers(piece));
      }
    });
  return line;
}

function metaLine(segments) {
  return fillMeta(el("div", { cls: "meta" }), segments);
}

function divider() {
  return el("hr", { cls: "divider" });
}

function toDom(tree) {
  if (typeof tree === "string") return document.createTextNode(tree);
  const made = document.createElement(tree.tag);
  if (tree.cls) made.className = tree.cls;
  for (const [name, value] of Object.entries(tree.attrs || {})) made.setAttribute(name, value);
  for (const child of tree.children || []) made.append(toDom(child));
  return made;
}

function showMarkdown(block, text) {
  block.replaceChildren(toDom(renderMarkdown(text)));
}

function citedLine(cited) {
  if (!Array.isArray(cited) || !cited.length) return null;
  const line = el("div", { cls: "meta" }, "cited: ");
  cited.forEach((entry, index) => {
    if (index > 0) line.append(", ");
    const path = typeof entry === "string" ? entry : entry && entry.source;
    line.append(el("span", { cls: "hl", text: lastParts(path, 2) }));
  });
  return line;
}

// ---- ask console: modes and commands --------------------------------------------------------------

function toggleMode() {
  cmdMode = !cmdMode;
  const modeButton = $("mode-btn");
  const actionButton = $("chat-btn");
  const input = $("chat-input");
  modeButton.textContent = cmdMode ? "ASK" : "CMD";
  modeButton.classList.toggle("active", cmdMode);
  actionButton.textContent = cmdMode ? "Run" : "Ask";
  actionButton.classList.toggle("btn-green", cmdMode);
  actionButton.classList.toggle("btn-primary", !cmdMode);
  input.closest(".chat-row").classList.toggle("cmd", cmdMode);
  input.placeholder = cmdMode ? "$ type a command..." : "Ask a question about your data...";
  input.focus();
}

function handleInput() {
  if (cmdMode) doExec();
  else doChat();
}

async function doExec() {
  const input = $("chat-input");
  const cmd = input.value.trim();
  if (!cmd) return;
  removeEmptyState();
  input.value = "";
  append(el("div", { cls: "line" }, el("span", { cls: "prompt-cmd", text: "$" }), " " + cmd));
  const running = append(metaLine(["running..."]));
  try {
    const response = await fetch("/exec", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd }),
    });
    const d = await response.json();
    if (!response.ok) {
      if (response.status === 403) noteRefusal(d);
      fillMeta(running, [tinted("Error: " + detailOf(d, "HTTP " + response.status), "red")]);
    } else {
      running.remove();
      if (d.stdout) append(el("pre", { cls: "output", text: d.stdout }));
      if (d.stderr) append(el("pre", { cls: "error-output", text: d.stderr }));
      append(el("div", { cls: "exit", text: d.exit_code === 0 ? "done" : "exit code: " + d.exit_code }));
    }
  } catch (error) {
    fillMeta(running, [tinted("Error: " + error.message, "red")]);
  }
  append(divider());
  input.focus();
}

// ---- ask console: questions ---------------------------------------------------------------------------

// 0 (exhaustive, streamed) for a blank field, else its number, 20 when that
// is not a number or is 0.
function chunkCount(raw) {
  if (String(raw).trim() === "") return 0;
  return parseInt(raw, 10) || 20;
}

async function doChat() {
  const input = $("chat-input");
  const question = input.value.trim();
  if (!question) return;
  removeEmptyState();
  input.value = "";
  const button = $("chat-btn");
  button.disabled = true;
  append(el("div", { cls: "line" }, el("span", { cls: "prompt", text: "you>" }), " " + question));
  const count = chunkCount($("chat-topk").value);
  try {
    if (count === 0) {
      const meta = append(metaLine(["EXHAUSTIVE MODE \u2014 connecting..."]));
      const response = append(el("div", { cls: "response" }));
      await doChatStream(question, meta, response);
    } else {
      const meta = append(metaLine(["searching + generating answer..."]));
      const response = append(el("div", { cls: "response" }));
      await doChatFetch(question, count, meta, response);
    }
  } finally {
    append(divider());
    button.disabled = false;
    input.focus();
  }
}

function showSession(id) {
  const pill = $("session-pill");
  pill.textContent = "session: " + id;
  show(pill, true);
  show($("new-session-btn"), true);
}

const orZero = (value) => value ?? 0;

// The meta segments of a POST /query reply.
function replyMeta(d) {
  const latency = Math.round(d.latency_ms || 0) + "ms";
  const stats = d.exhaustive && typeof d.exhaustive === "object" ? d.exhaustive : null;
  let segments;
  if (!stats) {
    const results = Array.isArray(d.results) ? d.results.length : 0;
    segments = [
      [
        results + " semantic",
        d.both_matches > 0 ? tinted(" (" + d.both_matches + " both)", "green") : null,
        d.keyword_matches > 0 ? tinted(" + " + d.keyword_matches + " keyword-only", "blue") : null,
      ],
      latency,
      "confidence: " + d.confidence,
    ];
  } else if (stats.mode === "artifact_hit") {
    segments = [
      label("KNOWLEDGE ARTIFACT", "amber"),
      "instant recall from " + orZero(stats.original_batches) + "-batch synthesis",
      orZero(stats.chunks_processed) + " chunks",
      "hit #" + orZero(stats.artifact_hit_count),
      latency,
    ];
  } else if (stats.mode === "artifact_delta") {
    segments = [
      label("ARTIFACT + DELTA", "amber"),
      "1 LLM call to update (was " + orZero(stats.original_batches) + " batches)",
      orZero(stats.chunks_processed) + " chunks",
      orZero(stats.sources_cited) + " sources cited",
      latency,
    ];
  } else if (stats.mode === "artifact_similar") {
    segments = [
      label("SIMILAR ARTIFACT", "purple"),
      ["1 LLM call to adapt from ", tinted("\u201c" + (stats.original_query ?? "?") + "\u201d", "muted")],
      orZero(stats.chunks_processed) + " chunks",
      orZero(stats.sources_cited) + " sources cited",
      latency,
    ];
  } else if (stats.mode === "comprehensive") {
    segments = [
      label("COMPREHENSIVE", "green"),
      orZero(stats.chunks_processed) + " chunks in " + orZero(stats.phase1_batches) + " batches \u2192 " + orZero(stats.sections_expanded) + " sections",
      orZero(stats.total_llm_calls) + " LLM calls",
      "~" + orZero(stats.output_tokens_est) + " words",
      latency,
    ];
  } else {
    const processed = orZero(stats.chunks_processed);
    const keywordOnly = orZero(stats.keyword_only);
    segments = [
      label("HYBRID EXHAUSTIVE", "amber"),
      [
        processed + " chunks (" + (processed - keywordOnly) + " semantic",
        keywordOnly !== 0 ? tinted(" + " + keywordOnly + " keyword-only", "blue") : null,
        ") in " + orZero(stats.batches) + " batches",
      ],
      orZero(stats.sources_cited) + " sources cited",
      latency,
    ];
  }
  if (d.expanded_query) segments.push(tinted("expanded", "indigo"));
  if (d.remembered) segments.push(tinted("remembered", "purple"));
  return segments;
}

function llmLooksConfigured() {
  return $("llm-status").classList.contains("ok");
}

async function doChatFetch(question, count, meta, response) {
  try {
    const reply = await fetch("/query", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ q: question, top_k: count, answer: true, session_id: chatSessionId }),
    });
    const d = await reply.json();
    if (!reply.ok) {
      if (reply.status === 403) noteRefusal(d);
      fillMeta(meta, [tinted(detailOf(d, "HTTP " + reply.status), "red")]);
      response.textContent = "Configure your LLM in Settings below, then try again.";
      return;
    }
    if (d.session_id) {
      chatSessionId = d.session_id;
      showSession(chatSessionId);
    }
    fillMeta(meta, replyMeta(d));
    const results = Array.isArray(d.results) ? d.results.length : 0;
    if (d.answer) showMarkdown(response, d.answer);
    else if (results && llmLooksConfigured()) response.textContent = "Found " + results + " results but the LLM returned no answer.";
    else if (results) response.textContent = "Found " + results + " results. Configure LLM in Settings for AI answers.";
    else response.textContent = "No results found. Add some files in the Sources panel first.";
    const cited = citedLine(d.sources_cited);
    if (cited) response.after(cited);
  } catch (error) {
    response.textContent = "Error: " + error.message;
  }
}

function countWords(text) {
  return String(text)
    .split(/\s+/)
    .filter(Boolean).length;
}

// One streamed answer: progress bar, timer, Stop, sections drawn at most
// every RENDER_EVERY_MS while tokens arrive.
async function doChatStream(question, meta, response) {
  const fill = el("div", { cls: "progress-fill" });
  const bar = el("div", { cls: "progress" }, fill);
  meta.after(bar);
  const timerText = el("span", { text: "0.0s" });
  const stopButton = el("button", { cls: "btn btn-stop", text: "Stop", attrs: { type: "button" } });
  const controls = el("div", { cls: "stream-ctrl" }, timerText, stopButton);
  bar.after(controls);

  const started = performance.now();
  const elapsed = () => ((performance.now() - started) / 1000).toFixed(1);
  const timer = setInterval(() => (timerText.textContent = elapsed() + "s"), 100);
  const stopTimer = () => clearInterval(timer);
  const abort = new AbortController();
  _streamAbort = abort;
  let stopped = false;
  stopButton.addEventListener("click", () => {
    stopped = true;
    abort.abort();
  });

  const s = { sectionCount: 0, totalSections: 0, words: 0, index: null, block: null, buffer: "", pending: null, ended: false };
  const setBar = (percent) => (fill.style.width = percent + "%");
  const sectionBar = () => {
    if (s.totalSections > 0) setBar(75 + (s.sectionCount / s.totalSections) * 25);
  };
  const renderNow = () => {
    if (s.pending !== null) clearTimeout(s.pending);
    s.pending = null;
    if (s.block && s.buffer) {
      showMarkdown(s.block, s.buffer);
      scrollToEnd();
    }
  };
  const streaming = label("STREAMING", "green");
  const phase3Meta = () =>
    fillMeta(meta, [
      streaming,
      "Phase 3: section " + s.sectionCount + "/" + (s.totalSections || "?"),
      "~" + grouped(s.words) + " words",
      timerText.textContent,
    ]);
  const newSection = () => el("div", { cls: "section-block" });

  const handlers = {
    search(d) {
      fillMeta(meta, [
        streaming,
        grouped(d.chunks || 0) + " chunks" + (d.keyword ? " + " + d.keyword + " keyword" : ""),
        "reading...",
      ]);
    },
    progress(d) {
      if (d.phase === 1) {
        setBar(Math.round((d.batch / d.total) * 100) * 0.7);
        fillMeta(meta, [streaming, "Phase 1: batch " + d.batch + "/" + d.total, timerText.textContent]);
      } else if (d.phase === 2) {
        setBar(75);
        s.totalSections = d.sections || 0;
        fillMeta(meta, [streaming, "Phase 2: planning " + s.totalSections + " sections..."]);
      }
    },
    token(d) {
      const index = d.index ?? 1;
      if (index !== s.index) {
        renderNow(); // the last tokens of the section before stay on screen
        s.index = index;
        s.block = response.appendChild(newSection());
        s.block.id = "stream-sec-" + index;
        s.buffer = "";
        s.sectionCount += 1;
        sectionBar();
      }
      const token = String(d.token ?? "");
      s.buffer += token;
      s.words += countWords(token);
      if (s.pending === null) s.pending = setTimeout(renderNow, RENDER_EVERY_MS);
      phase3Meta();
    },
    section(d) {
      renderNow();
      s.sectionCount += 1;
      sectionBar();
      const text = String(d.text ?? "");
      s.words += text.split(/\s+/).length;
      const block = response.appendChild(newSection());
      showMarkdown(block, text);
      scrollToEnd();
      phase3Meta();
    },
    done(d) {
      s.ended = true;
      renderNow();
      stopTimer();
      setBar(100);
      stopButton.remove();
      const stats = d.stats && typeof d.stats === "object" ? d.stats : {};
      if (stats.mode === "artifact_hit") {
        fillMeta(meta, [
          label("KNOWLEDGE ARTIFACT", "amber"),
          "instant recall",
          orZero(stats.chunks_processed) + " chunks",
          orZero(d.latency_ms) + "ms",
        ]);
        showMarkdown(response, d.answer ?? "");
      } else if (s.sectionCount === 0 && d.answer) {
        showMarkdown(response, d.answer);
        fillMeta(meta, [label("COMPLETE", "green"), elapsed() + "s"]);
      } else {
        fillMeta(meta, [
          label(s.sectionCount ? "COMPREHENSIVE" : "EXHAUSTIVE", "green"),
          orZero(stats.chunks_processed) + " chunks in " + (stats.phase1_batches ?? stats.batches ?? 0) + " batches \u2192 " + s.sectionCount + " sections",
          orZero(stats.total_llm_calls) + " LLM calls",
          "~" + grouped(s.words) + " words",
          elapsed() + "s",
        ]);
      }
      const cited = citedLine(d.sources_cited);
      if (cited) response.after(cited);
      setTimeout(() => bar.remove(), 1500);
    },
    error(d) {
      s.ended = true;
      stopTimer();
      stopButton.remove();
      bar.remove();
      fillMeta(meta, [tinted(detailOf(d, "Stream error"), "red")]);
    },
  };

  try {
    const reply = await fetch("/query/stream", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ q: question, top_k: 0, answer: true, session_id: chatSessionId }),
      signal: abort.signal,
    });
    if (!reply.ok) {
      // Refused before any event: say why instead of leaving "connecting...".
      let data = {};
      try {
        data = await reply.json();
      } catch {
        data = {};
      }
      if (reply.status === 403) noteRefusal(data);
      bar.remove();
      fillMeta(meta, [tinted(detailOf(data, "HTTP " + reply.status), "red")]);
      return;
    }
    const reader = reply.body.getReader();
    const frames = new SseReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const { event, data } of frames.push(value)) {
        if (Object.hasOwn(handlers, event)) handlers[event](data && typeof data === "object" ? data : {});
      }
    }
    // The body ended without "done" or "error" (the server stopped or the
    // connection was cut): what arrived stays, marked as unfinished.
    if (!s.ended) {
      stopTimer();
      renderNow();
      bar.remove();
      fillMeta(meta, [
        label("INCOMPLETE", "amber"),
        "the answer ended before it was finished",
        s.sectionCount + " sections received",
        "~" + grouped(s.words) + " words",
        elapsed() + "s",
      ]);
    }
  } catch (error) {
    stopTimer();
    if (stopped) {
      renderNow();
      fillMeta(meta, [
        label("STOPPED", "amber"),
        s.sectionCount + " sections received",
        "~" + grouped(s.words) + " words",
        elapsed() + "s",
      ]);
      bar.remove();
    } else {
      fillMeta(meta, [tinted("Stream error: " + error.message, "red")]);
    }
  } finally {
    stopTimer();
    if (s.pending !== null) renderNow();
    _streamAbort = null;
    stopButton.remove();
    controls.remove(); // the meta line carries the elapsed time from here on
  }
}

// ---- sessions -------------------------------------------------------------------------------

function newSession() {
  chatSessionId = makeSessionId();
  $("session-pill").textContent = "session: " + chatSessionId;
  removeEmptyState();
  append(metaLine([tinted("new session started", "hl")]));
  append(divider());
}

function emptyState() {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "chat-empty-icon");
  const circle = document.createElementNS(SVG_NS, "circle");
  for (const [name, value] of [["cx", "10.5"], ["cy", "10.5"], ["r", "6.5"]]) circle.setAttribute(name, value);
  const handle = document.createElementNS(SVG_NS, "line");
  for (const [name, value] of [["x1", "15.5"], ["y1", "15.5"], ["x2", "21"], ["y2", "21"]]) handle.setAttribute(name, value);
  svg.append(circle, handle);
  return el(
    "div",
    { cls: "chat-empty", attrs: { id: "chat-empty" } },
    svg,
    el("div", { cls: "chat-empty-title", text: "Ready to answer questions" }),
    el(
      "ol",
      { cls: "chat-empty-steps" },
      el("li", { text: "Add files or directories below" }),
      el("li", { text: "Configure your LLM in Settings" }),
      el("li", { text: "Ask anything about your data" }),
    ),
  );
}

function clearChat() {
  chatSessionId = makeSessionId();
  show($("session-pill"), false);
  show($("new-session-btn"), false);
  terminal().replaceChildren(emptyState());
  $("chat-input").focus();
}
