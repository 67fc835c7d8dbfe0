// A history entry for the page-logic tests: every field of a dictation, with
// the ones a test names laid over plain defaults.
export const at = (iso) => Date.parse(iso);

export const historyEntry = (iso, fields = {}) => ({
  at: at(iso),
  words: 10,
  audio_secs: 5,
  latency_ms: 300,
  app: "",
  provider: "local",
  polished: false,
  dictionary_fixes: 0,
  text: "hello",
  ...fields,
});
