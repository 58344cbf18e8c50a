// The Ask console when the body of /query/stream ends with neither "done"
// nor "error" (the server stopped, the connection was cut): the answer is
// marked unfinished, with what arrived kept, instead of the console staying
// at STREAMING with the progress bar and Stop in place.
import { test } from "node:test";
import assert from "node:assert/strict";

import { COLOURS, colour, eventually, screenshot, text } from "./support/browser.mjs";
import { frame } from "./support/stream_peer.mjs";
import { ask, lastMeta, setUpRun, withPage } from "./support/page_run.mjs";

setUpRun();

const cases = [
  {
    name: "in the middle of a section",
    body:
      frame("search", { chunks: 3, keyword: 0 }) +
      frame("progress", { phase: 2, sections: 2 }) +
      frame("token", { index: 1, token: "## First\n\nHalf a *sentence*" }),
    sections: 1,
    words: 5,
    section: "FirstHalf a sentence",
  },
  { name: "right after the search", body: frame("search", { chunks: 3, keyword: 0 }), sections: 0, words: 0 },
  {
    name: "inside the final frame",
    body: frame("token", { index: 1, token: "one two" }) + 'event: done\ndata: {"answer": "one tw',
    sections: 1,
    words: 2,
    section: "one two",
  },
];

test("a stream that ends without done or error shows the answer as unfinished", async () => {
  await withPage({}, async (page) => {
    let body = "";
    await page.route("**/query/stream", (route) => route.fulfill({ contentType: "text/event-stream", body }));
    for (const c of cases) {
      body = c.body;
      const exchanges = await page.locator("#terminal .divider").count();
      await ask(page, "everything, " + c.name, "");
      await eventually(async () => assert.equal(await page.locator("#terminal .divider").count(), exchanges + 1));
      const want = new RegExp(
        `^INCOMPLETE \\| the answer ended before it was finished \\| ${c.sections} sections received \\| ~${c.words} words \\| \\d+\\.\\ds$`,
      );
      assert.match(await lastMeta(page).textContent(), want, c.name);
      assert.equal(await colour(page, "#terminal > .meta .lbl.amber >> nth=-1"), COLOURS.amber, c.name);
      assert.equal(await page.locator("#terminal .progress").count(), 0, `${c.name}: no progress bar left`);
      assert.equal(await page.locator("#terminal .btn-stop").count(), 0, `${c.name}: no Stop button left`);
      assert.equal(await page.locator("#terminal .stream-ctrl").count(), 0, `${c.name}: no timer left`);
      if (c.section) assert.equal(await text(page, "#terminal .response >> nth=-1"), c.section, c.name);
      assert.equal(await page.isEnabled("#chat-btn"), true, c.name);
    }
    await screenshot(page, "ask-stream-unfinished.png");
  });
});
