// The page test harness: the page set as the program embeds it, in Debian's
// headless Chromium, with a stub in place of the shell's bridge module.
//
//   import { test } from "node:test";
//   import { pageSuite, fail, hold, sequence, fixtures } from "./harness.js";
//   const pages = pageSuite();            // one browser for this file (before/after hooks)
//   test("…", async (t) => {
//     const { page, bridge } = await pages.open(t, "/index.html", {
//       answers: { get_settings: { ...fixtures.settings, onboarded: true } },
//       time: "2026-01-05T09:30:00-05:00", // the fake clock's start (default fixtures.now)
//       paused: true,                     // the clock stands still until page.clock.runFor(ms)
//       colorScheme: "dark",              // default "light"; reducedMotion default "no-preference"
//       viewport: { width: 1180, height: 820 },
//     });
//     await bridge.emit("hud", { state: "listening", message: "" });
//     assert.deepEqual(await bridge.commands(), ["platform_name", …]);
//   });
//
// Each open() is a new context (en-US, America/New_York, the colour scheme and
// reduced motion asked for, Playwright's clock installed before the page
// loads), closed after the test; a test fails when its page threw.
// openPage(browser, path, options) opens the same outside a test (benchmarks;
// browser from launchBrowser()); its caller closes the context.
//
// Files: the eight keys of the page set on https://quillora.test with the
// shell's content types. The bundled scripts and sheets come from the build
// tree (QUILLORA_BUILT_PAGES, set by CTest), the rest from ui/; the bridge
// module is the stub below. `files` adds or replaces files for one test:
// { "/x.html": { body, type } }.
//
// The stub bridge exports `invoke`, `listen`, `heldUntilReady`, `ready` and
// `motionFrameRate` as the real module does (no page is held; ready() does
// nothing; the rate is what an `init` script puts in
// globalThis.__QUILLORA_MOTION_RATE__, else null):
// invoke(cmd, args) logs { cmd, args } and settles from the script; failures
// reject with the plain error text; an unscripted command rejects with
// "command <name> not found" as the program's dispatcher does. listen(event,
// handler) calls handler({ event, payload }) for each emitted event and
// resolves with an unsubscribe function. Answers and payloads are copied
// through JSON, as the shell does.
//
// An answer in `answers` (laid over `defaultAnswers`) is a JSON value, or:
//   fail(text)              reject with text
//   hold(answer = null)     wait until bridge.release(cmd) settles it with `answer`
//   sequence(a, b, …)       one per call in order; the last one repeats
//
// `init` is a function run in the page before its scripts (after the stub's).
//
// `sources: true` loads the main window's script from its unbundled modules
// under /src/ (ui/src; the bridge import finds the stub there too), so the
// test can reach the very module instances the page runs:
//   await call(page, "/src/main/shell.js", "patchSettings", { user_name: "Ada" });
//
// rendered(page) waits until the page has gone through a rendering step since
// the call, and the answers of its intersection observers from that step have
// come in. Check what an observer decides of a part just shown, scrolled or
// unhidden (a looping part paused out of view, say) only after it.
//
// bridge: calls() [{cmd, args}], commands() [cmd…], callsOf(cmd) [args…],
// clearCalls(), emit(event, payload), release(cmd, answer?) (settles the
// oldest held call of cmd; the held answer unless one is given), heldCount(cmd?),
// answer(cmd, answer) (replaces the script for later calls).
import { before, after } from "node:test";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../../ui");
const builtDir = path.resolve(process.env.QUILLORA_BUILT_PAGES ?? path.resolve(here, "../../build/generated/pages"));

export const ORIGIN = "https://quillora.test";
const BRIDGE_KEY = "/assets/event-RshfDNcB.js";

// The page set's keys and where each body comes from.
const PAGE_FILES = {
  "/assets/main-BLsfffIn.css": builtDir,
  "/assets/event-RshfDNcB.js": null, // the stub
  "/index.html": uiDir,
  "/assets/overlay-t5SjskAg.css": builtDir,
  "/overlay.html": uiDir,
  "/assets/overlay-KM_bV_lW.js": builtDir,
  "/assets/logo-Y216YaZT.png": uiDir,
  "/assets/main-BEjdeCTh.js": builtDir,
};

// The shell's content types by extension.
export function contentType(key) {
  if (key.endsWith(".html")) return "text/html; charset=utf-8";
  if (key.endsWith(".js")) return "text/javascript; charset=utf-8";
  if (key.endsWith(".css")) return "text/css; charset=utf-8";
  if (key.endsWith(".png")) return "image/png";
  return "application/octet-stream";
}

// ---- Answers ----

export const fail = (text) => ({ __stub: "error", text: String(text) });
export const hold = (answer = null) => ({ __stub: "hold", answer });
export const sequence = (...answers) => ({ __stub: "sequence", answers });

