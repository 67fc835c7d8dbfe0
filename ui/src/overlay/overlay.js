// The overlay: a status pill (listening, hands-free with its clock, thinking,
// done, error), a level meter and a bubble with the text recognised so far.
// Driven only by the "hud", "level" and "live-text" events.
import { listen } from "../bridge.js";
import { BAR_COUNT, barHeights, clockText, liveTextShown, lockedLimitSecs, smoothLevel } from "../lib/hud.js";

const DONE_HIDE_MS = 700;
const ERROR_HIDE_MS = 4500;

const pill = document.getElementById("pill");
const bubble = document.getElementById("bubble");
const wave = document.getElementById("wave");
const pillText = document.getElementById("pill-text");
const timer = document.getElementById("timer");

let hudState = "hidden";
let hideTimer = null;
let handsFreeTimer = null;
let smoothedLevel = 0;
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
      hideTimer = setTimeout(hideHud, DONE_HIDE_MS);
      break;
    case "error":
      hide(bubble);
      pillText.textContent = message || "Something went wrong";
      hideTimer = setTimeout(hideHud, ERROR_HIDE_MS);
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

listen("hud", ({ payload }) => applyHudState(payload));
listen("level", ({ payload }) => applyLevel(payload));
listen("live-text", ({ payload }) => {
  if (hudState !== "listening" && hudState !== "locked" && hudState !== "thinking") return;
  showLiveText(typeof payload === "string" ? payload.trim() : "");
});
