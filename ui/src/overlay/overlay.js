// The overlay: a status pill (listening, hands-free with its clock, thinking,
// done, error), a level meter and a bubble with the text recognised so far.
// Driven only by the "hud", "level" and "live-text" events.
import { heldUntilReady, listen, motionFrameRate, ready } from "../bridge.js";
import { BAR_COUNT, barHeights, clockText, liveTextShown, lockedLimitSecs, smoothLevel } from "../lib/hud.js";
import { pacedMotion } from "./pacing.js";

const DONE_HIDE_MS = 700;
const ERROR_HIDE_MS = 4500;
// Paced, the thinking ring (a turn in 1.1 s) takes every step; the rest of
// the motion (the listening ring, a turn in 3.2 s, and the meter) looks the
// same in three steps of four, for a quarter less drawing.
const SLOW_MOTION_SHARE = 0.75;

const pill = document.getElementById("pill");
const bubble = document.getElementById("bubble");
const wave = document.getElementById("wave");
const pillText = document.getElementById("pill-text");
const timer = document.getElementById("timer");

let hudState = "hidden";
let hideTimer = null;
let handsFreeTimer = null;
let smoothedLevel = 0;
const motion = pacedMotion(motionFrameRate);
if (motionFrameRate) document.documentElement.dataset.motion = "stepped";
// Both items start hidden in the markup, so at rest.
pill.classList.add("resting");
bubble.classList.add("resting");
const waveBars = [];
for (let i = 0; i < BAR_COUNT; i++) {
  const bar = document.createElement("i");
  wave.append(bar);
  waveBars.push(bar);
}

// A hidden item fades out and then rests: it is no longer painted and its
// animations stop, so the overlay costs nothing between dictations. Shown
// again, its animations start from their beginning.
function hide(item) {
  if (item.classList.contains("hidden")) return;
  item.classList.add("hidden");
  // The fade-out's transitions; one that is cancelled (shown again) rejects.
  Promise.all(item.getAnimations().map((fade) => fade.finished)).then(
    () => {
      if (item.classList.contains("hidden")) item.classList.add("resting");
    },
    () => {},
  );
}

function show(item) {
  item.classList.remove("hidden", "resting");
}

function hideHud() {
  hide(pill);
  hide(bubble);
}

function hideHudAfter(ms) {
  return setTimeout(() => {
    hideHud();
    motion.hold();
  }, ms);
}

// The clock counts on the monotonic clock: a change of the wall-clock time
// during a hands-free recording must not make it jump or run backwards.
function startHandsFreeClock(limitSecs) {
  const start = performance.now();
  const draw = () => {
    timer.textContent = clockText(Math.floor((performance.now() - start) / 1000), limitSecs);
  };
  draw();
  handsFreeTimer = setInterval(draw, 1000);
}

function applyHudState(payload) {
  const state = typeof payload?.state === "string" ? payload.state : "";
  const message = typeof payload?.message === "string" ? payload.message : "";
  clearTimeout(hideTimer);
  hideTimer = null;
  clearInterval(handsFreeTimer);
  handsFreeTimer = null;
  const wasRecording = hudState === "listening" || hudState === "locked";
  hudState = state;
  motion.slowTo(state === "thinking" ? 1 : SLOW_MOTION_SHARE);
  if (state !== "listening" && state !== "locked") pill.style.setProperty("--lvl", "0");
  pill.dataset.state = state;
  pill.classList.toggle("error", state === "error");
  switch (state) {
    case "hidden":
      hideHud();
      return;
    case "listening":
      if (!wasRecording) hide(bubble);
      break;
    case "locked":
      startHandsFreeClock(lockedLimitSecs(message));
      break;
    case "done":
      hideTimer = hideHudAfter(DONE_HIDE_MS);
      break;
    case "error":
      hide(bubble);
      pillText.textContent = message || "Something went wrong";
      hideTimer = hideHudAfter(ERROR_HIDE_MS);
      break;
    default:
      break;
  }
  show(pill);
}

function applyLevel(level) {
  smoothedLevel = smoothLevel(smoothedLevel, level);
  barHeights(smoothedLevel, Math.random).forEach((height, i) => {
    waveBars[i].style.height = `${height.toFixed(1)}px`;
  });
  pill.style.setProperty("--lvl", smoothedLevel.toFixed(3));
}

