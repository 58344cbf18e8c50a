// Debian's chromium driven by playwright-core: one browser per test file,
// a fresh context (en-US, own cookies) per page. Requests may only reach
// loopback hosts (and the alias of a foreign host name used to test the
// same-site guard, which resolves to 127.0.0.1): any other request is
// refused and counted as a problem of the page, as are console CSP reports
// and script errors.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { binaryDir } from "./zirn_server.mjs";

// A name the browser resolves to 127.0.0.1 but the server does not serve.
export const FOREIGN_HOST = "zirn-elsewhere.test";
const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]", FOREIGN_HOST]);
export const SCREENSHOTS = join(binaryDir(), "web-screenshots");

// How long a test waits for what it checks. Generous: on a busy machine a
// step can take many seconds; a passing test never waits it out, only a
// fault (what is awaited never comes) does.
export const WAIT_MS = 120000;

export async function launchBrowser() {
  await mkdir(SCREENSHOTS, { recursive: true });
  return chromium.launch({
    executablePath: process.env.ZIRN_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--lang=en-US",
      `--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1`,
    ],
  });
}

// A page in a fresh context. `session.problems` lists CSP reports and
// uncaught script errors; `session.dialogs` the dialogs that opened, each
// answered by `session.onDialog` (dismissed by default).
export async function openPage(browser, url, { viewport = { width: 1280, height: 900 }, beforeLoad } = {}) {
  const context = await browser.newContext({ locale: "en-US", viewport });
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(2 * WAIT_MS);
  await context.addInitScript(noteToasts);
  const session = { context, problems: [], dialogs: [], onDialog: (dialog) => dialog.dismiss() };
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (LOOPBACK.has(new URL(url).hostname)) return route.fallback();
    session.problems.push("request beyond 127.0.0.1: " + url);
    return route.abort();
  });
  const page = await context.newPage();
  session.page = page;
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to (execute|load|apply|connect)/i.test(message.text()))
      session.problems.push("csp: " + message.text());
  });
  page.on("pageerror", (error) => session.problems.push("script error: " + error.message));
  page.on("dialog", (dialog) => {
    session.dialogs.push({ type: dialog.type(), message: dialog.message() });
    session.onDialog(dialog);
  });
  if (beforeLoad) await beforeLoad(page);
  if (url) session.response = await page.goto(url, { waitUntil: "load" });
  session.close = async () => {
    await context.close();
  };
  return session;
}

// Runs in the page before its own scripts: notes the text of every toast
// the page shows, so a test can wait for one after it faded (toasts last 3 s).
function noteToasts() {
  window.__toastsShown = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node.nodeType === Node.ELEMENT_NODE && node.classList.contains("toast"))
          window.__toastsShown.push({ text: node.textContent, taken: false });
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

function textPattern(matcher) {
  return matcher instanceof RegExp ? { source: matcher.source, flags: matcher.flags } : { text: matcher };
}

// Waits for a toast whose text contains `matcher` (a string) or matches it
// (a RegExp), shown since the page loaded and not taken by an earlier call:
// each call takes one toast, so two calls wait for two toasts.
export async function toast(page, matcher, timeoutMs = WAIT_MS) {
  await page.waitForFunction(
    (pattern) => {
      const matches = (text) =>
        pattern.text !== undefined ? text.includes(pattern.text) : new RegExp(pattern.source, pattern.flags).test(text);
      const shown = (window.__toastsShown ?? []).find((t) => !t.taken && matches(t.text));
      if (shown) shown.taken = true;
      return Boolean(shown);
    },
    textPattern(matcher),
    { timeout: timeoutMs, polling: 50 },
  );
}

// The texts of every toast the page showed since it loaded, faded or not.
export async function toastsShown(page) {
  return page.evaluate(() => (window.__toastsShown ?? []).map((t) => t.text));
}

// Retries `check` until it stops throwing; what it returned.
export async function eventually(check, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((done) => setTimeout(done, 40));
    }
  }
}

// Waits until `list` (filled by event handlers: requests, replies, dialogs)
// holds an entry `match` accepts, and returns the first such entry. For
// "the request with this body", never "the latest request seen".
export async function found(list, match, timeoutMs = WAIT_MS) {
  return eventually(() => {
    const entry = list.find(match);
    if (entry === undefined) assert.fail("not seen yet; seen: " + JSON.stringify(list));
    return entry;
  }, timeoutMs);
}

export async function text(page, selector) {
  return (await page.locator(selector).first().textContent()) ?? "";
}

export async function texts(page, selector) {
  return page.locator(selector).allTextContents();
}

export async function colour(page, selector) {
  return page.locator(selector).first().evaluate((element) => getComputedStyle(element).color);
}

export const COLOURS = {
  accent: "rgb(14, 165, 233)",
  green: "rgb(16, 185, 129)",
  amber: "rgb(245, 158, 11)",
  red: "rgb(239, 68, 68)",
  muted: "rgb(90, 106, 136)",
  purple: "rgb(168, 85, 247)",
  indigo: "rgb(129, 140, 248)",
};

export async function screenshot(page, name, options = {}) {
  await page.screenshot({ path: join(SCREENSHOTS, name), ...options });
}
