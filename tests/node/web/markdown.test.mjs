// The answer renderer's rules, one row per rule: input -> the tree written
// as markup (text escaped, so "&lt;" in a row means a literal "<" in the text).
import { test } from "node:test";
import assert from "node:assert/strict";

import { escapeHtml, renderMarkdown } from "../../../src/server/web/markdown.mjs";

function markup(node) {
  if (typeof node === "string") return escapeHtml(node);
  const attrs =
    (node.cls ? ` class="${node.cls}"` : "") +
    Object.entries(node.attrs || {})
      .map(([name, value]) => ` ${name}="${value}"`)
      .join("");
  if (node.tag === "br" || node.tag === "hr") return `<${node.tag}>`;
  return `<${node.tag}${attrs}>${node.children.map(markup).join("")}</${node.tag}>`;
}

const render = (text) => markup(renderMarkdown(text)).replace(/^<div class="md">|<\/div>$/g, "");

const RULES = [
  ["level-3 heading", "## Storage", "<h3>Storage</h3>"],
  ["level-4 heading", "### Details", "<h4>Details</h4>"],
  ["heading needs the blank", "##Storage", "<p>##Storage</p>"],
  ["bold", "a **Bold** b", "<p>a <strong>Bold</strong> b</p>"],
  ["bold stays on its line", "**a\nb**", "<p>**a<br>b**</p>"],
  ["italic", "an *aside* here", "<p>an <em>aside</em> here</p>"],
  ["italic inside bold", "**a *b* c**", "<p><strong>a <em>b</em> c</strong></p>"],
  ["inline code", "run `make test` now", "<p>run <code>make test</code> now</p>"],
  ["code may span lines", "`a\nb`", "<p><code>a<br>b</code></p>"],
  ["citation marks", "see [3] and [K2]", '<p>see <span class="cite">[3]</span> and <span class="cite-kw">[K2]</span></p>'],
  ["citation in bold", "**[12]**", '<p><strong><span class="cite">[12]</span></strong></p>'],
  ["bullets grouped", "- one\n- two\n* three", "<ul><li>one</li><li>two</li><li>three</li></ul>"],
  ["bullet runs split by text", "- a\ntext\n- b", "<ul><li>a</li></ul><p>text</p><ul><li>b</li></ul>"],
  ["numbered items not grouped", "1. one\n2. two", '<li class="md-num" data-n="1">one</li><li class="md-num" data-n="2">two</li>'],
  [
    "table",
    "| Name | Size |\n|---|:---:|\n| a | 1 |\n| b | |",
    "<table><thead><tr><th>Name</th><th>Size</th></tr></thead><tbody><tr><td>a</td><td>1</td></tr><tr><td>b</td></tr></tbody></table>",
  ],
  ["table needs its rule line", "| a |\n| b |", "<p>| a |<br>| b |</p>"],
  ["horizontal rule", "above\n---\nbelow", "<p>above</p><hr><p>below</p>"],
  ["two dashes are text", "--", "<p>--</p>"],
  ["paragraphs and line breaks", "a\nb\n\nc", "<p>a<br>b</p><p>c</p>"],
  ["heading between text", "intro\n## Part\nmore", "<p>intro</p><h3>Part</h3><p>more</p>"],
  ["empty", "", ""],
];

test("markdown rules", () => {
  for (const [name, input, want] of RULES) assert.equal(render(input), want, name);
});

test("markup in the text stays text", () => {
  const text = `<img src=x onerror=alert(1)> "quoted" 'single' \`tick\` & **<b>bold</b>**`;
  assert.equal(
    render(text),
    "<p>&lt;img src=x onerror=alert(1)&gt; &quot;quoted&quot; &#39;single&#39; <code>tick</code> &amp; " +
      "<strong>&lt;b&gt;bold&lt;/b&gt;</strong></p>",
  );
  const tags = [];
  const walk = (node) => {
    if (typeof node === "string") return;
    tags.push(node.tag);
    node.children.forEach(walk);
  };
  walk(renderMarkdown(text));
  assert.deepEqual([...new Set(tags)].sort(), ["code", "div", "p", "strong"]);
});

test("escapeHtml covers quotes", () => {
  assert.equal(escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
});
