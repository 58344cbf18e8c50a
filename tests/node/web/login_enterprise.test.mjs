// The web page's login bar against a real server in enterprise mode: a
// real account, the 401 before signing in, a search after it, signing out.
// Debian's chromium through playwright-core; only loopback is reachable.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startEnterpriseServer } from "../enterprise_server.mjs";
import { eventually, found, launchBrowser, openPage, screenshot, text } from "./support/browser.mjs";

const USER = "ellen";
const PASSWORD = "correct horse battery";
let server;
let browser;
let folder;

before(async () => {
  server = await startEnterpriseServer();
  browser = await launchBrowser();
  folder = mkdtempSync(join(tmpdir(), "zirn-login-corpus-"));
  writeFileSync(join(folder, "kingfisher.txt"), "The kingfisher dives from the willow branch into the stream.\n");
  await server.api("POST", "/ingest", { paths: [folder], name: "birds" });
  await server.api("POST", "/admin/users", { username: USER, password: PASSWORD, role: "editor" });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// The status of each /stats and /search reply the page received, in order.
function recordReplies(page) {
  const seen = [];
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    if (path === "/stats" || path === "/search") seen.push(`${path} ${response.status()}`);
  });
  return seen;
}

test("login bar: 401 before signing in, a real account, a search, signing out", async () => {
  const session = await openPage(browser, null);
  const { page } = session;
  const replies = recordReplies(page);
  try {
    await page.goto(server.base + "/", { waitUntil: "load" });
    await eventually(async () => assert.equal(await text(page, "#stats"), "Login required"));
    await eventually(async () => assert.equal(await page.locator("#auth-bar").isVisible(), true));
    assert.equal(await page.locator("#auth-info").isVisible(), false);
    await found(replies, (reply) => reply === "/stats 401");

    // Searching before signing in is refused by the server, and said so.
    await page.fill("#query", "kingfisher");
    await page.press("#query", "Enter");
    await eventually(async () => assert.match(await text(page, "#results"), /^Error: /));
    await found(replies, (reply) => reply === "/search 401");
    assert.equal(await page.locator(".result-card").count(), 0);

    // A wrong password, then the account's own.
    await page.fill("#auth-user", USER);
    await page.fill("#auth-pass", "not it");
    await page.press("#auth-pass", "Enter");
    await eventually(async () => assert.equal(await text(page, "#auth-status"), "Invalid credentials"));
    await page.fill("#auth-pass", PASSWORD);
    await page.press("#auth-pass", "Enter");
    await eventually(async () => assert.equal(await text(page, "#auth-username"), `${USER} (editor)`));
    assert.equal(await page.locator("#auth-bar").isVisible(), false);
    await eventually(async () => assert.match(await text(page, "#stats"), /^[\d,]+ chunks/));
    const cookies = await session.context.cookies();
    const login = cookies.find((cookie) => cookie.name === "zirn_session");
    assert.ok(login && login.httpOnly, "the session cookie is out of the page's reach");

    await page.fill("#query", "kingfisher willow");
    await page.press("#query", "Enter");
    const card = page.locator(".result-card", { hasText: "kingfisher.txt" }).first();
    await card.waitFor();
    assert.match(await card.locator(".result-text").textContent(), /kingfisher dives/);
    await found(replies, (reply) => reply === "/search 200");
    await screenshot(page, "enterprise-signed-in-search.png", { fullPage: true });

    // Signing out ends the session on the server too.
    await page.click("#auth-logout-btn");
    await eventually(async () => assert.equal(await page.locator("#auth-bar").isVisible(), true));
    assert.equal(await page.inputValue("#auth-pass"), "");
    const after = await page.evaluate(async () => (await fetch("/search?q=kingfisher")).status);
    assert.equal(after, 401);
    const audit = await server.api("GET", `/admin/audit?username=${USER}`);
    assert.ok(audit.audit.some((row) => row.action === "GET /search" && row.detail === "status=200"));
    assert.deepEqual(session.problems, []);
    assert.deepEqual(session.dialogs, []);
  } finally {
    await session.close();
  }
});
