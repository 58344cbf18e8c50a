// Starts the real zirn-server in enterprise mode on a free loopback port with
// a fresh data folder, and offers a logged-in API client for seeding data.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { WAIT_MS } from './web/support/browser.mjs';

export const ADMIN_PASSWORD = 'browser-test-pw';

function binaryDir() {
  return process.env.ZIRN_BINARY_DIR || join(import.meta.dirname, '..', '..', 'build');
}

export async function startEnterpriseServer() {
  const dataDir = mkdtempSync(join(tmpdir(), 'zirn-ent-browser-'));
  const child = spawn(join(binaryDir(), 'bin', 'zirn-server'), [], {
    env: {
      ...process.env,
      ZIRN_ENTERPRISE: '1',
      ZIRN_HOST: '127.0.0.1',
      ZIRN_PORT: '0',
      ZIRN_ADMIN_PASSWORD: ADMIN_PASSWORD,
      ZIRN_DATA_DIR: dataDir,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start:\n' + output)), 2 * WAIT_MS);
    const onData = (chunk) => {
      output += chunk;
      const match = output.match(/ZIRN is running → (http:\/\/[^\s│]+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1].replace('localhost', '127.0.0.1'));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => reject(new Error('server exited with ' + code + ':\n' + output)));
  });
  // A cookie session of the first admin, for seeding through the API.
  const login = await fetch(base + '/admin/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: ADMIN_PASSWORD }),
  });
  const cookie = login.headers.get('set-cookie').split(';')[0];
  async function api(method, path, body) {
    const response = await fetch(base + path, {
      method, headers: { 'Content-Type': 'application/json', Cookie: cookie },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : {};
  }
  async function stop() {
    child.kill('SIGTERM');
    await new Promise((resolve) => { if (child.exitCode !== null) resolve(); else child.on('exit', resolve); });
    rmSync(dataDir, { recursive: true, force: true });
  }
  return { base, api, stop, output: () => output };
}

// Chromium from Debian through playwright-core; requests leave loopback never.
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  return browser;
}

// A fresh context whose pages wait generously (WAIT_MS).
export async function newContext(browser) {
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(2 * WAIT_MS);
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  return context;
}