// Values the program answers on a fresh install of a user with 16 GB.
export const fixtures = Object.freeze({
  now: "2026-01-05T14:30:00-05:00",
  settings: Object.freeze({
    stt_provider: "sarvam",
    stt_language: "",
    local_model: "auto",
    hotkey: "fn",
    max_recording_mins: 20,
    dictionary: [],
    replacements: [],
    save_history: true,
    user_name: "",
    onboarded: false,
  }),
  models: Object.freeze([
    Object.freeze({
      id: "base",
      name: "Quillora Lite",
      description: "Small and quick. Fine for clear speech in a quiet room.",
      size_mb: 142,
      downloaded: false,
      min_ram_gb: 4,
    }),
    Object.freeze({
      id: "small",
      name: "Quillora Pro",
      description: "Better accuracy, especially for Hindi and other non-English speech. About 2× slower than Lite.",
      size_mb: 466,
      downloaded: false,
      min_ram_gb: 8,
    }),
  ]),
  user: Object.freeze({
    id: "5b0c2a5e-7f0e-4d8e-9a51-3c1f0e6d2b11",
    email: "ada@example.com",
    name: "Ada Lovelace",
    avatar_url: "",
    created_at: "2025-11-02T10:00:00Z",
  }),
  dataDir: "/home/ada/.local/share/com.marrowfen.app",
});

// The model list with the given ids downloaded.
export function modelsWith(...downloaded) {
  return fixtures.models.map((m) => ({ ...m, downloaded: downloaded.includes(m.id) }));
}

export const defaultAnswers = Object.freeze({
  platform_name: "windows",
  get_settings: fixtures.settings,
  local_models: fixtures.models,
  machine_info: { ram_gb: 16 },
  get_history: [],
  cloud_usage: null,
  get_permissions: { accessibility: true, input_monitoring: true, microphone: true },
  get_launch_at_login: false,
  app_info: { version: "0.2.4", data_dir: fixtures.dataDir },
  auth_status: { configured: true, user: null },
  save_settings: null,
  request_microphone: true,
  request_permission: null,
});

// ---- The stub bridge ----

// Runs in the page before any of its scripts (an init script); keeps the log,
// the script of answers, the held calls and the listeners.
function installStub(script) {
  const answers = new Map(Object.entries(script));
  const callCount = new Map();
  const calls = [];
  const held = [];
  const listeners = new Map();
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  const settle = (spec, resolve, reject) => {
    if (spec && typeof spec === "object" && spec.__stub === "error") reject(spec.text);
    else resolve(copy(spec));
  };

  globalThis.__bridgeStub = Object.freeze({
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: copy(args) });
      return new Promise((resolve, reject) => {
        if (!answers.has(cmd)) {
          reject(`command ${cmd} not found`);
          return;
        }
        let spec = answers.get(cmd);
        const n = callCount.get(cmd) ?? 0;
        callCount.set(cmd, n + 1);
        if (spec && typeof spec === "object" && spec.__stub === "sequence") {
          spec = spec.answers[Math.min(n, spec.answers.length - 1)];
        }
        if (spec && typeof spec === "object" && spec.__stub === "hold") {
          held.push({ cmd, answer: spec.answer, resolve, reject });
          return;
        }
        settle(spec, resolve, reject);
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (e) => handler(e);
      listeners.get(event).add(entry);
      return () => listeners.get(event).delete(entry);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler({ event, payload: copy(payload) });
        } catch (e) {
          console.error(e);
        }
      }
    },
    release(cmd, override) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = held.splice(i, 1);
      settle(override === undefined ? h.answer : override.value, h.resolve, h.reject);
    },
    heldCount: (cmd) => held.filter((h) => cmd === undefined || h.cmd === cmd).length,
    setAnswer: (cmd, spec) => {
      answers.set(cmd, spec);
      callCount.set(cmd, 0);
    },
    calls: () => copy(calls),
    clearCalls: () => calls.splice(0),
  });
}

// The module served in place of the shell's bridge, with its exports.
const STUB_MODULE = `// Test stand-in for the shell's bridge module.
const stub = globalThis.__bridgeStub;
export async function invoke(cmd, args = {}) { return stub.invoke(cmd, args); }
export async function listen(event, handler) { return stub.listen(event, handler); }
export const heldUntilReady = false;
export function ready() {}
export const motionFrameRate = globalThis.__QUILLORA_MOTION_RATE__ ?? null;
`;

