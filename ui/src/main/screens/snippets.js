// The Snippets page (page-snippets): replacements typed in place of a phrase.
// Typing saves through persistSettings({ quiet: true, debounce: true }).

export function renderSnippets() {}

export function wireSnippets() {}
