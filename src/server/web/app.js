// The page script's shell and panels (login, statistics, sources, search,
// folder picker, settings) and the helpers the Ask console shares; it talks
// to the server's JSON API by same-origin paths. Everything from the server
// or from documents enters the page as text nodes; no markup is ever built
// from strings. Joined with ask_console.js and start.js into one script.

// ---- state ------------------------------------------------------------------

let allSources = [];
let sourceChunks = null; // the sources' chunks, each stored chunk once (null: sum the chips)
let browsePath = "";
let loggedIn = false;
let modelRequest = 0; // the newest fetchModels call; older replies are dropped
let refusalShown = false;
let pollTimer = null; // the one pending reload while the server indexes
let chosenModel = null; // {provider, id} last picked by hand, kept across reloads of the list

const DOT = " \u00b7 ";
const INDEXING_POLL_MS = 2000;

// ---- small helpers ------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

// An element with optional class, text, attributes and children (strings
// become text nodes).
function el(tag, options = {}, ...children) {
  const made = document.createElement(tag);
  if (options.cls) made.className = options.cls;
  if (options.text !== undefined) made.textContent = String(options.text);
  if (options.title) made.title = options.title;
  for (const [name, value] of Object.entries(options.attrs || {})) made.setAttribute(name, value);
  for (const [name, handler] of Object.entries(options.on || {})) made.addEventListener(name, handler);
  for (const child of children) if (child !== null && child !== undefined && child !== false) made.append(child);
  return made;
}

function show(element, visible) {
  element.hidden = !visible;
}

function grouped(value) {
  return Number(value || 0).toLocaleString();
}

function makeSessionId() {
  const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  let id = "session_";
  for (const byte of crypto.getRandomValues(new Uint8Array(8))) id += alphabet[byte % 36];
  return id;
}

// The readable reason of an error reply: its detail, else its error.
function detailOf(data, fallback) {
  const detail = data && (data.detail ?? data.error);
  if (typeof detail === "string" && detail) return detail;
  if (Array.isArray(detail)) return detail.map((item) => (item && item.msg) || JSON.stringify(item)).join("; ");
  if (detail && typeof detail === "object") return JSON.stringify(detail);
  return fallback;
}

// One JSON request. Resolves {ok, status, data} (data {} when the body is not
// JSON); rejects only on a network failure.
async function api(method, path, body) {
  const request = { method, headers: {} };
  if (body !== undefined) {
    request.headers["Content-Type"] = "application/json";
    request.body = JSON.stringify(body);
  }
  const response = await fetch(path, request);
  let data = {};
  try {
    data = (await response.json()) ?? {};
  } catch {
    data = {};
  }
  if (response.status === 403) noteRefusal(data);
  return { ok: response.ok, status: response.status, data };
}

// The same-site guard refuses a page opened under a host name the server
// does not serve: say so once, in words, besides each action's own error.
function noteRefusal(data) {
  const detail = detailOf(data, "");
  if (refusalShown || !/cross-site/i.test(detail)) return;
  refusalShown = true;
  showToast(
    "The server refused this page's request (" + detail + "). Open ZIRN at the address it printed at start-up.",
    "error",
    12000,
  );
}

function query(params) {
  return Object.entries(params)
    .map(([name, value]) => name + "=" + encodeURIComponent(value))
    .join("&");
}

// A text with its numbers in brand blue.
function withNumbers(text) {
  const parts = [];
  String(text)
    .split(/(\d+(?:[.,]\d+)*)/)
    .forEach((part, index) => {
      if (!part) return;
      parts.push(index % 2 ? el("span", { cls: "num", text: part }) : part);
    });
  return parts;
}

function setStatus(element, text, tone) {
  element.textContent = text;
  element.className = element.className.replace(/\b(green|amber|red|muted)\b/g, "").trim();
  if (tone) element.classList.add(tone);
}

// ---- toasts ---------------------------------------------------------------------

