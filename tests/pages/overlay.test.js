// The overlay page driven by "hud", "level" and "live-text" events, on a
// paused clock that the tests move forward.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { pageSuite } from "./harness.js";

const pages = pageSuite();
// The overlay's view on a monitor 1,000 px wide: its band, 60 % of the
// monitor and 160 px.
const BAND = { width: 760, height: 200 };

async function openOverlay(t, options = {}) {
  const opened = await pages.open(t, "/overlay.html", {
    paused: true,
    viewport: BAND,
    ...options,
  });
  const { page, bridge } = opened;
  const hud = (state, message = "") => bridge.emit("hud", { state, message });
  const view = () =>
    page.evaluate(() => {
      const pill = document.getElementById("pill");
      const bubble = document.getElementById("bubble");
      const shown = [...pill.children].filter((c) => getComputedStyle(c).display !== "none").map((c) => c.id);
      return {
        pill: !pill.classList.contains("hidden"),
        state: pill.dataset.state ?? null,
        error: pill.classList.contains("error"),
        shown,
        bubble: bubble.classList.contains("hidden") ? null : bubble.textContent,
        timer: document.getElementById("timer").textContent,
        text: document.getElementById("pill-text").textContent,
        lvl: pill.style.getPropertyValue("--lvl"),
      };
    });
  return { ...opened, hud, view, run: (ms) => page.clock.runFor(ms) };
}

test("at load: a hidden pill that keeps its place, with eleven 3 px bars", async (t) => {
  const { page, view } = await openOverlay(t);
  const v = await view();
  assert.equal(v.pill, false);
  assert.equal(v.bubble, null);
  const bars = await page.$$eval("#wave i", (bars) => bars.map((b) => getComputedStyle(b).height));
  assert.deepEqual(bars, Array(11).fill("3px"));
  // Hidden keeps the layout: the pill still takes its place, transparent.
  const box = await page.$eval("#pill", (p) => ({ h: p.offsetHeight, o: getComputedStyle(p).opacity }));
  assert.deepEqual(box, { h: 40, o: "0" });
});

test("what the pill holds by state", async (t) => {
  const { hud, view } = await openOverlay(t);
  const cases = [
    ["listening", ["orb", "wave"]],
    ["locked", ["orb", "wave", "timer"]],
    ["thinking", ["dots"]],
    ["done", ["check"]],
    ["error", ["pill-text"]],
    ["sparkling", []], // an unknown state: the bare pill
  ];
  for (const [state, shown] of cases) {
    await hud(state, state === "locked" ? "20" : "");
    const v = await view();
    assert.equal(v.pill, true, state);
    assert.equal(v.state, state);
    assert.equal(v.error, state === "error", state);
    assert.deepEqual(v.shown, shown, state);
  }
  await hud("hidden");
  assert.equal((await view()).pill, false);
});

test("a new dictation hides the last one's text; listening after locked keeps it", async (t) => {
  const { hud, view, bridge } = await openOverlay(t);
  await hud("listening");
  await bridge.emit("live-text", "  hello there  ");
  assert.equal((await view()).bubble, "hello there");
  await hud("locked", "20");
  await hud("listening"); // still the same recording
  assert.equal((await view()).bubble, "hello there");
  await hud("thinking");
  await bridge.emit("live-text", "hello there again");
  await hud("done");
  assert.equal((await view()).bubble, "hello there again");
  await hud("listening"); // the next dictation
  assert.equal((await view()).bubble, null);
});

test("live text: ignored after done or error, spaces hide the bubble, markup stays text", async (t) => {
  const { page, hud, view, bridge } = await openOverlay(t);
  await hud("listening");
  const markup = '<img src="x" onerror="window.hacked=1"> <b>bold</b> & more';
  await bridge.emit("live-text", markup);
  assert.equal((await view()).bubble, markup);
  assert.equal(await page.$eval("#bubble", (b) => b.children.length), 0);
  await bridge.emit("live-text", "   ");
  assert.equal((await view()).bubble, null);

  for (const end of ["done", "error"]) {
    await hud("listening");
    await bridge.emit("live-text", "kept");
    await hud(end, end === "error" ? "Didn't catch that" : "");
    await bridge.emit("live-text", "too late");
    const v = await view();
    assert.equal(v.bubble, end === "done" ? "kept" : null, end);
  }
  assert.equal(await page.evaluate(() => window.hacked), undefined);
});

