// The main window's shared helpers, under en-US and America/New_York.
import { test } from "node:test";
import assert from "node:assert/strict";
import { dayKey, escapeHtml, formatClock, formatCount, formatMinutes, formatSize } from "../../../ui/src/lib/format.js";
import { avatarMarkup, needsSignIn } from "../../../ui/src/lib/account.js";
import { engineName, modelName } from "../../../ui/src/lib/names.js";

test("the helper table", () => {
  const cases = [
    [formatCount, [9999, "en-US"], "9,999"],
    [formatCount, [10_000, "en-US"], "10K"],
    [formatCount, [12_345, "en-US"], "12.3K"],
    [formatCount, [999_999, "en-US"], "1000K"],
    [formatCount, [1_000_000, "en-US"], "1M"],
    [formatCount, [1_250_000, "en-US"], "1.3M"],
    [formatCount, [0, "en-US"], "0"],
    [formatMinutes, [0], "0s"],
    [formatMinutes, [0.5], "30s"],
    [formatMinutes, [1], "1m"],
    [formatMinutes, [59.4], "59m"],
    [formatMinutes, [59.5], "60m"],
    [formatMinutes, [60], "1h 0m"],
    [formatMinutes, [61], "1h 1m"],
    [formatMinutes, [119.6], "2h 0m"],
    [formatSize, [142], "~142 MB"],
    [formatSize, [999], "~999 MB"],
    [formatSize, [1000], "~1.00 GB"],
    [formatSize, [1536], "~1.54 GB"],
    [formatClock, [0], "0:00"],
    [formatClock, [9.99], "0:09"],
    [formatClock, [65.9], "1:05"],
    [formatClock, [3600], "60:00"],
    [dayKey, [new Date(2026, 0, 5, 12, 0).getTime()], "2026-0-5"],
    // 03:00 UTC on the 6th is still the 5th in New York.
    [dayKey, [Date.parse("2026-01-06T03:00:00Z")], "2026-0-5"],
    [dayKey, [Date.parse("2026-12-31T23:59:59-05:00")], "2026-11-31"],
    [escapeHtml, ['<b>"it\'s"'], "&lt;b&gt;&quot;it&#39;s&quot;"],
    [escapeHtml, ["Tom & Jerry"], "Tom &amp; Jerry"],
  ];
  for (const [fn, args, expected] of cases) assert.equal(fn(...args), expected, `${fn.name}(${args.join(", ")})`);
});

test("model and engine names", () => {
  const models = [
    { id: "base", name: "Quillora Lite", downloaded: true },
    { id: "small", name: "Quillora Pro", downloaded: false },
  ];
  const state = { settings: { local_model: "auto" }, models, ramGb: 16 };
  assert.equal(modelName(state, "small"), "Quillora Pro");
  assert.equal(modelName(state, "medium"), "On-device model");
  assert.equal(modelName({ ...state, models: [] }, "base"), "On-device model");
  assert.equal(engineName(state, "local"), "Quillora Lite"); // auto falls back to the downloaded base
  assert.equal(engineName(state, "sarvam"), "Quillora Ultra");
});

test("avatarMarkup", () => {
  const user = (fields) => ({ id: "u", email: "", name: "", avatar_url: "", created_at: "", ...fields });
  const cases = [
    ["a name", user({ name: "ada", email: "zed@example.com" }), "A"],
    ["an e-mail only", user({ email: "bob@example.com" }), "B"],
    ["neither", user({}), "?"],
    ["a name starting with a quote", user({ name: '"Quoted" Name' }), "&quot;"],
    ["a name starting outside the BMP", user({ name: "\u{1D49C}da" }), "\u{1D49C}"],
    [
      "a picture address holding quotes",
      user({ name: "Ada", avatar_url: 'https://img.example/a.png" onerror="alert(1)' }),
      '<img src="https://img.example/a.png&quot; onerror=&quot;alert(1)" alt="" referrerpolicy="no-referrer" data-initial="A">',
    ],
    [
      "a picture and a quote initial",
      user({ name: "'Zed", avatar_url: "https://img.example/z.png" }),
      '<img src="https://img.example/z.png" alt="" referrerpolicy="no-referrer" data-initial="&#39;">',
    ],
  ];
  for (const [what, u, markup] of cases) assert.equal(avatarMarkup(u), markup, what);
});

test("needsSignIn: only where the build has an account backend", () => {
  const cases = [
    [{ configured: true, user: null }, true],
    [{ configured: false, user: null }, false],
    [{ configured: true, user: { id: "u" } }, false],
  ];
  for (const [auth, expected] of cases) assert.equal(needsSignIn(auth), expected, JSON.stringify(auth));
});