function showToast(msg, type = "info", lifetimeMs = 3000) {
  const toast = el("div", { cls: "toast " + (type || "info"), text: msg, attrs: { role: "status" } });
  $("toast-container").append(toast);
  setTimeout(() => {
    toast.classList.add("fade");
    setTimeout(() => toast.remove(), 300);
  }, lifetimeMs);
}

// ---- login ----------------------------------------------------------------------

async function checkAuth() {
  try {
    const first = await fetch("/stats");
    if (first.ok) {
      loggedIn = true;
      show($("auth-bar"), false);
      $("auth-username").textContent = "authenticated";
      show($("auth-info"), true);
      return;
    }
    const second = await fetch("/stats");
    if (second.status === 401) {
      show($("auth-bar"), true);
      show($("auth-info"), false);
    }
  } catch {
    // the statistics line reports network failures
  }
}

async function doLogin() {
  const username = $("auth-user").value.trim();
  const password = $("auth-pass").value;
  const status = $("auth-status");
  if (!username || !password) {
    setStatus(status, "Enter username and password", "amber");
    return;
  }
  try {
    const reply = await api("POST", "/admin/login", { username, password });
    if (!reply.ok) {
      setStatus(status, "Invalid credentials", "red");
      return;
    }
    loggedIn = true;
    show($("auth-bar"), false);
    $("auth-username").textContent = reply.data.username + " (" + reply.data.role + ")";
    show($("auth-info"), true);
    setStatus(status, "", null);
    loadState();
  } catch (error) {
    setStatus(status, "Login error: " + error.message, "red");
  }
}

async function doLogout() {
  try {
    await fetch("/admin/logout", { method: "POST" });
  } catch {
    // logged out here whatever the server says
  }
  loggedIn = false;
  show($("auth-bar"), true);
  show($("auth-info"), false);
  $("auth-user").value = "";
  $("auth-pass").value = "";
}

// ---- page state -------------------------------------------------------------------

function renderStatsLine(stats) {
  const line = $("stats");
  line.replaceChildren();
  if (stats.indexing) line.append(el("span", { cls: "warn-text", text: "Indexing..." }), DOT);
  line.append(
    el("span", { cls: "num", text: grouped(stats.total_chunks) }),
    " chunks",
    DOT,
    String(stats.total_sources ?? 0) + " sources",
    DOT,
    String(stats.total_queries ?? 0) + " queries",
  );
}

function showSearchDepth(depth) {
  const select = $("search-depth");
  const value = String(depth);
  const listed = Array.from(select.options).some((option) => option.value === value);
  if (!listed && depth > 0) select.append(new Option(grouped(depth) + " (custom)", value));
  if (listed || depth > 0) select.value = value;
  $("search-depth-info").textContent = depth === 0 ? "auto" : grouped(depth) + " candidates";
}

function renderFooter(stats, formats) {
  let text = "ZIRN v" + stats.version + DOT + (formats.supported_count ?? 0) + " file types";
  if (stats.reranker_available) text += " + reranker";
  if (stats.llm_configured) text += " + LLM";
  const link = el("a", { text: "licenses", attrs: { href: "/licenses", target: "_blank", rel: "noopener" } });
  $("footer").replaceChildren(text + DOT, link);
}

function markConfigured(statusText) {
  const status = $("llm-status");
  status.textContent = statusText;
  status.classList.remove("warn");
  status.classList.add("ok");
  const button = $("config-btn");
  button.classList.remove("pulse");
  button.textContent = "Configured";
}

async function restoreConfig() {
  try {
    const reply = await api("GET", "/config");
    if (!reply.ok) return;
    const provider = $("llm-provider");
    const known = Array.from(provider.options).some((option) => option.value === reply.data.provider);
    if (known && reply.data.provider !== provider.value) {
      provider.value = reply.data.provider;
      await fetchModels();
    }
    if (reply.data.model) selectModel(reply.data.model);
  } catch {
    // the page works without the saved choice
  }
}

function selectModel(model) {
  const select = $("llm-model");
  if (!Array.from(select.options).some((option) => option.value === model)) select.append(new Option(model, model));
  select.value = model;
}