test("a long live text shows its last 160 characters on at most two lines", async (t) => {
  const { page, hud, view, bridge } = await openOverlay(t);
  await hud("listening");
  const text = "word ".repeat(39) + "the very end"; // 207 characters
  await bridge.emit("live-text", text);
  const shown = (await view()).bubble;
  assert.equal(shown, "\u2026" + text.slice(-160));
  const lines = await page.$eval("#bubble", (b) => {
    const s = getComputedStyle(b);
    return (b.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) / parseFloat(s.lineHeight);
  });
  assert.ok(lines > 1.9 && lines < 2.1, `${lines} lines`);
});

test("hands-free clock: counts against the limit, restarts on a second locked, ignores wall-clock changes", async (t) => {
  const { page, hud, view, run } = await openOverlay(t);
  await hud("locked", "20");
  assert.equal((await view()).timer, "0:00 / 20:00");
  await run(1000);
  assert.equal((await view()).timer, "0:01 / 20:00");
  await run(2500); // 3.5 s into the first clock
  await hud("locked", "1");
  assert.equal((await view()).timer, "0:00 / 1:00");
  await run(600); // the first clock's tick at 4 s would write 0:04 / 20:00
  assert.equal((await view()).timer, "0:00 / 1:00");
  await run(400);
  assert.equal((await view()).timer, "0:01 / 1:00");
  // The wall clock jumps back an hour: the count goes on.
  await page.clock.setSystemTime(Date.parse("2026-01-05T13:30:00-05:00"));
  await run(1000);
  assert.equal((await view()).timer, "0:02 / 1:00");

  for (const [message, first] of [["", "0:00"], ["abc", "0:00"], ["0", "0:00"]]) {
    await hud("locked", message);
    assert.equal((await view()).timer, first, JSON.stringify(message));
  }
  await run(61_000);
  assert.equal((await view()).timer, "1:01");
  await hud("thinking"); // the clock stops with any other state
  await run(5000);
  assert.equal((await view()).timer, "1:01");
});

test("done hides the pill after 700 ms unless the next dictation starts first", async (t) => {
  const { hud, view, run } = await openOverlay(t);
  await hud("done");
  await run(699);
  assert.equal((await view()).pill, true);
  await run(1);
  assert.equal((await view()).pill, false);

  await hud("done");
  await run(500);
  await hud("listening");
  await run(1000);
  const v = await view();
  assert.equal(v.pill, true);
  assert.equal(v.state, "listening");
});

test("an error hides the bubble at once and the pill 4,500 ms later", async (t) => {
  const { page, hud, view, run, bridge } = await openOverlay(t);
  await hud("thinking");
  await bridge.emit("live-text", "half a sentence");
  await hud("error", "Didn't catch that");
  let v = await view();
  assert.equal(v.bubble, null);
  assert.equal(v.text, "Didn't catch that");
  await run(4499);
  assert.equal((await view()).pill, true);
  await run(1);
  assert.equal((await view()).pill, false);

  await hud("error", "");
  v = await view();
  assert.equal(v.text, "Something went wrong");
  assert.equal(v.pill, true);

  // A long error is cut on one line at 60 % of the monitor's width.
  await hud("error", "The microphone could not be started because ".repeat(6));
  // Layout width: the pill's spring transform may still be scaling what the
  // bounding box reports.
  const cut = await page.$eval("#pill-text", (el) => ({ w: el.offsetWidth, full: el.scrollWidth }));
  assert.ok(cut.w <= 600 + 0.5 && cut.full > cut.w, JSON.stringify(cut));
});

test("the level: smoothed into --lvl, null counts as silence, reset outside recording", async (t) => {
  const { page, hud, view, bridge } = await openOverlay(t);
  await hud("listening");
  await bridge.emit("level", 0.2);
  assert.equal((await view()).lvl, "0.500");
  await bridge.emit("level", 0.2);
  assert.equal((await view()).lvl, "0.750");
  await bridge.emit("level", null);
  assert.equal((await view()).lvl, "0.375");
  const bars = await page.$$eval("#wave i", (bars) => bars.map((b) => b.style.height));
  assert.equal(bars.length, 11);
  for (const h of bars) assert.match(h, /^\d+(\.\d)?px$/); // one decimal at most
  await hud("thinking");
  assert.equal((await view()).lvl, "0");
  const ring = await page.$eval("#pill", (p) => getComputedStyle(p, "::before").animationDuration);
  assert.equal(ring, "1.1s");
});

