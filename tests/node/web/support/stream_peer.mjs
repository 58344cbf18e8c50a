// A scripted stand-in for POST /query/stream, reached by re-routing the
// page's request to it: each stream is a list of steps, either bytes to
// write or a promise to wait for, so the test sees the page between steps.
import { createServer } from "node:http";

export async function startStreamPeer() {
  const scripts = new Map();
  let next = 0;
  const server = createServer(async (req, res) => {
    req.resume();
    const script = scripts.get(req.url);
    if (!script) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": "text/event-stream",
      "Cache-Control": "no-cache",
      "Access-Control-Allow-Origin": "*",
    });
    let open = true;
    res.on("close", () => (open = false));
    for (const step of script) {
      if (!open) return;
      if (typeof step === "function") await step();
      else if (step instanceof Promise) await step;
      else res.write(step);
    }
    if (open) res.end();
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    // The URL that plays `steps` (strings/Uint8Arrays to write, promises to wait for).
    script(steps) {
      const path = `/stream/${++next}`;
      scripts.set(path, steps);
      return base + path;
    },
    async stop() {
      server.closeAllConnections?.();
      await new Promise((done) => server.close(done));
    },
  };
}

export function frame(event, data) {
  return `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
}

// A promise with its resolver, to hold a stream until the test says so.
export function gate() {
  let open;
  const promise = new Promise((done) => (open = done));
  return { promise, open };
}
