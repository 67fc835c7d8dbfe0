// The Dictionary page (page-dictionary): the user's words and hints.
import { dictionaryAdditions } from "../../lib/dictionary.js";
import { escapeHtml } from "../../lib/format.js";
import { patchSettings, redrawOn } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

function entryMarkup(entry, index) {
  const badge = entry.category ? `<span class="badge">${escapeHtml(entry.category)}</span>` : "";
  const hint = entry.hint ? `heard as \u201c${escapeHtml(entry.hint)}\u201d` : "";
  return (
    `<li><span class="dict-word">${escapeHtml(entry.word)}</span>${badge}<span class="dict-hint">${hint}</span>` +
    `<button type="button" class="link-btn" data-dict-remove="${index}">Remove</button></li>`
  );
}

export function renderDictionary() {
  const dictionary = UiState.settings.dictionary;
  document.getElementById("dict-empty").hidden = dictionary.length > 0;
  document.getElementById("dict-list").innerHTML = dictionary.map(entryMarkup).join("");
}

export function addDictionaryWords() {
  const wordField = document.getElementById("dict-word");
  const hintField = document.getElementById("dict-hint");
  const category = document.getElementById("dict-category").value;
  const added = dictionaryAdditions(UiState.settings.dictionary, wordField.value, hintField.value, category);
  if (added === null) return;
  if (added.length === 0) {
    showToast("Already in your dictionary");
    return;
  }
  patchSettings({ dictionary: [...UiState.settings.dictionary, ...added] });
  wordField.value = "";
  hintField.value = "";
}

export function wireDictionary() {
  redrawOn(["all"], renderDictionary);
  document.getElementById("dict-form").addEventListener("submit", (e) => {
    e.preventDefault();
    addDictionaryWords();
  });
  document.getElementById("dict-list").addEventListener("click", (e) => {
    const button = e.target instanceof Element ? e.target.closest("[data-dict-remove]") : null;
    if (!button) return;
    const index = Number(button.dataset.dictRemove);
    patchSettings({ dictionary: UiState.settings.dictionary.filter((_, i) => i !== index) });
  });
}
