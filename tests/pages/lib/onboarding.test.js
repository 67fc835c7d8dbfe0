// The onboarding's step machine and figures, and the account pane's date line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { niceJobFigures, savingsFigures, stepAfter, stepBefore } from "../../../ui/src/lib/onboarding.js";
import { firstWord, memberSince } from "../../../ui/src/lib/signin.js";

test("where Next and Back lead", async () => {
  // [from, practiceWpm, probe answer (undefined: must not be asked), next, back]
  const cases = [
    [null, null, true, "model", "welcome"],
    ["welcome", null, true, "model", "welcome"],
    ["welcome", null, false, "permissions", "welcome"],
    ["permissions", null, undefined, "model", "welcome"],
    ["model", null, undefined, "shortcut", "permissions"],
    ["shortcut", null, undefined, "practice", "model"],
    ["practice", null, undefined, "savings", "shortcut"],
    ["practice", 131.5, undefined, "nicejob", "shortcut"],
    ["nicejob", 131.5, undefined, "savings", "practice"],
    ["savings", null, undefined, "signin", "practice"],
    ["savings", 131.5, undefined, "signin", "nicejob"],
    ["signin", null, undefined, "signin", "savings"],
  ];
  for (const [from, practiceWpm, granted, next, back] of cases) {
    let probes = 0;
    const permissionsGranted = async () => {
      probes += 1;
      return granted;
    };
    assert.equal(await stepAfter(from, { practiceWpm, permissionsGranted }), next, `next from ${from}`);
    assert.equal(probes, granted === undefined ? 0 : 1, `probes from ${from}`);
    assert.equal(stepBefore(from, { practiceWpm }), back, `back from ${from}`);
  }
});

test("the nice job figures", () => {
  const cases = [
    // [wpm, voice wpm, voice bar, typing bar, times]
    [130, 130, 92, 28.3, "3.3\u00d7"],
    [80, 80, 92, 46, "2\u00d7"],
    [400, 400, 92, 22, "10\u00d7"],
    [419.6, 420, 92, 22, "11\u00d7"], // 10.5 rounds up
    [46, 46, 92, 80, "1.2\u00d7"], // 1.15 rounds up
    [20, 20, 46, 92, "0.5\u00d7"], // slower than typing: the typing bar is the long one
    [null, 0, 30, 92, "0\u00d7"],
  ];
  for (const [wpm, voiceWpm, voiceWidth, typingWidth, times] of cases) {
    const f = niceJobFigures(wpm);
    assert.deepEqual(
      { voiceWpm: f.voiceWpm, voiceWidth: +f.voiceWidth.toFixed(1), typingWidth: +f.typingWidth.toFixed(1), times: f.times },
      { voiceWpm, voiceWidth, typingWidth, times },
      `${wpm} wpm`,
    );
  }
});

test("the savings figures", () => {
  const typical = "Based on speaking at a typical 130 words/min against typing at 40.";
  const cases = [
    // [hours a day, wpm, hours a week, label, basis]
    [4, null, "19", "4 hours", typical],
    [4, 200, "22", "4 hours", "Based on your 200 words/min against typing at 40."],
    [1, 130, "5", "1 hour", "Based on your 130 words/min against typing at 40."],
    [4, 35, "19", "4 hours", "Based on your 35 words/min against typing at 40."],
    [4, 40, "19", "4 hours", "Based on your 40 words/min against typing at 40."],
    [1, 41, "1", "1 hour", "Based on your 41 words/min against typing at 40."], // 0.17 shows at least 1
    [10, 152.4, "52", "10 hours", "Based on your 152 words/min against typing at 40."],
  ];
  for (const [hours, wpm, saved, label, basis] of cases) {
    assert.deepEqual(savingsFigures(hours, wpm), { hours: saved, hoursLabel: label, basis }, `${hours} h at ${wpm}`);
  }
});

test("the member-since line and the first name", () => {
  assert.equal(memberSince("2025-03-14T09:30:00Z", "en-US"), "Member since March 2025");
  assert.equal(memberSince("2026-01-02T03:04:05.000000Z", "en-US"), "Member since January 2026");
  // Read in local time: 02:00 UTC on 1 March is still February in New York.
  assert.equal(memberSince("2025-03-01T02:00:00Z", "en-US"), "Member since February 2025");
  assert.equal(memberSince("2025-03-14T09:30:00Z", "de-DE"), "Member since März 2025");
  for (const bad of ["", null, undefined, "yesterday"]) assert.equal(memberSince(bad, "en-US"), "", String(bad));

  assert.equal(firstWord("Ada Lovelace"), "Ada");
  assert.equal(firstWord("Ada"), "Ada");
  assert.equal(firstWord(""), "");
  assert.equal(firstWord(null), "");
  assert.equal(firstWord(" Ada"), "");
});
