// The admin page on a phone-sized window (390 px wide) against a real
// enterprise server: the users table stays inside its card, and nothing
// makes the page wider than the window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";

import { ADMIN_PASSWORD, launchBrowser, startEnterpriseServer } from "../enterprise_server.mjs";
import { SCREENSHOTS, WAIT_MS } from "./support/browser.mjs";

const WIDTH = 390;
let server;
let browser;

before(async () => {
  server = await startEnterpriseServer();
  browser = await launchBrowser();
  await server.api("POST", "/admin/orgs", { org_id: "field-research-department", name: "Field research" });
  await server.api("POST", "/admin/users", {
    username: "margarethe.vonderheydt-lindqvist",
    password: "pw",
    role: "editor",
    org_id: "field-research-department",
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("at 390 px the users table fits its card and the page fits the window", async () => {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: WIDTH, height: 844 } });
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(2 * WAIT_MS);
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  try {
    const login = await context.request.post(server.base + "/admin/login", {
      data: { username: "admin", password: ADMIN_PASSWORD },
    });
    assert.equal(login.status(), 200);
    const page = await context.newPage();
    await page.goto(server.base + "/admin");
    await page.locator("#users-body tr", { hasText: "margarethe" }).waitFor();

    const boxes = await page.evaluate(() => {
      const box = (element) => {
        const rect = element.getBoundingClientRect();
        return { left: rect.left, right: rect.right };
      };
      const panel = document.getElementById("tab-users");
      const style = getComputedStyle(panel);
      return {
        panel: box(panel),
        inner: { right: panel.getBoundingClientRect().right - parseFloat(style.borderRightWidth) },
        table: box(panel.querySelector("table")),
        cells: [...panel.querySelectorAll("td, th")].map(box),
        pageWidth: document.documentElement.scrollWidth,
      };
    });
    assert.ok(boxes.panel.left >= 0 && boxes.panel.right <= WIDTH, `card ${JSON.stringify(boxes.panel)}`);
    assert.ok(boxes.table.right <= boxes.inner.right + 0.5, `table ${JSON.stringify(boxes.table)} card ${JSON.stringify(boxes.inner)}`);
    for (const cell of boxes.cells) assert.ok(cell.right <= boxes.inner.right + 0.5, `cell ${JSON.stringify(cell)}`);
    assert.ok(boxes.pageWidth <= WIDTH, `page ${boxes.pageWidth} px wide`);
    await mkdir(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOTS, "admin-users-390.png"), fullPage: true });
  } finally {
    await context.close();
  }
});
