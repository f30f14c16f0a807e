// The page's way to the desktop program: invoke(command, args) answers with the command's value or rejects with
// its message; listen(event, fn) calls fn({event, payload}) for each event until the returned function is called.
const listeners = new Map();

function post(message) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mnemix;
  if (!handler) return Promise.reject(new Error("not running inside Mnemix"));
  return handler.postMessage(message);
}

function unwrap(answer) {
  if (answer && typeof answer === "object" && "error" in answer) throw new Error(String(answer.error));
  return answer && typeof answer === "object" && "ok" in answer ? answer.ok : null;
}

export async function invoke(command, args = {}) {
  return unwrap(await post({ command, args }));
}

// The link the program was started with, once; null afterwards or when there was none.
export async function initialLink() {
  return unwrap(await post({ initialLink: true }));
}

export function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event).delete(fn);
}

// The program delivers events here with the payload as JSON text.
window.__mnemixEmit = (name, payloadText) => {
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    return;
  }
  for (const fn of listeners.get(name) ?? []) fn({ event: name, payload });
};
