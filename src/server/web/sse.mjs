// Server-sent event frames of POST /query/stream, read from a body that
// arrives in arbitrary pieces. No DOM access.
//
// Frames end at a blank line ("\n\n"); an unfinished frame waits in the
// buffer for the next piece, and a UTF-8 character split between pieces is
// decoded once it is whole. In a frame, "event: NAME" names the event
// ("message" without one) and the last "data: JSON" line is its payload;
// frames without data, or whose data is not JSON, are skipped.

export function parseSseFrame(frame) {
  if (frame.trim() === "") return null;
  let name = "message";
  let data = null;
  for (const line of frame.split("\n")) {
    if (line.startsWith("event: ")) name = line.slice(7).trim() || "message";
    else if (line.startsWith("data: ")) data = line.slice(6);
  }
  if (data === null) return null;
  try {
    return { event: name, data: JSON.parse(data) };
  } catch {
    return null;
  }
}

export class SseReader {
  constructor() {
    this.decoder = new TextDecoder("utf-8");
    this.buffer = "";
  }

  // The events completed by `piece` (bytes or text), in order.
  push(piece) {
    this.buffer += typeof piece === "string" ? piece : this.decoder.decode(piece, { stream: true });
    const frames = this.buffer.split("\n\n");
    this.buffer = frames.pop();
    const events = [];
    for (const frame of frames) {
      const parsed = parseSseFrame(frame);
      if (parsed) events.push(parsed);
    }
    return events;
  }
}
