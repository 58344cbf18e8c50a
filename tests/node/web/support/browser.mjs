// Debian's chromium driven by playwright-core: one browser per test file,
// a fresh context (en-US, own cookies) per page. Requests may only reach
// loopback hosts (and the alias of a foreign host name used to test the
// same-site guard); the web fonts' host is held unanswered, so the page must
// work without it. Console CSP reports and script errors are collected.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { binaryDir } from "./zirn_server.mjs";

// A name the browser resolves to 127.0.0.1 but the server does not serve.
export const FOREIGN_HOST = "zirn-elsewhere.test";
const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]", FOREIGN_HOST]);
export const SCREENSHOTS = join(binaryDir(), "web-screenshots");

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
  const held = [];
  const session = { context, problems: [], dialogs: [], heldRequests: held, onDialog: (dialog) => dialog.dismiss() };
  await context.route("**/*", (route) => {
    const host = new URL(route.request().url()).hostname;
    if (LOOPBACK.has(host)) return route.fallback();
    if (host.startsWith("fonts.")) {
      held.push(route); // a font service that never answers
      return undefined;
    }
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
    for (const route of held) await route.abort().catch(() => {});
    await context.close();
  };
  return session;
}

// Retries `check` until it stops throwing.
export async function eventually(check, timeoutMs = 8000) {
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
