// A fake Ollama on a free loopback port, speaking its real protocol: GET
// /api/tags (model list) and POST /api/chat (newline-delimited JSON records).
// Replies are chosen from the request: the outline prompt gets a numbered
// outline, a section prompt streams that section (or stalls midway when the
// test asked for it), anything else gets long research notes.
import { createServer } from "node:http";

export const MODELS = [
  { name: "llama3.2:3b", size: 4920753328, details: { parameter_size: "3.2B" } },
  { name: "tiny:latest", size: 0, details: {} },
];

const NOTES_WORDS = Array.from({ length: 330 }, (_, i) => (i % 40 === 0 ? `[${(i / 40) % 3 + 1}]` : "zebra")).join(" ");

function record(content, done = false) {
  const line = { model: "fake", created_at: new Date().toISOString(), message: { role: "assistant", content }, done };
  if (done) Object.assign(line, { done_reason: "stop", eval_count: 7 });
  return JSON.stringify(line) + "\n";
}

export async function startFakeOllama() {
  const state = { up: true, outline: "1. Alpha Topics\n2. Beta Topics", stallSections: new Set(), requests: [] };
  const stalled = new Set();
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (piece) => (body += piece));
    req.on("end", () => handle(req, res, body));
  });

  async function streamPieces(res, pieces, stall) {
    res.writeHead(200, { "Content-Type": "application/x-ndjson" });
    for (const piece of pieces) {
      res.write(record(piece));
      await new Promise((done) => setTimeout(done, 15));
    }
    if (stall) {
      stalled.add(res);
      return;
    }
    res.end(record("", true));
  }

  function handle(req, res, body) {
    const parsed = body ? JSON.parse(body) : null;
    state.requests.push({ method: req.method, path: req.url, body: parsed });
    if (req.url === "/api/tags") {
      if (!state.up) {
        res.writeHead(500, { "Content-Type": "application/json" }).end('{"error": "down"}');
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ models: MODELS }));
      return;
    }
    if (req.url !== "/api/chat") {
      res.writeHead(404).end();
      return;
    }
    const messages = parsed.messages || [];
    const system = messages.filter((m) => m.role === "system").map((m) => m.content).join("\n");
    const user = messages.filter((m) => m.role === "user").map((m) => m.content).join("\n");
    if (system.includes("You are organizing research notes")) {
      streamPieces(res, [state.outline], false);
      return;
    }
    const section = /Write ONLY the "([^"]+)" section now/.exec(user);
    if (section) {
      const title = section[1];
      const words = `${title} body text with a citation [1] and more words here`.split(" ").map((w) => w + " ");
      streamPieces(res, words, state.stallSections.has(title));
      return;
    }
    streamPieces(res, [NOTES_WORDS], false);
  }

  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    state,
    chatRequests: () => state.requests.filter((r) => r.path === "/api/chat"),
    releaseStalls() {
      for (const res of stalled) res.end(record("", true));
      stalled.clear();
    },
    async stop() {
      this.releaseStalls();
      server.closeAllConnections?.();
      await new Promise((done) => server.close(done));
    },
  };
}