async function loadState() {
  try {
    const [sources, stats, formats] = await Promise.all([api("GET", "/sources"), api("GET", "/stats"), api("GET", "/formats")]);
    if (stats.status === 401) {
      $("stats").textContent = "Login required";
      return;
    }
    if (!stats.ok) throw new Error(detailOf(stats.data, "HTTP " + stats.status));
    allSources = sources.ok && Array.isArray(sources.data.sources) ? sources.data.sources : [];
    sourceChunks = sources.ok && typeof sources.data.total_chunks === "number" ? sources.data.total_chunks : null;
    renderStatsLine(stats.data);
    if (stats.data.indexing && pollTimer === null) {
      pollTimer = setTimeout(() => {
        pollTimer = null;
        loadState();
      }, INDEXING_POLL_MS);
    }
    if (typeof stats.data.search_depth === "number") showSearchDepth(stats.data.search_depth);
    renderFooter(stats.data, formats.ok ? formats.data : {});
    await fetchModels();
    if (stats.data.llm_configured) {
      markConfigured("configured");
      await restoreConfig();
    }
    renderSources();
  } catch (error) {
    $("stats").textContent = "Error: " + error.message;
  }
  loadInstructions();
}

// ---- sources ------------------------------------------------------------------------

function renderSources() {
  const badge = $("source-badge");
  const chips = $("source-chips");
  chips.replaceChildren();
  if (!allSources.length) {
    badge.replaceChildren(el("span", { cls: "muted", text: "No sources added yet" }));
    return;
  }
  // A file two sources list counts in both chips, and once in the total.
  const chunks = sourceChunks ?? allSources.reduce((sum, source) => sum + (Number(source.chunks) || 0), 0);
  badge.replaceChildren(
    el("span", { cls: "num", text: String(allSources.length) }),
    " sources",
    DOT,
    el("span", { cls: "num", text: grouped(chunks) }),
    " chunks",
  );
  for (const source of allSources) chips.append(sourceChip(source));
}

function sourceChip(source) {
  const name = String(source.name ?? "");
  const chip = el(
    "span",
    { cls: "chip", title: source.path ? String(source.path) : name },
    el("span", { cls: "chip-name", text: name || "(no name)" }),
    el("span", { cls: "chip-count", text: grouped(source.chunks) }),
  );
  // A source without a name can't be named to the server (it answers 400).
  if (!name) return chip;
  if (source.watch) {
    chip.append(
      el("button", {
        cls: "chip-btn chip-refresh",
        text: "\u21bb",
        title: "Auto-refresh enabled",
        attrs: { type: "button", "aria-label": "Refresh " + name },
        on: { click: () => refreshSource(name) },
      }),
    );
  }
  chip.append(
    el("button", {
      cls: "chip-btn chip-remove",
      text: "\u00d7",
      title: "Remove source",
      attrs: { type: "button", "aria-label": "Remove " + name },
      on: { click: () => removeSource(name) },
    }),
  );
  return chip;
}

function isWebAddress(text) {
  return /^https?:\/\//i.test(text.trim());
}

function updateUrlOptions() {
  show($("url-options"), isWebAddress($("ingest-path").value));
}

async function doIngest() {
  const field = $("ingest-path");
  const path = field.value.trim();
  if (!path) return;
  const status = $("ingest-status");
  setStatus(status, "Ingesting...", "muted");
  const body = { paths: [path] };
  if (isWebAddress(path)) {
    body.crawl_depth = parseInt($("crawl-depth").value, 10) || 0;
    const maxPages = parseInt($("max-pages").value, 10);
    if (maxPages > 0) body.max_pages = maxPages;
  }
  const button = $("ingest-btn");
  button.disabled = true;
  try {
    const reply = await api("POST", "/ingest", body);
    if (!reply.ok) {
      setStatus(status, detailOf(reply.data, "Error"), "red");
      return;
    }
    const d = reply.data;
    setStatus(status, d.chunks + " chunks from " + d.files + " files (" + Math.round(d.index_time_ms) + "ms)", "green");
    field.value = "";
    updateUrlOptions();
    showToast("Source added: " + d.chunks + " chunks indexed", "success");
    loadState();
  } catch (error) {
    setStatus(status, "Error: " + error.message, "red");
  } finally {
    button.disabled = false;
  }
}

