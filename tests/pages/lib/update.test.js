// The update card's texts and button in each state.
import { test } from "node:test";
import assert from "node:assert/strict";
import { updateCardView } from "../../../ui/src/lib/update.js";

const offer = { version: "0.3.0", notes: "Faster start.\nFewer crashes." };
const card = (fields) =>
  updateCardView({ updateInfo: null, updateProgress: 0, updateError: "", appVersion: "0.2.4", ...fields });
const soft = { disabled: false, primary: false, progress: null };

test("the card in every state", () => {
  const cases = [
    [{ updateState: "idle" }, { status: "Quillora 0.2.4", sub: "Quillora checks for updates automatically.", button: "Check for Updates", ...soft }],
    [{ updateState: "idle", appVersion: "" }, { status: "Quillora ", sub: "Quillora checks for updates automatically.", button: "Check for Updates", ...soft }],
    [{ updateState: "checking" }, { status: "Checking for updates\u2026", sub: "", button: "Checking\u2026", ...soft, disabled: true }],
    [{ updateState: "latest" }, { status: "Quillora is up to date", sub: "Version 0.2.4", button: "Check for Updates", ...soft }],
    [
      { updateState: "available", updateInfo: offer },
      { status: "Quillora 0.3.0 is available", sub: "Faster start.\nFewer crashes.", button: "Install & Restart", ...soft, primary: true },
    ],
    [
      { updateState: "available", updateInfo: { version: "0.3.0", notes: "" } },
      { status: "Quillora 0.3.0 is available", sub: "You have version 0.2.4.", button: "Install & Restart", ...soft, primary: true },
    ],
    [
      { updateState: "installing", updateInfo: offer, updateProgress: 0.425 },
      { status: "Installing Quillora 0.3.0\u2026", sub: "Downloading\u2026 43%", button: "Installing\u2026", disabled: true, primary: false, progress: 0.425 },
    ],
    [
      { updateState: "installing", updateInfo: offer, updateProgress: null },
      { status: "Installing Quillora 0.3.0\u2026", sub: "Downloading\u2026 0%", button: "Installing\u2026", disabled: true, primary: false, progress: 0 },
    ],
    [
      { updateState: "installing", updateInfo: offer, updateProgress: 0.999 },
      { status: "Installing Quillora 0.3.0\u2026", sub: "Downloading\u2026 100%", button: "Installing\u2026", disabled: true, primary: false, progress: 0.999 },
    ],
    [
      { updateState: "installing", updateInfo: offer, updateProgress: 1 },
      { status: "Installing Quillora 0.3.0\u2026", sub: "Restarting\u2026", button: "Installing\u2026", disabled: true, primary: false, progress: 1 },
    ],
    [
      { updateState: "error", updateError: "Could not resolve host: updates.example" },
      {
        status: "Couldn't check for updates",
        sub: "Check your internet connection, then try again. (Could not resolve host: updates.example)",
        button: "Try Again",
        ...soft,
      },
    ],
    // A build that cannot update itself says so in every state, with no button.
    ...["idle", "error", "available"].map((updateState) => [
      { updateState, updatesConfigured: false, updateInfo: offer, updateError: "Updates aren't set up in this build." },
      { status: "Quillora 0.2.4", sub: "Updates aren't set up in this build.", button: null, ...soft },
    ]),
  ];
  for (const [fields, expected] of cases) {
    assert.deepEqual(card(fields), expected, JSON.stringify(fields));
  }
});

test("an error text is cut to its first 160 characters inside the parentheses", () => {
  const long = "a".repeat(150) + "0123456789" + "b".repeat(40); // 200 characters
  const { sub } = card({ updateState: "error", updateError: long });
  assert.equal(sub, `Check your internet connection, then try again. (${"a".repeat(150)}0123456789)`);
  // A character outside the BMP at the cut is kept whole or left out, never halved.
  const emoji = card({ updateState: "error", updateError: "x".repeat(159) + "\u{1F600}tail" }).sub;
  assert.ok(emoji.endsWith(`${"x".repeat(159)}\u{1F600})`));
});
