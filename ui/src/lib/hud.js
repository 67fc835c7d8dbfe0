// The overlay's arithmetic: level smoothing, meter bars, the hands-free clock
// and the live-text cut. No DOM, no bridge; randomness comes in as a function.

import { formatClock } from "./format.js";

export const BAR_COUNT = 11;
const LIVE_TEXT_LIMIT = 160;

// Whole seconds as "m:ss", minutes unpadded (7 -> "0:07", 720 -> "12:00").
export function formatElapsed(seconds) {
  return formatClock(seconds);
}

// The level the meter follows: half the old value, half the new level scaled
// up and capped at 1. A level that is not a finite number (the program sends
// null for one) counts as silence.
export function smoothLevel(previous, level) {
  const value = typeof level === "number" && Number.isFinite(level) ? level : 0;
  return previous * 0.5 + Math.min(1, Math.max(0, value * 9)) * 0.5;
}

// Heights in pixels of the meter's bars, tallest in the middle; `random`
// answers a fresh number in [0, 1) for each bar.
export function barHeights(smoothed, random) {
  const heights = [];
  for (let i = 0; i < BAR_COUNT; i++) {
    const weight = 1 - Math.abs(i - 5) / 5;
    heights.push(3 + smoothed * 15 * (0.4 + 0.6 * weight) * (0.7 + 0.6 * random()));
  }
  return heights;
}

// The hands-free recording limit in seconds from the "locked" message (whole
// minutes as text); null when it gives no usable limit.
export function lockedLimitSecs(message) {
  if (typeof message !== "string" || message.trim() === "") return null;
  const minutes = Number(message);
  if (!Number.isFinite(minutes) || minutes <= 0) return null;
  return minutes * 60;
}

// "0:01 / 20:00", or the elapsed part alone without a limit.
export function clockText(elapsedSecs, limitSecs) {
  const elapsed = formatElapsed(elapsedSecs);
  return limitSecs == null ? elapsed : `${elapsed} / ${formatElapsed(limitSecs)}`;
}

// What the bubble shows for a live text: null hides it; a long text keeps its
// last 160 UTF-16 units behind an ellipsis.
export function liveTextShown(text) {
  if (text === "") return null;
  return text.length > LIVE_TEXT_LIMIT ? "\u2026" + text.slice(-LIVE_TEXT_LIMIT) : text;
}