async function removeSource(name) {
  if (!name) return;
  if (!confirm('Remove source "' + name + '" and all its chunks?')) return;
  try {
    const reply = await api("DELETE", "/sources?" + query({ name }));
    // Mend: a removal the server refused is not reported as done.
    if (!reply.ok) showToast("Remove failed: " + detailOf(reply.data, "unknown error"), "error");
    else showToast("Source removed", "info");
  } catch (error) {
    showToast("Remove error: " + error.message, "error");
  }
  loadState();
}

async function refreshSource(name) {
  if (!name) return;
  showToast("Refreshing " + name + "...", "info");
  try {
    const reply = await api("POST", "/refresh?" + query({ name }));
    if (!reply.ok) {
      showToast("Refresh failed: " + detailOf(reply.data, "unknown error"), "error");
      return;
    }
    if (reply.data.status === "up_to_date") {
      showToast(name + " is up to date", "info");
      return;
    }
    if (reply.data.status === "folder_missing") {
      showToast(detailOf(reply.data, name + ": its folder is missing"), "error", 8000);
      return;
    }
    showToast("Refreshed: +" + reply.data.chunks_added + " -" + reply.data.chunks_removed + " chunks", "success");
    loadState();
  } catch (error) {
    showToast("Refresh error: " + error.message, "error");
  }
}

// ---- search -----------------------------------------------------------------------------

const CONFIDENCE_CLASS = { HIGH: "conf-high", MEDIUM: "conf-medium", LOW: "conf-low", NONE: "conf-none" };

function lastParts(path, count) {
  return String(path ?? "")
    .split("/")
    .slice(-count)
    .join("/");
}

function firstChars(text, count) {
  return Array.from(String(text ?? ""))
    .slice(0, count)
    .join("");
}

function resultCard(result) {
  const source = String(result.source ?? "").replace(/\\/g, "/");
  const title = el("span", { cls: "result-source", title: source, text: lastParts(source, 3) });
  if (result.line) title.append(el("span", { cls: "muted", text: ":" + result.line }));
  return el(
    "div",
    { cls: "result-card" },
    el("div", { cls: "result-head" }, title, el("span", { cls: "result-score", text: Number(result.score || 0).toFixed(2) })),
    el("div", { cls: "result-text", text: firstChars(result.text, 400) }),
  );
}

async function doSearch() {
  const field = $("query");
  const q = field.value.trim();
  if (!q) return;
  const button = $("search-btn");
  const results = $("results");
  button.textContent = "...";
  button.disabled = true;
  try {
    const reply = await api("GET", "/search?" + query({ q, top_k: 20 }));
    if (!reply.ok) {
      results.replaceChildren(el("div", { cls: "red", text: "Error: " + detailOf(reply.data, "HTTP " + reply.status) }));
      show($("search-meta"), false);
      show($("clear-results-btn"), true);
      return;
    }
    const d = reply.data;
    $("ms").textContent = String(Math.round(d.latency_ms || 0));
    const badge = $("confidence-badge");
    badge.textContent = String(d.confidence ?? "NONE");
    badge.className = "badge " + (CONFIDENCE_CLASS[d.confidence] || "conf-none");
    const indicators = $("search-indicators");
    indicators.replaceChildren();
    if (d.expanded_query) indicators.append(el("span", { cls: "indigo", text: "expanded: " + d.expanded_query }));
    if (d.remembered) indicators.append(el("span", { cls: "purple", text: "remembered query" }));
    show($("search-meta"), true);
    const list = Array.isArray(d.results) ? d.results : [];
    if (!list.length) results.replaceChildren(el("div", { cls: "empty-note", text: "No results found" }));
    else results.replaceChildren(...list.map(resultCard));
    show($("clear-results-btn"), true);
  } catch (error) {
    results.replaceChildren(el("div", { cls: "red", text: "Error: " + error.message }));
  } finally {
    button.textContent = "Search";
    button.disabled = false;
  }
}

