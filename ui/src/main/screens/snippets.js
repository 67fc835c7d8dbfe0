// The Snippets page (page-snippets): replacements typed in place of a phrase.
// Rows are built element by element, their texts set as field values. Typing
// changes the settings in place and saves quietly after a pause, without a
// redraw, so the field keeps its focus.
import { patchSettings, persistSettings, redrawOn } from "../shell.js";
import { UiState } from "../state.js";

function snippetField(index, key, placeholder) {
  const field = document.createElement("input");
  field.type = "text";
  field.placeholder = placeholder;
  field.value = UiState.settings.replacements[index][key];
  field.addEventListener("input", () => {
    const replacements = UiState.settings.replacements.map((row, i) => (i === index ? { ...row, [key]: field.value } : row));
    UiState.settings = { ...UiState.settings, replacements };
    persistSettings({ quiet: true, debounce: true });
  });
  return field;
}

export function renderSnippets() {
  const replacements = UiState.settings.replacements;
  document.getElementById("snippets-empty").hidden = replacements.length > 0;
  const box = document.getElementById("snippets");
  box.replaceChildren();
  replacements.forEach((_, index) => {
    const row = document.createElement("div");
    row.className = "snippet-row";
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "link-btn";
    remove.textContent = "Remove";
    remove.addEventListener("click", () => {
      patchSettings({ replacements: UiState.settings.replacements.filter((_, i) => i !== index) });
    });
    row.append(snippetField(index, "from", "When I say\u2026"), snippetField(index, "to", "\u2026type this"), remove);
    box.append(row);
  });
}

// A new empty row lives only in memory until some save sends it.
export function addSnippet() {
  UiState.settings = { ...UiState.settings, replacements: [...UiState.settings.replacements, { from: "", to: "" }] };
  renderSnippets();
  const fields = document.getElementById("snippets").querySelectorAll("input");
  fields[fields.length - 2].focus();
}

export function wireSnippets() {
  redrawOn(["all"], renderSnippets);
  document.getElementById("add-snippet").addEventListener("click", addSnippet);
}