test("paced: every part moves at once in steps of the rate, a level or a text waits for the step, nothing wakes the page at rest", async (t) => {
  const { page, hud, bridge, view, run } = await openOverlay(t, {
    init: () => {
      globalThis.__QUILLORA_MOTION_RATE__ = 20;
      // The page's repeating timers, to tell that none is left at rest.
      const live = new Set();
      const [set, clear] = [globalThis.setInterval, globalThis.clearInterval];
      globalThis.setInterval = (...args) => {
        const id = set(...args);
        live.add(id);
        return id;
      };
      globalThis.clearInterval = (id) => {
        live.delete(id);
        clear(id);
      };
      globalThis.liveIntervals = () => live.size;
    },
  });
  const motion = () =>
    page.evaluate(() =>
      document.getAnimations().map((a) => ({
        what: `${a.effect.pseudoElement ?? a.effect.target.id} ${a.animationName ?? a.transitionProperty}`,
        state: a.playState,
        time: Math.round(a.currentTime),
      })),
    );

  await hud("listening");
  let moving = await motion();
  assert.ok(moving.some((a) => a.what === "::before ring-sweep"), JSON.stringify(moving));
  // Stepped, the rim is the pill's own box, its gradient turning.
  const rim = await page.$eval("#pill", (pill) => {
    const [ring, body] = [getComputedStyle(pill, "::before"), getComputedStyle(pill)];
    return ["width", "height", "borderRadius"].map((key) => [ring[key], body[key]]);
  });
  for (const [ring, body] of rim) assert.equal(ring, body);
  assert.ok(moving.every((a) => a.state === "paused" && a.time === 0), JSON.stringify(moving));
  await bridge.emit("level", 0.2);
  await bridge.emit("live-text", "so far");
  assert.deepEqual([(await view()).lvl, (await view()).bubble], ["", null], "a level or a text drawn before the step");

  // Listening moves in three steps of four: one step is 67 ms.
  await run(66);
  assert.equal((await view()).lvl, "", "a step before its time");
  await run(1);
  assert.deepEqual([(await view()).lvl, (await view()).bubble], ["0.500", "so far"]);
  moving = await motion();
  // What ran since the show is 67 ms on, the meter's transitions start now:
  // one frame holds every change.
  assert.ok(moving.every((a) => a.state === "paused" || a.state === "finished"), JSON.stringify(moving));
  assert.deepEqual([...new Set(moving.filter((a) => a.state === "paused").map((a) => a.time))].sort(), [0, 67]);
  assert.equal(moving.find((a) => a.what === "::before ring-sweep").time, 67);

  // A state that comes after a level still waiting applies after it: the
  // thinking pill has no glow. Thinking takes every step, 50 ms.
  await bridge.emit("level", 0.2);
  await hud("thinking");
  await run(50);
  assert.equal((await view()).lvl, "0");
  assert.equal((await motion()).find((a) => a.what === "::before ring-sweep").time, 117);

  await hud("done");
  await run(700 + 500); // the hide, then the fade-out's steps
  assert.deepEqual(await motion(), []);
  assert.equal(await page.evaluate(() => globalThis.liveIntervals()), 0);
});

// What runs in the page: every animation and transition, of the pseudo-elements too.
const animating = (page) =>
  page.evaluate(() =>
    document.getAnimations().map((a) => `${a.effect.target.id}${a.effect.pseudoElement ?? ""} ${a.animationName ?? a.transitionProperty}`),
  );
const visibility = (page) =>
  page.evaluate(() => ["pill", "bubble"].map((id) => getComputedStyle(document.getElementById(id)).visibility));

