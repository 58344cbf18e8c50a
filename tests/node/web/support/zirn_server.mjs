// The real zirn-server on a free loopback port, with a temporary data
// folder and home, and an environment of our choosing (no API keys leak in
// from the caller's).
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));

export function binaryDir() {
  return process.env.ZIRN_BINARY_DIR || resolve(here, "../../../../build");
}

export async function startServer({ env = {}, startupTimeoutMs = 120000 } = {}) {
  const root = await mkdtemp(join(tmpdir(), "zirn-web-server-"));
  await mkdir(join(root, "home"));
  const child = spawn(join(binaryDir(), "bin", "zirn-server"), [], {
    env: {
      PATH: process.env.PATH,
      LANG: "C.UTF-8",
      TMPDIR: process.env.TMPDIR || "/tmp",
      HOME: join(root, "home"),
      ZIRN_DATA_DIR: join(root, "data"),
      ZIRN_HOST: "127.0.0.1",
      ZIRN_PORT: "0",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  const port = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error("zirn-server did not start:\n" + output)), startupTimeoutMs);
    const read = (chunk) => {
      output += chunk;
      const found = /ZIRN is running \u2192 http:\/\/[^:\s]+:(\d+)/.exec(output);
      if (found) {
        clearTimeout(timer);
        done(Number(found[1]));
      }
    };
    child.stdout.setEncoding("utf8").on("data", read);
    child.stderr.setEncoding("utf8").on("data", read);
    exited.then(({ code }) => {
      clearTimeout(timer);
      fail(new Error(`zirn-server exited (${code}) before serving:\n${output}`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(url + "/health").catch(() => null)) !== null);
  return {
    url,
    port,
    root,
    dataDir: join(root, "data"),
    output: () => output,
    async stop() {
      child.kill("SIGTERM");
      const killer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(killer);
      await rm(root, { recursive: true, force: true });
    },
  };
}

// Polls `check` until it holds; the bound only ends a wait for what never comes.
export async function waitFor(check, timeoutMs = 120000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((done) => setTimeout(done, everyMs));
  }
}
