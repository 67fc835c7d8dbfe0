// Lists the browser tests of page test files as CTest entries, for
// page_tests.cmake to include: one line
//   quillora_page_test(<entry> <file> <name pattern> <number of tests>)
// per group of up to GROUP consecutive top-level test("…", …) calls of a file.
// An entry runs its file with a --test-name-pattern that matches the names of
// its group alone, so CTest runs the groups side by side, each with a budget
// of its own. A group rather than one test per entry: each entry pays for a
// Node.js start, Playwright's load and a browser's launch, which cost more
// than most tests themselves.
//
// A test() whose name is not a literal (a table of cases, a describe()) is not
// lost: the file then gets one more entry, <file>.others, that runs every test
// not named in the other entries.
//
//   node list-tests.mjs <file.test.js>...
import { readFileSync } from "node:fs";
import path from "node:path";

const GROUP = 5;
const LITERAL_TEST = /^test\(\s*("(?:[^"\\\n]|\\.)*")/gm;
const ANY_TEST = /(?<![\w$.])test\s*\(/g;
const COMMENT_LINE = /^\s*(\/\/|\*|\/\*).*$/gm;

const escapeRegExp = (text) => text.replace(/[\\^$.*+?()[\]{}|/]/g, "\\$&");
const anyOf = (names) => names.map(escapeRegExp).join("|");
const bracket = (text) => `[==[${text}]==]`;

function entries(file) {
  const source = readFileSync(file, "utf8");
  const stem = path.basename(file, ".test.js");
  const names = [...new Set([...source.matchAll(LITERAL_TEST)].map((m) => JSON.parse(m[1])))];
  const calls = source.replace(COMMENT_LINE, "").match(ANY_TEST)?.length ?? 0;
  // As few groups as GROUP allows, of sizes as even as they can be.
  const groups = Math.ceil(names.length / GROUP);
  const lines = [];
  for (let g = 0, start = 0; g < groups; g += 1) {
    const end = start + Math.ceil((names.length - start) / (groups - g));
    const group = names.slice(start, end);
    lines.push([`pages.${stem}.${g + 1}`, `^(?:${anyOf(group)})$`, group.length]);
    start = end;
  }
  if (calls > names.length) {
    // The runner also takes a test whose parent matches: the top-level tests'
    // parent is its root, named "<root>", which must not match either.
    lines.push([`pages.${stem}.others`, `^(?!(?:${anyOf([...names, "<root>"])})$)`, calls - names.length]);
  }
  return lines.map(
    ([entry, pattern, count]) => `quillora_page_test(${bracket(entry)} ${bracket(file)} ${bracket(pattern)} ${count})`,
  );
}

const out = process.argv.slice(2).flatMap((file) => entries(path.resolve(file)));
process.stdout.write(out.join("\n") + "\n");