function showLiveText(text) {
  const shown = liveTextShown(text);
  if (shown === null) {
    hide(bubble);
    return;
  }
  bubble.textContent = shown;
  show(bubble);
}

// ---- Every look drawn once, before the first dictation ----
//
// The first drawing of a look (a state of the pill, the bubble, each half-way
// through its fade) is first-time work: styling, laying out and painting it,
// and, composited, the graphics driver compiling the programs that draw it, a
// second or more in software rendering. Left to the first dictation, it would
// make that pill come late and without its fade. While the shell holds the
// window off the screen, the page draws each look once at load, every
// transition held half-way for a drawn frame, then rests as loaded and lets
// the shell show it. An event that comes first ends this at once.

const LOOKS = [
  ["listening", ""],
  ["locked", "20"],
  ["thinking", ""],
  ["done", ""],
  ["error", ""],
];

let preparing = null; // the run in progress: { stopped }

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// Two frames: the one that was being drawn and the one asked for after it.
async function drawn() {
  await nextFrame();
  await nextFrame();
}

// Draws the pill's and the bubble's running transitions half-way, then at
// their end. Answers false once the run has been stopped.
async function drawTransitions(run) {
  await nextFrame(); // transitions begin with the style update of this frame
  if (run.stopped) return false;
  const fades = [pill, bubble]
    .flatMap((item) => item.getAnimations({ subtree: true }))
    .filter((a) => a instanceof CSSTransition);
  for (const fade of fades) {
    fade.pause();
    fade.currentTime = fade.effect.getComputedTiming().duration / 2;
  }
  await drawn();
  if (run.stopped) return false;
  for (const fade of fades) fade.finish();
  await drawn();
  return !run.stopped;
}

async function drawEveryLook(run) {
  for (const [state, message] of LOOKS) {
    applyHudState({ state, message });
    if (!(await drawTransitions(run))) return;
    if (state === "listening") {
      applyLevel(0.1);
      showLiveText("\u2026");
      if (!(await drawTransitions(run))) return;
    }
  }
  hideHud();
  if (!(await drawTransitions(run))) return;
  // A dictation's pill comes up from a page at rest, whose pill kept nothing
  // drawn: that way once more.
  restAsLoaded();
  await drawn();
  if (run.stopped) return;
  applyHudState({ state: "listening", message: "" });
  if (!(await drawTransitions(run))) return;
  hideHud();
  await drawTransitions(run);
}

// Back to the state of a freshly loaded page, without animating.
function restAsLoaded() {
  clearTimeout(hideTimer);
  hideTimer = null;
  clearInterval(handsFreeTimer);
  handsFreeTimer = null;
  hudState = "hidden";
  smoothedLevel = 0;
  for (const item of [pill, bubble]) {
    item.classList.add("hidden", "resting");
    for (const fade of item.getAnimations({ subtree: true })) if (fade instanceof CSSTransition) fade.finish();
  }
  pill.classList.remove("error");
  delete pill.dataset.state;
  pill.style.removeProperty("--lvl");
  for (const bar of waveBars) bar.style.removeProperty("height");
  pillText.textContent = "";
  timer.textContent = "";
  bubble.textContent = "";
}

function stopPreparing() {
  if (!preparing) return;
  preparing.stopped = true;
  preparing = null;
  restAsLoaded();
  ready();
}

if (heldUntilReady) {
  const run = { stopped: false };
  preparing = run;
  drawEveryLook(run)
    .catch(() => {}) // shown all the same
    .finally(() => {
      if (preparing === run) stopPreparing();
    });
}

function handle(apply) {
  return ({ payload }) => {
    stopPreparing();
    apply(payload);
    motion.hold();
  };
}

// A state applies after the levels that came before it, which may still wait
// for the step.
listen(
  "hud",
  handle((payload) => {
    motion.catchUp();
    applyHudState(payload);
  }),
);
// Twenty levels a second, each moving the meter, and the live text, a few
// times a second: paced, they wait for the step, so that they draw no frames
// of their own.
listen("level", handle((level) => motion.atNextStep(() => applyLevel(level))));
listen(
  "live-text",
  handle((payload) =>
    motion.atNextStep(() => {
      if (hudState !== "listening" && hudState !== "locked" && hudState !== "thinking") return;
      showLiveText(typeof payload === "string" ? payload.trim() : "");
    }),
  ),
);
