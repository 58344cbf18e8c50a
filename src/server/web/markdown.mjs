// The answer renderer: a small markdown subset turned into a tree of plain
// objects, never into markup. The page builds DOM nodes from the tree, so
// every character of the text stays text ("<img ...>" is shown, not loaded).
//
// A node is a string (text) or {tag, cls?, attrs?, children: [node...]}.
// No DOM access here: node's test runner checks the rules directly.

// "&", "<", ">", '"' and "'" as character references, for any text that is
// ever put into markup (the page itself builds nodes and needs none).
export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function mdNode(tag, children = [], cls = undefined, attrs = undefined) {
  const made = { tag, children };
  if (cls) made.cls = cls;
  if (attrs) made.attrs = attrs;
  return made;
}

// Applies one inline rule to every text leaf, inside earlier results too,
// as a chain of text replacements would.
function mdApplyRule(nodes, pattern, make) {
  const out = [];
  for (const item of nodes) {
    if (typeof item !== "string") {
      item.children = mdApplyRule(item.children, pattern, make);
      out.push(item);
      continue;
    }
    let last = 0;
    pattern.lastIndex = 0;
    for (let match = pattern.exec(item); match; match = pattern.exec(item)) {
      if (match.index > last) out.push(item.slice(last, match.index));
      out.push(make(match));
      last = match.index + match[0].length;
    }
    if (last < item.length) out.push(item.slice(last));
  }
  return out;
}

// Line ends become <br>, last of all.
function mdBreakLines(nodes) {
  const out = [];
  for (const item of nodes) {
    if (typeof item !== "string") {
      item.children = mdBreakLines(item.children);
      out.push(item);
      continue;
    }
    item.split("\n").forEach((part, index) => {
      if (index > 0) out.push(mdNode("br"));
      if (part) out.push(part);
    });
  }
  return out;
}

const MD_BOLD = /\*\*(.+?)\*\*/g;
const MD_ITALIC = /(?<!\*)\*(?!\*)(.+?)(?<!\*)\*(?!\*)/g;
const MD_CODE = /`([^`]+)`/g;
const MD_CITATION = /\[(K?)(\d+)\]/g;

// Bold, italic, inline code and citation marks, in that order; then line breaks.
export function renderInline(text) {
  let nodes = [String(text)];
  nodes = mdApplyRule(nodes, MD_BOLD, (m) => mdNode("strong", [m[1]]));
  nodes = mdApplyRule(nodes, MD_ITALIC, (m) => mdNode("em", [m[1]]));
  nodes = mdApplyRule(nodes, MD_CODE, (m) => mdNode("code", [m[1]]));
  nodes = mdApplyRule(nodes, MD_CITATION, (m) => mdNode("span", [m[0]], m[1] ? "cite-kw" : "cite"));
  return mdBreakLines(nodes);
}

const MD_TABLE_ROW = /^\|.*\|$/;
const MD_TABLE_RULE = /^\|[\s|:-]*\|$/;
const MD_BULLET = /^[-*] (.*)$/;
const MD_NUMBERED = /^(\d+)\. (.*)$/;
const MD_HR = /^-{3,}$/;

function mdIsTableRow(line) {
  return line !== undefined && MD_TABLE_ROW.test(line);
}

function mdTableCells(line) {
  return line
    .slice(1, -1)
    .split("|")
    .map((cell) => cell.trim())
    .filter((cell) => cell !== "");
}

// A header line, a rule line, then one or more rows; null when `lines`
// doesn't start a table at `at`.
function mdReadTable(lines, at) {
  if (!mdIsTableRow(lines[at]) || lines[at + 1] === undefined || !MD_TABLE_RULE.test(lines[at + 1])) return null;
  if (!mdIsTableRow(lines[at + 2])) return null;
  let end = at + 2;
  while (mdIsTableRow(lines[end])) end += 1;
  const head = mdNode("tr", mdTableCells(lines[at]).map((cell) => mdNode("th", renderInline(cell))));
  const rows = lines
    .slice(at + 2, end)
    .map((line) => mdNode("tr", mdTableCells(line).map((cell) => mdNode("td", renderInline(cell)))));
  return { table: mdNode("table", [mdNode("thead", [head]), mdNode("tbody", rows)]), end };
}

// The answer as one block: headings ("## ", "### "), bullet lists ("- ",
// "* ", consecutive lines grouped), numbered items (not grouped), tables,
// rules ("---"), and paragraphs (blank lines) of text lines joined by
// line breaks. Inline rules apply inside every block.
export function renderMarkdown(text) {
  const lines = String(text ?? "")
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .map((line) => line.replace(/[ \t]+$/, ""));
  const blocks = [];
  let paragraph = [];
  let list = null;

  const endParagraph = () => {
    if (paragraph.length) blocks.push(mdNode("p", renderInline(paragraph.join("\n"))));
    paragraph = [];
  };
  const endList = () => {
    list = null;
  };
  const addBlock = (block) => {
    endParagraph();
    endList();
    blocks.push(block);
  };

  for (let at = 0; at < lines.length; at += 1) {
    const line = lines[at];
    const table = mdReadTable(lines, at);
    if (table) {
      addBlock(table.table);
      at = table.end - 1;
      continue;
    }
    let match;
    if (line.startsWith("### ")) {
      addBlock(mdNode("h4", renderInline(line.slice(4))));
    } else if (line.startsWith("## ")) {
      addBlock(mdNode("h3", renderInline(line.slice(3))));
    } else if ((match = MD_BULLET.exec(line))) {
      endParagraph();
      if (!list) {
        list = mdNode("ul");
        blocks.push(list);
      }
      list.children.push(mdNode("li", renderInline(match[1])));
    } else if ((match = MD_NUMBERED.exec(line))) {
      addBlock(mdNode("li", renderInline(match[2]), "md-num", { "data-n": match[1] }));
    } else if (MD_HR.test(line)) {
      addBlock(mdNode("hr"));
    } else if (line === "") {
      endParagraph();
      endList();
    } else {
      endList();
      paragraph.push(line);
    }
  }
  endParagraph();
  return mdNode("div", blocks, "md");
}