function bridgeHandle(page) {
  return {
    calls: () => page.evaluate(() => globalThis.__bridgeStub.calls()),
    commands: async () => (await page.evaluate(() => globalThis.__bridgeStub.calls())).map((c) => c.cmd),
    callsOf: async (cmd) =>
      (await page.evaluate(() => globalThis.__bridgeStub.calls())).filter((c) => c.cmd === cmd).map((c) => c.args),
    clearCalls: () => page.evaluate(() => void globalThis.__bridgeStub.clearCalls()),
    emit: (event, payload = null) => page.evaluate(([e, p]) => globalThis.__bridgeStub.emit(e, p), [event, payload]),
    release: (cmd, ...answer) =>
      page.evaluate(([c, o]) => globalThis.__bridgeStub.release(c, o), [cmd, answer.length ? { value: answer[0] } : undefined]),
    heldCount: (cmd) => page.evaluate((c) => globalThis.__bridgeStub.heldCount(c ?? undefined), cmd ?? null),
    answer: (cmd, spec) => page.evaluate(([c, s]) => globalThis.__bridgeStub.setAnswer(c, s), [cmd, spec]),
  };
}

// ---- Browser and pages ----

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// How long any one of Playwright's waits (the launch, a navigation, an action,
// waitForFunction) may take: most of one test's share of its CTest entry's
// budget (CTest passes it), so a wait that never ends reports what it waited
// for before CTest stops the entry. Playwright's own default, 30 s, is too
// short for a busy machine.
export const WAIT_MS = Number(process.env.QUILLORA_PAGE_WAIT_MS) || 90_000;

export function launchBrowser() {
  // launch() gives the browser a fresh temporary profile of its own. The
  // headless shell is the same Chromium without the windowed browser around
  // it: it starts and opens pages in well under half the time and CPU.
  return chromium.launch({
    executablePath: "/usr/bin/chromium-headless-shell",
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: WAIT_MS,
  });
}

const SOURCE_ENTRY = 'import "/src/main/main.js";\n';

async function serve(route, files, sources) {
  const url = new URL(route.request().url());
  const key = decodeURIComponent(url.pathname);
  if (Object.hasOwn(files, key)) {
    const f = files[key];
    return route.fulfill({ status: 200, contentType: f.type ?? contentType(key), body: f.body });
  }
  if (key === BRIDGE_KEY || key === "/src/event-RshfDNcB.js") {
    return route.fulfill({ status: 200, contentType: contentType(key), body: STUB_MODULE });
  }
  if (sources && key === "/assets/main-BEjdeCTh.js") {
    return route.fulfill({ status: 200, contentType: contentType(key), body: SOURCE_ENTRY });
  }
  if (sources && key.startsWith("/src/") && !key.includes("..")) {
    try {
      const body = await readFile(path.join(uiDir, key));
      return route.fulfill({ status: 200, contentType: contentType(key), body });
    } catch {
      // answered as a missing file below
    }
  }
  if (Object.hasOwn(PAGE_FILES, key)) {
    const body = await readFile(path.join(PAGE_FILES[key], key));
    return route.fulfill({ status: 200, contentType: contentType(key), body });
  }
  return route.fulfill({ status: 404, contentType: "text/plain; charset=utf-8", body: "" });
}

// One browser for the test file, started before its first test.
export function pageSuite() {
  let browser = null;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  return {
    async open(t, pagePath, options = {}) {
      const opened = await openPage(browser, pagePath, options);
      t.after(async () => {
        await opened.context.close();
        const errors = opened.errors;
        if (errors.length && !options.allowPageErrors) throw new Error(`the page threw: ${errors.join("; ")}`);
      });
      return opened;
    },
  };
}

// open() outside a test: the caller closes the context (benchmarks use it).
export async function openPage(browser, pagePath, options = {}) {
  const context = await browser.newContext({
    locale: "en-US",
    timezoneId: "America/New_York",
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "no-preference",
    viewport: options.viewport ?? { width: 1180, height: 820 },
  });
  context.setDefaultTimeout(WAIT_MS);
  const errors = [];
  try {
    const time = new Date(options.time ?? fixtures.now);
    await context.clock.install({ time });
    if (options.paused) await context.clock.pauseAt(time);
    await context.addInitScript(installStub, { ...defaultAnswers, ...options.answers });
    if (options.init) await context.addInitScript(options.init);
    await context.route(`${ORIGIN}/**`, (route) => serve(route, options.files ?? {}, options.sources === true));
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e?.stack ?? e)));
    await page.goto(ORIGIN + pagePath);
    return { page, context, bridge: bridgeHandle(page), errors };
  } catch (e) {
    await context.close();
    throw e;
  }
}

// Calls an exported function of a page module (see `sources`) and answers its
// result (awaited, copied back as JSON).
export function call(page, modulePath, name, ...args) {
  return page.evaluate(
    async ([m, n, a]) => {
      const module = await import(m);
      return module[n](...a);
    },
    [modulePath, name, args],
  );
}

// A new observer's first answer comes with the rendering step after it starts
// to observe. One task brings every observer of the page its answers of that
// step, so the page's own have theirs before anything the test does next.
// The clock's fake timers and animation frames would not do: they do not
// follow the page's rendering.
export function rendered(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const probe = new IntersectionObserver(() => {
          probe.disconnect();
          resolve();
        });
        probe.observe(document.documentElement);
      }),
  );
}
