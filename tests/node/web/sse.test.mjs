// Framing of the answer stream: frames split across pieces, several frames
// in one piece, a UTF-8 character split between pieces.
import { test } from "node:test";
import assert from "node:assert/strict";

import { SseReader, parseSseFrame } from "../../../src/server/web/sse.mjs";

const encoder = new TextEncoder();

test("a frame split across pieces is read once it is whole", () => {
  const reader = new SseReader();
  assert.deepEqual(reader.push('event: token\ndata: {"tok'), []);
  assert.deepEqual(reader.push('en": "a"}\n'), []);
  assert.deepEqual(reader.push("\n"), [{ event: "token", data: { token: "a" } }]);
});

test("several frames in one piece, in order", () => {
  const reader = new SseReader();
  const piece =
    'event: search\ndata: {"chunks": 3}\n\n' +
    'event: token\ndata: {"index": 1, "token": "x"}\n\n' +
    'event: done\ndata: {"answer": "x"}\n\nevent: tok';
  assert.deepEqual(reader.push(piece), [
    { event: "search", data: { chunks: 3 } },
    { event: "token", data: { index: 1, token: "x" } },
    { event: "done", data: { answer: "x" } },
  ]);
  assert.deepEqual(reader.push('en\ndata: {"token": "y"}\n\n'), [{ event: "token", data: { token: "y" } }]);
});

test("a UTF-8 character split between pieces is decoded whole", () => {
  const text = "Zürich € 😀 日本";
  const bytes = encoder.encode(`event: token\ndata: ${JSON.stringify({ token: text })}\n\n`);
  for (let cut = 1; cut < bytes.length; cut += 1) {
    const reader = new SseReader();
    const events = [...reader.push(bytes.subarray(0, cut)), ...reader.push(bytes.subarray(cut))];
    assert.deepEqual(events, [{ event: "token", data: { token: text } }], `cut at byte ${cut}`);
  }
  const reader = new SseReader();
  const oneByOne = [];
  for (const byte of bytes) oneByOne.push(...reader.push(Uint8Array.of(byte)));
  assert.deepEqual(oneByOne, [{ event: "token", data: { token: text } }]);
});

test("frame rules", () => {
  const cases = [
    ['data: {"a": 1}', { event: "message", data: { a: 1 } }],
    ['event:   done  \ndata: {"a": 1}', { event: "done", data: { a: 1 } }],
    ['event: x\ndata: {"a": 1}\ndata: {"a": 2}', { event: "x", data: { a: 2 } }],
    ["event: x", null],
    ["event: x\ndata: not json", null],
    ["   ", null],
    [": comment only", null],
  ];
  for (const [frame, want] of cases) assert.deepEqual(parseSseFrame(frame), want, frame);
});
