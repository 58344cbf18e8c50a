// The web page at / in a real browser against the real zirn-server: one
// browser and one server for the whole run, the tests in this order (the
// first checks the empty start; the Ask console's canned roads run before
// Settings configures the fake Ollama, the real stream after it). A fake
// Ollama (its real protocol) stands in for the LLM; a scripted stream peer
// plays chosen bytes of /query/stream; other canned replies are set per
// test with page.route. Screenshots go to <build>/web-screenshots.
import { test } from "node:test";

import * as ask from "./page_ask.mjs";
import * as panels from "./page_panels.mjs";
import { setUpRun } from "./support/page_run.mjs";

setUpRun();

test("shell and start-up state", panels.shellAndStartUp);
test("ingest: status, toast, chip, statistics; errors; web options", panels.ingest);
test("refresh answers up to date or the change; remove asks first", panels.refreshAndRemove);
test("overlapping sources: each chunk counted once in the header and the Sources panel", panels.overlappingSources);
test("sources without a name offer no action; a failed removal is not reported as done", panels.unnamedSources);
test("search: cards, confidence badge, indicators, no results, clear", panels.search);
test("text from documents and folder names stays text", panels.hostileText);
test("folder picker: listing, order, hidden folders, odd names, Up, select", panels.folderPicker);
test("ask console, direct road: chunk count, meta lines, answers, citations, errors", ask.directRoad);
test("answers render the markdown subset as page elements", ask.markdownAnswers);
test("ask console, stream road: split frames, progress, sections, done", ask.streamFrames);
test("ask console, stream road: done variants, errors, Stop", ask.streamVariants);
test("command mode: toggle, output, errors, nothing sent for an empty command", ask.commandMode);
test("settings: models, configure, search depth, instructions", panels.settings);
test("ask console against the fake Ollama: a direct answer, then a real stream stopped midway", ask.fakeOllamaStream);
test("sessions: New session and Clear", ask.sessions);
test("login bar with intercepted replies: 401, wrong and right password, logout", panels.loginBar);
test("indexing: the state reloads every 2 s until indexing ends", panels.indexingPoll);
test("narrow window: panels stack, one-column settings, shorter transcript", panels.narrowWindow);
test("under a host name the server does not serve, refusals are shown in words", panels.foreignHost);
