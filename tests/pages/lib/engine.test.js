// Which engine and model serve the next dictation, and whether it is ready.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  automaticModel,
  chosenProvider,
  cloudProviders,
  currentHotkey,
  effectiveLocalModel,
  effectiveProvider,
  hotkeyTable,
  isModelDownloaded,
  isReadyToDictate,
  languageTable,
  usableCloudProviders,
} from "../../../ui/src/lib/engine.js";

const catalogue = (...downloaded) =>
  ["base", "small"].map((id) => ({ id, name: id, description: "", size_mb: 1, downloaded: downloaded.includes(id), min_ram_gb: 4 }));
const user = { id: "u1", email: "ada@example.com", name: "Ada", avatar_url: "", created_at: "" };
const status = (available) => ({
  window_used_secs: 0, window_limit_secs: 600, period_used_secs: 0, period_limit_secs: 6000, available, available_at: null,
});

function state({ provider = "local", model = "auto", hotkey = "fn", ram = 16, models = catalogue(), usage = null, signedIn = false, configured = true } = {}) {
  return {
    platform: "windows",
    settings: { stt_provider: provider, stt_language: "", local_model: model, hotkey, max_recording_mins: 20 },
    models,
    ramGb: ram,
    cloudUsage: usage,
    auth: { configured, user: signedIn ? user : null },
  };
}

function deepFreeze(value) {
  if (value && typeof value === "object") {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

test("the engine rules", () => {
  // [what, inputs, automatic model, effective model, provider, ready, usable cloud engines]
  const cases = [
    ["7.4 GB", { ram: 7.4 }, "base", "base", "local", false, []],
    ["7.5 GB", { ram: 7.5 }, "small", "small", "local", false, []],
    ["7.6 GB", { ram: 7.6 }, "small", "small", "local", false, []],
    ["auto, nothing downloaded", {}, "small", "small", "local", false, []],
    ["auto, only base", { models: catalogue("base") }, "small", "base", "local", true, []],
    ["auto, only small", { models: catalogue("small") }, "small", "small", "local", true, []],
    ["auto, both", { models: catalogue("base", "small") }, "small", "small", "local", true, []],
    ["auto on 4 GB, only small", { ram: 4, models: catalogue("small") }, "base", "base", "local", false, []],
    ["a stored model not listed", { model: "medium", models: catalogue("base") }, "small", "base", "local", true, []],
    ["an empty list", { model: "small", models: [] }, "small", "base", "local", false, []],
    ["small chosen, missing, base present", { model: "small", models: catalogue("base") }, "small", "small", "local", false, []],
    ["cloud, signed out", { provider: "sarvam", models: catalogue("base") }, "small", "base", "local", true, []],
    ["cloud, signed out, no model", { provider: "sarvam" }, "small", "small", "local", false, []],
    ["cloud, signed in, available false", { provider: "sarvam", signedIn: true, usage: status(false) }, "small", "small", "local", false, ["sarvam"]],
    ["cloud, signed in, available false, base", { provider: "sarvam", signedIn: true, usage: status(false), models: catalogue("base") }, "small", "base", "local", true, ["sarvam"]],
    ["cloud, signed in, available", { provider: "sarvam", signedIn: true, usage: status(true) }, "small", "small", "sarvam", true, ["sarvam"]],
    ["cloud, signed in, no Status", { provider: "sarvam", signedIn: true }, "small", "small", "sarvam", true, ["sarvam"]],
    ["local, signed in", { signedIn: true, models: catalogue("small") }, "small", "small", "local", true, ["sarvam"]],
    // A session kept from a build with an account backend, in one without.
    ["cloud, no backend", { provider: "sarvam", signedIn: true, configured: false, usage: status(true) }, "small", "small", "local", false, ["sarvam"]],
  ];
  for (const [what, inputs, automatic, model, provider, ready, usable] of cases) {
    const s = deepFreeze(state(inputs));
    const before = JSON.stringify(s);
    const got = [automaticModel(s), effectiveLocalModel(s), effectiveProvider(s), isReadyToDictate(s), usableCloudProviders(s)];
    assert.deepEqual(got, [automatic, model, provider, ready, usable], what);
    // The choice the program follows: the device wherever there is no backend.
    assert.equal(chosenProvider(s), inputs.configured === false ? "local" : (inputs.provider ?? "local"), what);
    // Same inputs, same answers; nothing changed.
    assert.deepEqual([automaticModel(s), effectiveLocalModel(s), effectiveProvider(s), isReadyToDictate(s), usableCloudProviders(s)], got, what);
    assert.equal(JSON.stringify(s), before, what);
  }
  const s = state({ models: catalogue("small") });
  assert.deepEqual(["base", "small", "medium"].map((id) => isModelDownloaded(s, id)), [false, true, false]);
});

test("the dictation key rows", () => {
  const cases = [
    ["fn", "right_control", "Right Ctrl"],
    ["right_control", "right_control", "Right Ctrl"],
    ["right_option", "right_option", "Right Alt"],
    ["right_command", "right_command", "Right Win"],
    ["caps_lock", "right_control", "Right Ctrl"],
  ];
  for (const [hotkey, id, short] of cases) {
    const row = currentHotkey(deepFreeze(state({ hotkey })));
    assert.deepEqual([row.id, row.short], [id, short], hotkey);
  }
  assert.deepEqual(
    hotkeyTable.windows.map((r) => [r.label, r.sym, r.name]),
    [["Right Ctrl", "Ctrl", "right ctrl"], ["Right Alt", "Alt", "right alt"], ["Right Windows key", "\u229e", "windows"]],
  );
});

test("the language and cloud tables", () => {
  assert.equal(languageTable.length, 24);
  assert.deepEqual(languageTable[0], { value: "", label: "Auto-detect" });
  assert.deepEqual(languageTable.at(-1), { value: "ar", label: "Arabic" });
  assert.equal(new Set(languageTable.map((l) => l.value)).size, 24);
  assert.deepEqual(cloudProviders.map((p) => [p.id, p.name]), [["sarvam", "Quillora Ultra"]]);
});
