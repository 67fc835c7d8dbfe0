// The pages' bridge to the native shell.
//
// Commands leave as one message (JSON text {cmd, args}) on the script message
// handler "quillora"; the shell answers that message with the JSON text
// {"value": answer} or {"error": text}. Events arrive through deliver(),
// which the shell calls with the event name and the payload as JSON text:
// the payload is data handed to JSON.parse, never script.

const channel = globalThis.webkit?.messageHandlers?.quillora;
const listeners = new Map(); // event name -> Set of handlers

function deliver(event, payloadText) {
  const handlers = listeners.get(event);
  if (!handlers || handlers.size === 0) return;
  const payload = JSON.parse(payloadText);
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

if (!Object.prototype.hasOwnProperty.call(globalThis, "__QUILLORA_IPC__")) {
  Object.defineProperty(globalThis, "__QUILLORA_IPC__", {
    value: Object.freeze({ deliver }),
  });
}

// Window dragging: a primary-button press on an element marked
// data-drag-region itself (not on a control inside it) asks the shell to move
// the window with the pointer.
const dragChannel = globalThis.webkit?.messageHandlers?.quilloraDrag;
if (dragChannel && globalThis.document) {
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    dragChannel.postMessage("");
  });
}

// Readiness: the shell may hold a window off the screen until its page has
// drawn what it must draw once (the overlay's looks). `heldUntilReady` says
// whether it holds this one; ready() lets it show. Neither is a command.
const readyChannel = globalThis.webkit?.messageHandlers?.quilloraReady;
export const heldUntilReady = readyChannel !== undefined;

export function ready() {
  readyChannel?.postMessage("");
}

// Pacing: where drawing a page's frames is costly (OpenGL drawn by the
// processor), the shell asks it to move at most so many times a second;
// null: at the display's own rate.
const motionRate = globalThis.__QUILLORA_MOTION_RATE__;
export const motionFrameRate = typeof motionRate === "number" && motionRate > 0 ? motionRate : null;

// Calls the native command `cmd` with an object of named arguments. Resolves
// with the command's JSON answer; rejects with the error text itself (a
// string, not an Error).
export async function invoke(cmd, args = {}) {
  if (!channel) throw "The native bridge is not available";
  let text;
  try {
    text = await channel.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    throw String(e?.message ?? e);
  }
  const reply = JSON.parse(text);
  if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
  return reply.value;
}

// Calls `handler({event, payload})` for every `event` the shell sends to this
// window. Resolves with a function that stops it.
export async function listen(event, handler) {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  const entry = (e) => handler(e);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}