test("hidden, the pill and the bubble rest: nothing painted, nothing animating", async (t) => {
  const { page, hud, bridge, run } = await openOverlay(t);
  assert.deepEqual(await animating(page), []);
  assert.deepEqual(await visibility(page), ["hidden", "hidden"]);

  const atRest = async (what) => {
    // Past the wait, the assertions below say what still runs.
    await page.waitForFunction(() => document.getAnimations().length === 0, null, { polling: 50 }).catch(() => {});
    assert.deepEqual(await animating(page), [], what);
    assert.deepEqual(await visibility(page), ["hidden", "hidden"], what);
  };
  // Every way a pill goes away: hidden, the end of done and of an error, and
  // hidden in the same moment it was shown.
  const endings = [
    ["listening", async () => hud("hidden")],
    ["locked", async () => hud("hidden")],
    ["thinking", async () => { await hud("done"); await run(700); }],
    ["listening", async () => { await hud("error", "Didn't catch that"); await run(4500); }],
  ];
  for (const [state, end] of endings) {
    await hud(state, state === "locked" ? "20" : "");
    await bridge.emit("live-text", "some words");
    assert.ok((await animating(page)).some((a) => a.startsWith("pill::before ring-turn")), state);
    assert.deepEqual(await visibility(page), ["visible", "visible"], state);
    await end();
    await atRest(state);
  }
  await page.evaluate(() => {
    globalThis.__bridgeStub.emit("hud", { state: "listening", message: "" });
    globalThis.__bridgeStub.emit("hud", { state: "hidden", message: "" });
  });
  await atRest("shown and hidden at once");

  // Shown again, the ring turns from its start: it began with the show, while
  // a ring that had kept turning began at least 400 ms before it. Both read
  // the document's timeline, so a slow machine moves them alike.
  await page.waitForTimeout(400);
  const shownAt = await page.evaluate(() => {
    const at = document.timeline.currentTime;
    globalThis.__bridgeStub.emit("hud", { state: "thinking", message: "" });
    return at;
  });
  const { ring, since } = await page.evaluate(() => ({
    ring: document.getAnimations().find((a) => a.animationName === "ring-turn")?.currentTime ?? null,
    since: document.timeline.currentTime,
  }));
  assert.ok(ring !== null && ring < since - shownAt + 200, `ring at ${ring} ms, ${since - shownAt} ms after the show`);
});

test("on every monitor: the rim covers the pill's corners, an error at most 60 % wide, the bubble at most 560 px or 70 %", async (t) => {
  const long = "Can't reach Quillora Ultra. Check your internet connection.";
  const { page, hud, bridge } = await openOverlay(t);
  for (const monitor of [600, 1000, 1920]) {
    const band = Math.round(monitor * 0.6) + 160;
    await page.setViewportSize({ width: band, height: BAND.height });
    for (const [state, message] of [["listening", ""], ["locked", "20"], ["error", long], ["error", long.repeat(5)]]) {
      await hud(state, message);
      if (state === "listening") await bridge.emit("live-text", "word ".repeat(60));
      const m = await page.$eval("#pill", (pill) => {
        // The width's transition and the spring, at their ends.
        for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
        const ring = getComputedStyle(pill, "::before");
        const bubble = document.getElementById("bubble");
        return {
          w: pill.offsetWidth,
          h: pill.offsetHeight,
          side: parseFloat(ring.width),
          tall: parseFloat(ring.height),
          margins: [parseFloat(ring.marginLeft), parseFloat(ring.marginTop)],
          left: pill.getBoundingClientRect().left,
          text: document.getElementById("pill-text").offsetWidth,
          bubble: bubble.classList.contains("hidden") ? null : bubble.offsetWidth,
        };
      });
      const what = `${monitor} px, ${state} ${message.length}: ${JSON.stringify(m)}`;
      // A square turning about the pill's centre covers its corners when its
      // side is at least the pill's diagonal.
      assert.ok(m.side >= Math.hypot(m.w, m.h) && m.tall === m.side, what);
      assert.ok(m.margins.every((margin) => Math.abs(margin + m.side / 2) < 0.5), what);
      // Centred, with room in the band for the shadows on either side.
      assert.ok(Math.abs(m.left + m.w / 2 - band / 2) < 0.5 && m.left >= 40, what);
      if (state === "listening") assert.ok(Math.abs(m.bubble - Math.min(560, monitor * 0.7)) < 1, what);
      if (message.length > 100) assert.ok(Math.abs(m.text - monitor * 0.6) < 1, what);
    }
  }
});

