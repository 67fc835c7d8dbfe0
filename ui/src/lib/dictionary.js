// What the Dictionary page's form adds to the user's dictionary. No DOM.

// The words typed into the word field: split at commas, trimmed, empty parts
// dropped.
export function splitWords(text) {
  return String(text ?? "")
    .split(",")
    .map((word) => word.trim())
    .filter((word) => word !== "");
}

// The entries the form adds, in the order typed: null when no word was typed
// (nothing happens and nothing is said), an empty list when every word is in
// the dictionary already (compared in lower case). A hint belongs to a single
// word; with several it is dropped. Words repeated within one input are each
// added, since only the dictionary is compared against.
export function dictionaryAdditions(dictionary, wordText, hintText, category) {
  const words = splitWords(wordText);
  if (words.length === 0) return null;
  const hint = words.length === 1 ? String(hintText ?? "").trim() : "";
  const known = new Set((dictionary ?? []).map((entry) => String(entry.word).toLowerCase()));
  return words.filter((word) => !known.has(word.toLowerCase())).map((word) => ({ word, hint, category: category ?? "" }));
}