function clearResults() {
  $("results").replaceChildren();
  show($("search-meta"), false);
  show($("clear-results-btn"), false);
  const field = $("query");
  field.value = "";
  field.focus();
}

// ---- folder picker ------------------------------------------------------------------------

const SVG_NS = "http://www.w3.org/2000/svg";

function folderIcon() {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "folder-icon");
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", "M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z");
  svg.append(path);
  return svg;
}

function browseNote(text, tone) {
  return el("div", { cls: "browse-note " + tone, text });
}

function openBrowser() {
  show($("browse-modal"), true);
  browseNavigate("");
}

function closeBrowser() {
  show($("browse-modal"), false);
}

async function browseNavigate(path) {
  const list = $("browse-list");
  list.replaceChildren(browseNote("Loading...", "muted"));
  try {
    const reply = await api("GET", "/browse?" + query({ path }));
    if (!reply.ok) {
      list.replaceChildren(browseNote(detailOf(reply.data, "Error"), "red"));
      return;
    }
    const d = reply.data;
    browsePath = d.path || "";
    $("browse-current-path").textContent = d.path || "(drives)";
    $("browse-current-path").title = d.path || "";
    const dirs = Array.isArray(d.dirs) ? d.dirs : [];
    if (!dirs.length) {
      list.replaceChildren(browseNote("Empty folder", "muted"));
      return;
    }
    list.replaceChildren(
      ...dirs.map((dir) =>
        el(
          "button",
          { cls: "browse-item", attrs: { type: "button" }, on: { click: () => browseNavigate(dir.path) } },
          folderIcon(),
          el("span", { text: String(dir.name) }),
        ),
      ),
    );
  } catch (error) {
    list.replaceChildren(browseNote("Error: " + error.message, "red"));
  }
}

async function browseUp() {
  try {
    const reply = await api("GET", "/browse?" + query({ path: $("browse-current-path").textContent }));
    const { path, parent } = reply.data;
    if (reply.ok && parent && parent !== path) {
      browseNavigate(parent);
      return;
    }
  } catch {
    // the starting folder below
  }
  browseNavigate("");
}

function selectBrowsed() {
  if (browsePath) {
    $("ingest-path").value = browsePath;
    updateUrlOptions();
  }
  closeBrowser();
}

// ---- settings --------------------------------------------------------------------------------

function fillSelect(select, options) {
  select.replaceChildren(...options.map(([value, text]) => new Option(text, value)));
}

async function fetchModels() {
  const request = ++modelRequest;
  const provider = $("llm-provider").value;
  const select = $("llm-model");
  fillSelect(select, [["", "(loading...)"]]);
  let options;
  try {
    const reply = await api("GET", "/models?" + query({ provider }));
    if (!reply.ok) throw new Error(detailOf(reply.data, "HTTP " + reply.status));
    const models = Array.isArray(reply.data.models) ? reply.data.models : [];
    options = models.length
      ? models.map((m) => [String(m.id), String(m.label) + (m.size_gb > 0 ? " [" + m.size_gb + " GB]" : "")])
      : [["", "(no models found)"]];
  } catch {
    options = [["", "(error)"]];
  }
  if (request !== modelRequest) return;
  fillSelect(select, options);
  const keep = chosenModel && chosenModel.provider === provider ? chosenModel.id : null;
  if (keep && options.some(([value]) => value === keep)) select.value = keep;
}

// The address saved for `provider` (set through POST /config; the page has
// no field for it), so that changing the model here keeps it; else null.
async function savedAddress(provider) {
  const saved = await api("GET", "/config");
  if (!saved.ok || saved.data.provider !== provider) return null;
  return typeof saved.data.base_url === "string" && saved.data.base_url ? saved.data.base_url : null;
}

