// The admin page in a real browser against a real enterprise server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { startEnterpriseServer, launchBrowser, newContext, ADMIN_PASSWORD } from './enterprise_server.mjs';
import { SCREENSHOTS, screenshot } from './web/support/browser.mjs';

const NASTY = `<img src=x onerror="window.__xss=1">"'\``;
let server;
let browser;

before(async () => {
  server = await startEnterpriseServer();
  browser = await launchBrowser();
  await server.api('POST', '/admin/users', { username: NASTY, password: 'pw', role: 'editor' });
  await server.api('POST', '/admin/orgs', { org_id: 'xss-org', name: NASTY });
  await server.api('POST', '/admin/api-keys', { name: NASTY });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// A page of the admin dashboard, opened with a login cookie of the first admin.
async function openDashboard() {
  const context = await newContext(browser);
  const login = await context.request.post(server.base + '/admin/login', {
    data: { username: 'admin', password: ADMIN_PASSWORD },
  });
  assert.equal(login.status(), 200);
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', async (dialog) => { dialogs.push(dialog.message()); await dialog.accept(); });
  await page.goto(server.base + '/admin');
  await page.locator('#dashboard').waitFor();
  return { context, page, dialogs };
}

test('data from users shows as text and runs nothing', async () => {
  const { context, page, dialogs } = await openDashboard();
  await page.locator('#users-body tr', { hasText: 'admin' }).first().waitFor();
  await page.locator('#users-body td', { hasText: NASTY }).first().waitFor();
  // Every table loads on its own: wait for each before looking into it.
  await page.click('.tab[data-tab="orgs"]');
  await page.locator('#orgs-body td', { hasText: NASTY }).first().waitFor();
  assert.equal(await page.locator('#orgs-body td', { hasText: NASTY }).count(), 1);
  await page.click('.tab[data-tab="keys"]');
  await page.locator('#keys-body td', { hasText: NASTY }).first().waitFor();
  assert.equal(await page.locator('#keys-body td', { hasText: NASTY }).count(), 1);
  await page.locator('#audit-body tr').first().waitFor({ state: 'attached' });
  assert.equal(await page.locator('#users-body img, #keys-body img, #orgs-body img, #audit-body img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(dialogs, []);
  await context.close();
});

test('users: the empty form is refused, a new user is created and deleted', async () => {
  const { context, page, dialogs } = await openDashboard();
  assert.equal(await page.textContent('#hdr-user'), 'admin');
  await page.click('#add-user-btn');
  assert.equal(await page.textContent('#user-status'), 'Username and password required');
  await page.fill('#new-username', '  carol  ');
  await page.fill('#new-password', 'pw');
  await page.selectOption('#new-role', 'editor');
  await page.click('#add-user-btn');
  await page.locator('#user-status', { hasText: 'Created' }).waitFor();
  const row = page.locator('#users-body tr', { hasText: 'carol' });
  await row.waitFor();
  assert.equal(await page.inputValue('#new-username'), '');
  assert.equal(await page.inputValue('#new-role'), 'editor');
  assert.equal(await row.locator('td').nth(1).evaluate((td) => getComputedStyle(td).color), 'rgb(0, 170, 255)');
  await row.locator('button', { hasText: 'Delete' }).click();
  await row.waitFor({ state: 'detached' });
  assert.deepEqual(dialogs, ['Delete this user?']);
  await page.fill('#new-username', NASTY);  // a duplicate: the store's message, as text
  await page.fill('#new-password', 'pw');
  await page.click('#add-user-btn');
  await page.locator('#user-status', { hasText: 'already exists' }).waitFor();
  await context.close();
});

test('keys: made once with the copy warning, then revoked', async () => {
  const { context, page, dialogs } = await openDashboard();
  await page.click('.tab[data-tab="keys"]');
  await page.click('#create-key-btn');
  const box = page.locator('#key-display .keybox');
  await box.waitFor();
  const key = await box.locator('code').textContent();
  assert.match(key, /^zirn_defa_[A-Za-z0-9_-]{43}$/);
  assert.equal(await box.locator('.warn').textContent(), 'Copy this key now. It will not be shown again.');
  const row = page.locator('#keys-body tr', { hasText: key.slice(0, 16) });
  await row.waitFor();
  assert.equal(await row.locator('td').nth(1).textContent(), 'unnamed');
  await row.locator('button', { hasText: 'Revoke' }).click();
  await row.locator('td', { hasText: 'revoked' }).waitFor();
  assert.equal(await row.evaluate((tr) => getComputedStyle(tr).opacity), '0.4');
  assert.deepEqual(dialogs, [`Revoke API key ${key.slice(0, 16)}...?`]);
  await context.close();
});

test('audit, organisations, system and performance tabs', async () => {
  const { context, page } = await openDashboard();
  await page.click('.tab[data-tab="audit"]');
  await page.locator('#audit-body tr').first().waitFor();
  await page.fill('#audit-action', '  GET /admin/users  ');
  await page.click('#audit-filter-btn');
  await page.waitForFunction(() => {
    const actions = [...document.querySelectorAll('#audit-body tr td:nth-child(3)')];
    return actions.length > 0 && actions.every((td) => td.textContent === 'GET /admin/users');
  });
  // The export opens in a new tab, unfiltered; the tab's first request shows where.
  const [exported] = await Promise.all([
    context.waitForEvent('request', (request) => request.url().includes('format=csv')),
    page.click('#audit-export-btn'),
  ]);
  assert.match(exported.url(), /\/admin\/audit\?format=csv&limit=10000$/);

  await page.click('.tab[data-tab="orgs"]');
  await page.fill('#org-id', ' team-x ');
  await page.click('#add-org-btn');
  const org = page.locator('#orgs-body tr', { hasText: 'team-x' });
  await org.waitFor();
  assert.equal(await org.locator('td').nth(1).textContent(), 'team-x');
  // The statistics card reloads after the list: wait for it, not the row.
  await page.waitForFunction(() => document.querySelector('#card-orgs').textContent === '3');

  await page.click('.tab[data-tab="system"]');
  await page.locator('#llm-body', { hasText: 'Not configured' }).waitFor();
  assert.equal(await page.textContent('#sys-chunks'), '0');

  await page.click('.tab[data-tab="perf"]');
  await page.locator('#rt-status', { hasText: 'not active' }).waitFor();
  assert.equal(await page.textContent('#rt-anchors'), '-');
  assert.equal(await page.textContent('#rt-consensus'), 'No queries yet');
  await context.close();
});

test('the login panel of a page opened without a session', async () => {
  const key = (await server.api('POST', '/admin/api-keys', { name: 'page' })).api_key;
  const context = await newContext(browser);
  const page = await context.newPage();
  // The page asks whether it is signed in: the answer, not the first paint.
  const asked = page.waitForResponse((response) => new URL(response.url()).pathname === '/admin/stats');
  await page.goto(server.base + '/admin?api_key=' + encodeURIComponent(key));
  assert.equal((await asked).status(), 401);
  await page.locator('#login-panel').waitFor();
  assert.equal(await page.isHidden('#dashboard'), true);
  await page.fill('#login-user', 'admin');
  await page.fill('#login-pass', 'wrong');
  await page.press('#login-pass', 'Enter');
  await page.locator('#login-error', { hasText: 'Invalid credentials' }).waitFor();
  await page.fill('#login-pass', ADMIN_PASSWORD);
  await page.press('#login-pass', 'Enter');
  await page.locator('#dashboard').waitFor();
  assert.equal(await page.textContent('#hdr-role'), '(admin)');
  await context.close();
});

// The first run's box prints where the dashboard is; opened as it stands, in
// a browser without a session, it showed the raw JSON of a refused request.
// It is the page, with its sign-in form.
test('the dashboard link of the first-run box leads to a sign-in form', async () => {
  const match = server.output().match(/Dashboard: (http:\/\/[^\s║]+)/);
  assert.ok(match, server.output());
  const link = match[1].replace('localhost', '127.0.0.1');
  assert.equal(new URL(link).pathname, '/admin');
  const context = await newContext(browser);
  const page = await context.newPage();
  const opened = await page.goto(link);
  assert.equal(opened.status(), 200);
  assert.match(opened.headers()['content-type'], /^text\/html/);
  await page.locator('#login-panel').waitFor();
  assert.equal(await page.isHidden('#dashboard'), true);
  assert.equal(await page.locator('body', { hasText: 'Authentication required' }).count(), 0);
  await mkdir(SCREENSHOTS, { recursive: true });
  await screenshot(page, 'admin-first-run-link.png');
  await page.fill('#login-user', 'admin');
  await page.fill('#login-pass', ADMIN_PASSWORD);
  await page.press('#login-pass', 'Enter');
  await page.locator('#dashboard').waitFor();
  assert.equal(await page.textContent('#hdr-role'), '(admin)');
  await context.close();
});

// The button posts a plain form: the browser must send the page's own
// origin with it (a page served with "Referrer-Policy: no-referrer" sends
// "Origin: null", which the cross-site rule refuses). The archive it gets
// restores from the page as well.
test('backup: the button downloads the archive, which restores from the page', async () => {
  const { context, page } = await openDashboard();
  await page.click('.tab[data-tab="backup"]');
  const [posted, download] = await Promise.all([
    page.waitForRequest((request) => new URL(request.url()).pathname === '/admin/backup'),
    page.waitForEvent('download'),
    page.click('#backup-btn'),
  ]);
  assert.equal(posted.method(), 'POST');
  assert.equal(await posted.headerValue('origin'), server.base);
  assert.equal(download.suggestedFilename(), 'zirn_backup.zip');
  const archive = await readFile(await download.path());
  assert.equal(archive.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
  for (const member of ['corpus.db', 'enterprise.db']) assert.ok(archive.includes(member), member);

  const restored = await page.evaluate(async (bytes) => {
    const response = await fetch('/admin/restore', {
      method: 'POST', headers: { 'Content-Type': 'application/zip' }, body: new Uint8Array(bytes),
    });
    return { status: response.status, body: await response.json() };
  }, [...archive]);
  assert.equal(restored.status, 200, JSON.stringify(restored.body));
  assert.ok(restored.body.restored.includes('corpus.db'), JSON.stringify(restored.body));
  assert.ok(restored.body.restored.includes('enterprise.db'), JSON.stringify(restored.body));
  await context.close();
});