// Held off the screen by the shell: the real bridge module, with the shell's
// readiness channel; events come through the bridge as the shell sends them.
async function openHeldOverlay(t) {
  const bridgeModule = await readFile(new URL("../../ui/assets/event-RshfDNcB.js", import.meta.url), "utf8");
  const { page } = await pages.open(t, "/overlay.html", {
    files: { "/assets/event-RshfDNcB.js": { body: bridgeModule } },
    viewport: BAND,
    init: () => {
      globalThis.readyPosts = 0;
      globalThis.looks = [];
      globalThis.webkit = { messageHandlers: { quilloraReady: { postMessage: () => globalThis.readyPosts++ } } };
      // Every state the pill takes, in order, from before the page's script runs.
      new MutationObserver((changes) => {
        for (const c of changes) globalThis.looks.push(c.target.dataset.state ?? null);
      }).observe(document, { subtree: true, attributeFilter: ["data-state"] });
    },
  });
  const deliver = (event, payload) =>
    page.evaluate(([e, p]) => globalThis.__QUILLORA_IPC__.deliver(e, JSON.stringify(p)), [event, payload]);
  const rest = () =>
    page.evaluate(() => {
      const pill = document.getElementById("pill");
      const bubble = document.getElementById("bubble");
      return {
        pill: [...pill.classList].sort().join(" "),
        state: pill.dataset.state ?? null,
        lvl: pill.style.getPropertyValue("--lvl"),
        bars: [...document.querySelectorAll("#wave i")].map((b) => b.style.height),
        bubble: [...bubble.classList].sort().join(" "),
        texts: [bubble.textContent, document.getElementById("timer").textContent, document.getElementById("pill-text").textContent],
      };
    });
  return { page, deliver, rest };
}

test("held off the screen, the page draws every look once, rests as loaded and says it is ready once", async (t) => {
  const { page, rest } = await openHeldOverlay(t);
  await page.waitForFunction(() => globalThis.readyPosts > 0);
  assert.deepEqual(await page.evaluate(() => globalThis.looks), [
    "listening",
    "locked",
    "thinking",
    "done",
    "error",
    null, // at rest in between
    "listening",
    null,
  ]);
  assert.deepEqual(await rest(), {
    pill: "hidden pill resting",
    state: null,
    lvl: "",
    bars: Array(11).fill(""),
    bubble: "bubble hidden resting",
    texts: ["", "", ""],
  });
  // No timer of a look is left to fire (done's and error's hide, the clock).
  await page.clock.runFor(5000);
  assert.equal((await rest()).pill, "hidden pill resting");
  assert.equal(await page.evaluate(() => globalThis.readyPosts), 1);

  // The first dictation then fades in from there.
  const shown = await page.evaluate(() => {
    globalThis.__QUILLORA_IPC__.deliver("hud", JSON.stringify({ state: "listening", message: "" }));
    const pill = document.getElementById("pill");
    const fade = pill.getAnimations().find((a) => a.transitionProperty === "opacity");
    return { classes: [...pill.classList].sort(), fading: fade?.playState, from: getComputedStyle(pill).opacity };
  });
  assert.deepEqual(shown, { classes: ["pill"], fading: "running", from: "0" });
});

test("an event while the looks are drawn ends it at once: the page is ready and shows only that event", async (t) => {
  const { page, deliver, rest } = await openHeldOverlay(t);
  await page.waitForFunction(() => globalThis.looks.includes("locked"));
  await deliver("hud", { state: "thinking", message: "" });
  assert.equal(await page.evaluate(() => globalThis.readyPosts), 1);
  const shown = await rest();
  assert.equal(shown.pill, "pill");
  assert.equal(shown.state, "thinking");
  assert.deepEqual(shown.texts, ["", "", ""], "nothing of the drawn looks is left");
  assert.equal(shown.bubble, "bubble hidden resting");
  // The drawing does not go on behind it.
  await page.clock.runFor(5000);
  assert.equal((await rest()).state, "thinking");
  assert.equal(await page.evaluate(() => globalThis.looks.at(-1)), "thinking");
  assert.equal(await page.evaluate(() => globalThis.readyPosts), 1);
});