async function doConfig() {
  const provider = $("llm-provider").value;
  const model = $("llm-model").value.trim() || null;
  const apiKey = $("llm-key").value.trim() || null;
  const status = $("llm-status");
  const button = $("config-btn");
  const previousText = button.textContent;
  button.disabled = true;
  button.textContent = "Configuring...";
  try {
    const reply = await api("POST", "/config", { provider, model, api_key: apiKey, base_url: await savedAddress(provider) });
    if (!reply.ok) {
      button.textContent = previousText;
      const detail = detailOf(reply.data, "Error");
      status.textContent = detail;
      status.classList.remove("ok");
      status.classList.add("warn");
      showToast("Config failed: " + detail, "error");
      return;
    }
    const chosen = reply.data.provider + "/" + reply.data.model;
    markConfigured(chosen);
    showToast("LLM configured: " + chosen, "success");
  } catch (error) {
    button.textContent = previousText;
    status.textContent = "Error: " + error.message;
    status.classList.remove("ok");
    status.classList.add("warn");
  } finally {
    button.disabled = false;
  }
}

async function setSearchDepth() {
  const depth = parseInt($("search-depth").value, 10) || 0;
  try {
    const reply = await api("POST", "/search-depth?" + query({ depth }));
    if (!reply.ok) {
      showToast("Failed: " + detailOf(reply.data, "unknown"), "error");
      return;
    }
    const d = reply.data;
    $("search-depth-info").textContent =
      d.search_depth === 0 ? "auto (" + grouped(d.effective) + ")" : grouped(d.effective) + " candidates";
    showToast("Search depth: " + d.note, "success");
  } catch (error) {
    showToast("Error: " + error.message, "error");
  }
}

async function saveInstructions() {
  try {
    const reply = await api("POST", "/config/instructions", { instructions: $("project-instructions").value });
    // Mend: a refused save is not reported as saved.
    if (!reply.ok) showToast("Failed to save instructions: " + detailOf(reply.data, "HTTP " + reply.status), "error");
    else showToast("Instructions saved", "success");
  } catch {
    showToast("Failed to save instructions", "error");
  }
}

async function loadInstructions() {
  try {
    const reply = await api("GET", "/config/instructions");
    if (reply.ok) $("project-instructions").value = reply.data.instructions ?? "";
  } catch {
    // left empty
  }
}

// ---- start-up ---------------------------------------------------------------------------------

function onEnter(id, action) {
  $(id).addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      action();
    }
  });
}

function onClick(id, action) {
  $(id).addEventListener("click", () => action());
}

function bindControls() {
  onEnter("auth-pass", doLogin);
  onEnter("query", doSearch);
  onEnter("ingest-path", doIngest);
  onEnter("chat-input", handleInput);
  $("ingest-path").addEventListener("input", updateUrlOptions);
  $("llm-provider").addEventListener("change", fetchModels);
  $("llm-model").addEventListener("change", () => {
    chosenModel = { provider: $("llm-provider").value, id: $("llm-model").value };
  });
  onClick("auth-login-btn", doLogin);
  onClick("auth-logout-btn", doLogout);
  onClick("new-session-btn", newSession);
  onClick("chat-btn", handleInput);
  onClick("mode-btn", toggleMode);
  onClick("chat-clear-btn", clearChat);
  onClick("search-btn", doSearch);
  onClick("clear-results-btn", clearResults);
  onClick("browse-btn", openBrowser);
  onClick("ingest-btn", doIngest);
  onClick("config-btn", doConfig);
  onClick("depth-apply-btn", setSearchDepth);
  onClick("save-instructions-btn", saveInstructions);
  onClick("browse-close-btn", closeBrowser);
  onClick("browse-cancel-btn", closeBrowser);
  onClick("browse-up-btn", browseUp);
  onClick("browse-select-btn", selectBrowsed);
  $("browse-modal").addEventListener("click", (event) => {
    if (event.target === $("browse-modal")) closeBrowser();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("browse-modal").hidden) closeBrowser();
  });
}
