// Which engine and on-device model will serve the next dictation, whether the
// user can dictate at all, and the fixed tables of keys, languages and cloud
// engines. Every rule reads a state shaped like the main window's UiState
// ({ settings, models, ramGb, cloudUsage, auth, platform }) and changes
// nothing; the program applies its own version of these rules when it
// transcribes, these only decide what the user is shown.
import { hasAccountBackend } from "./account.js";

export const cloudProviders = Object.freeze([
  Object.freeze({
    id: "sarvam",
    name: "Quillora Ultra",
    blurb:
      "Multilingual cloud speech: Hindi, Marathi, Tamil, Telugu, Bengali, Gujarati, Kannada, Malayalam, Punjabi, Odia, Urdu, Assamese and English, including mixed speech like Hinglish.",
  }),
]);

// Dictation keys by platform. The program names its platform "windows"; on
// X11 its keyboard hook watches keycodes 105 (Right Ctrl), 108 (Right Alt)
// and 134 (right Super, the key that carries the Windows logo).
export const hotkeyTable = Object.freeze({
  windows: Object.freeze([
    Object.freeze({ id: "right_control", label: "Right Ctrl", short: "Right Ctrl", sym: "Ctrl", name: "right ctrl" }),
    Object.freeze({ id: "right_option", label: "Right Alt", short: "Right Alt", sym: "Alt", name: "right alt" }),
    Object.freeze({ id: "right_command", label: "Right Windows key", short: "Right Win", sym: "\u229e", name: "windows" }),
  ]),
});

// Spoken languages; the empty value lets the engine detect the language.
export const languageTable = Object.freeze(
  [
    ["", "Auto-detect"],
    ["en", "English"],
    ["hi", "Hindi"],
    ["bn", "Bengali"],
    ["gu", "Gujarati"],
    ["kn", "Kannada"],
    ["ml", "Malayalam"],
    ["mr", "Marathi"],
    ["or", "Odia"],
    ["pa", "Punjabi"],
    ["ta", "Tamil"],
    ["te", "Telugu"],
    ["ur", "Urdu"],
    ["es", "Spanish"],
    ["fr", "French"],
    ["de", "German"],
    ["pt", "Portuguese"],
    ["it", "Italian"],
    ["nl", "Dutch"],
    ["ru", "Russian"],
    ["ja", "Japanese"],
    ["ko", "Korean"],
    ["zh", "Chinese"],
    ["ar", "Arabic"],
  ].map(([value, label]) => Object.freeze({ value, label })),
);

const AUTO_SMALL_MIN_RAM_GB = 7.5;

function signedIn(state) {
  return state.auth?.user != null;
}

export function isModelDownloaded(state, id) {
  return (state.models ?? []).some((m) => m.id === id && m.downloaded === true);
}

export function automaticModel(state) {
  return state.ramGb >= AUTO_SMALL_MIN_RAM_GB ? "small" : "base";
}

export function effectiveLocalModel(state) {
  const chosen = state.settings?.local_model;
  if (chosen !== "auto") {
    return (state.models ?? []).some((m) => m.id === chosen) ? chosen : "base";
  }
  const automatic = automaticModel(state);
  if (!isModelDownloaded(state, automatic) && isModelDownloaded(state, "base")) return "base";
  return automatic;
}

// The engine the user chose, as the program reads the setting: a build
// without an account backend dictates on the device whatever the stored
// setting says (which is left as it is).
export function chosenProvider(state) {
  return hasAccountBackend(state.auth) ? state.settings?.stt_provider : "local";
}

export function effectiveProvider(state) {
  const provider = chosenProvider(state);
  if (provider === "local") return "local";
  if (!signedIn(state)) return "local";
  if (state.cloudUsage != null && state.cloudUsage.available === false) return "local";
  return provider;
}

export function isReadyToDictate(state) {
  if (effectiveProvider(state) === "local") return isModelDownloaded(state, effectiveLocalModel(state));
  return true;
}

export function usableCloudProviders(state) {
  return signedIn(state) ? cloudProviders.map((p) => p.id) : [];
}

// The row of the chosen dictation key; the default "fn" has no row of its own
// and shows as the first one (the hook treats it as Right Ctrl too).
export function currentHotkey(state) {
  const rows = hotkeyTable[state.platform] ?? hotkeyTable.windows;
  return rows.find((row) => row.id === state.settings?.hotkey) ?? rows[0];
}
