// The Dictionary page (page-dictionary): the user's words and hints.

export function renderDictionary() {}

export function wireDictionary() {}
