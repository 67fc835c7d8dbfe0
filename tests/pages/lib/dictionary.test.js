// What the Dictionary page's form adds: split, trimmed, compared without case.
import { test } from "node:test";
import assert from "node:assert/strict";
import { dictionaryAdditions } from "../../../ui/src/lib/dictionary.js";

const entry = (word, hint = "", category = "") => ({ word, hint, category });

test("the entries an input adds", () => {
  const cases = [
    ["two spellings into an empty list", [], "ASAP, asap", "", "", [entry("ASAP"), entry("asap")]],
    ["a word already there in other letters", [entry("ASAP")], "asap", "", "", []],
    ["several words drop the hint, keep the category", [], "Kubectl, k8s", "cube cuddle", "Jargon",
      [entry("Kubectl", "", "Jargon"), entry("k8s", "", "Jargon")]],
    ["one word keeps its trimmed hint", [], "  Kubernetes ", "  cooper netties ", "Product",
      [entry("Kubernetes", "cooper netties", "Product")]],
    ["only the new of a mixed input, in typed order", [entry("Priya", "pria", "Name")], "Zed, PRIYA, Ada", "", "",
      [entry("Zed"), entry("Ada")]],
    ["empty parts dropped", [], ",Ada,, ,", "hint", "", [entry("Ada", "hint")]],
    ["commas only: nothing, and nothing said", [], ", ,", "hint", "Name", null],
    ["empty field", [entry("Ada")], "", "", "", null],
  ];
  for (const [what, dictionary, words, hint, category, expected] of cases) {
    assert.deepEqual(dictionaryAdditions(dictionary, words, hint, category), expected, what);
  }
  // Keys in the order the program writes them.
  assert.deepEqual(Object.keys(dictionaryAdditions([], "Ada", "", "")[0]), ["word", "hint", "category"]);
});
