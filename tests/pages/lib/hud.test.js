// The overlay's arithmetic, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { barHeights, clockText, formatElapsed, liveTextShown, lockedLimitSecs, smoothLevel } from "../../../ui/src/lib/hud.js";

test("formatElapsed writes m:ss with the minutes unpadded", () => {
  for (const [secs, text] of [[0, "0:00"], [7, "0:07"], [59, "0:59"], [60, "1:00"], [720, "12:00"]]) {
    assert.equal(formatElapsed(secs), text, String(secs));
  }
  assert.equal(clockText(1, 1200), "0:01 / 20:00");
  assert.equal(clockText(65, null), "1:05");
});

test("smoothing from rest", () => {
  const twice = smoothLevel(smoothLevel(0, 0.2), 0.2);
  assert.equal(smoothLevel(0, 0.2).toFixed(3), "0.500");
  assert.equal(twice.toFixed(3), "0.750");
  assert.equal(smoothLevel(0, 0.05).toFixed(3), "0.225");
  for (const silent of [null, undefined, NaN, Infinity]) assert.equal(smoothLevel(0.5, silent), 0.25, String(silent));
});

test("bar heights: tallest in the middle, 3 px at rest, one random number per bar", () => {
  const draws = [0, 0.5, 0.99, 0.25, 0.75, 0.5, 0.1, 0.9, 0.3, 0.6, 0];
  let i = 0;
  const heights = barHeights(0.5, () => draws[i++]);
  assert.equal(i, 11);
  // 3 + 0.5 × 15 × (0.4 + 0.6 × weight) × (0.7 + 0.6 × r)
  const expected = [5.1, 6.9, 9.2112, 7.845, 10.59, 10.5, 8.016, 10.068, 7.224, 7.134, 5.1];
  heights.forEach((h, k) => assert.ok(Math.abs(h - expected[k]) < 1e-9, `bar ${k}: ${h}`));
  assert.deepEqual(barHeights(0, Math.random), Array(11).fill(3));
});

test("the live text is cut to its last 160 UTF-16 units behind an ellipsis", () => {
  assert.equal(liveTextShown(""), null);
  const exact = "a".repeat(160);
  assert.equal(liveTextShown(exact), exact);
  const long = "b".repeat(40) + "c".repeat(160);
  assert.equal(liveTextShown(long), "\u2026" + "c".repeat(160));
  // Counted in UTF-16 units as the page's strings count them.
  const emoji = "x" + "\u{1F600}".repeat(80);
  assert.equal(liveTextShown(emoji), "\u2026" + "\u{1F600}".repeat(80));
});

test("the hands-free limit from the locked message", () => {
  const cases = [["20", 1200], ["1", 60], ["", null], ["0", null], ["abc", null], ["60", 3600], [" ", null], ["-5", null]];
  for (const [message, secs] of cases) assert.equal(lockedLimitSecs(message), secs, JSON.stringify(message));
});
