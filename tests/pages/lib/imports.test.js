// The page scripts import in layers, each only from below: lib/ (no DOM) and
// the bridge; the main window's core (ui/src/main/*.js); the screens
// (ui/src/main/screens/), which know the core and no other screen; and
// main.js, which wires them. No file reaches itself again through imports.
//
// The imports are those esbuild, which bundles the pages, resolves: static and
// dynamic ones, re-exports, and names it completes ("./screens/home" is
// home.js). What it cannot resolve fails the check as it fails the build.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../ui");
const srcDir = path.join(uiDir, "src");
const { build } = createRequire(path.join(uiDir, "package.json"))("esbuild");

// The shell's bridge module, served beside the bundle: the one import that
// ui/build.mjs leaves out of it.
const BRIDGE_MODULE = "./event-RshfDNcB.js";

// File (relative to `root`, with forward slashes) -> the files it imports.
// Every file is an entry point, so one that no page reaches is checked too.
async function importGraph(root) {
  const files = readdirSync(root, { recursive: true })
    .map((file) => file.split(path.sep).join("/"))
    .filter((file) => file.endsWith(".js"))
    .sort();
  const { metafile } = await build({
    absWorkingDir: root,
    entryPoints: files,
    bundle: true,
    format: "esm",
    external: [BRIDGE_MODULE],
    write: false,
    outdir: "out",
    metafile: true,
    logLevel: "silent",
  });
  const graph = new Map(files.map((file) => [file, []]));
  for (const [file, { imports }] of Object.entries(metafile.inputs)) {
    const targets = new Set();
    for (const { path: target, external } of imports) {
      if (external && target === BRIDGE_MODULE) continue;
      // esbuild keeps a pattern such as import(`./screens/${name}.js`) as is.
      if (external) throw new Error(`${file} imports ${target}, which names no single file`);
      targets.add(target);
    }
    graph.set(file, [...targets]);
  }
  return graph;
}

// A list of files that import each other around a circle, its first file
// repeated at the end, or null.
function findCircle(graph) {
  const done = new Set();
  const trail = []; // the files on the way to the one being read
  const visit = (file) => {
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      if (trail.includes(next)) return [...trail.slice(trail.indexOf(next)), next];
      if (done.has(next)) continue;
      const circle = visit(next);
      if (circle) return circle;
    }
    trail.pop();
    done.add(file);
    return null;
  };
  for (const file of graph.keys()) {
    const circle = done.has(file) ? null : visit(file);
    if (circle) return circle;
  }
  return null;
}

const LAYERS = [
  ["lib", (file) => file.startsWith("lib/")],
  ["bridge", (file) => file === "bridge.js"],
  ["overlay", (file) => file.startsWith("overlay/")],
  ["main.js", (file) => file === "main/main.js"],
  ["screens", (file) => file.startsWith("main/screens/")],
  ["core", (file) => file.startsWith("main/")],
];
const layerOf = (file) => LAYERS.find(([, holds]) => holds(file))?.[0] ?? "none";

// What each layer may import; a screen also no other screen.
const MAY_IMPORT = {
  lib: ["lib"],
  bridge: [],
  overlay: ["lib", "bridge", "overlay"],
  core: ["lib", "bridge", "core"],
  screens: ["lib", "bridge", "core"],
  "main.js": ["lib", "bridge", "core", "screens"],
};

function wrongImports(graph) {
  const wrong = [];
  for (const [file, imported] of graph) {
    const layer = layerOf(file);
    for (const target of imported) {
      if (!(MAY_IMPORT[layer] ?? []).includes(layerOf(target))) wrong.push(`${file} (${layer}) -> ${target}`);
    }
  }
  return wrong;
}

// The files of a circle, wherever the search happened to enter it.
const circleFiles = (circle) => (circle === null ? null : [...new Set(circle)].sort());

// A tree of the real one's shape, written under a temporary folder with
// `changes` over it, removed after the test.
function madeUpTree(t, changes) {
  const files = {
    "bridge.js": `export { invoke } from "${BRIDGE_MODULE}";\n`,
    "lib/format.js": "export const format = String;\n",
    "lib/engine.js": 'import { format } from "./format.js";\nexport const engine = format;\n',
    "main/shell.js": 'import { invoke } from "../bridge.js";\nexport const redrawOn = invoke;\n',
    "main/screens/home.js": 'import { redrawOn } from "../shell.js";\nexport function openTryIt() {}\n',
    "main/screens/status-card.js": 'import { redrawOn } from "../shell.js";\nexport function wireStatusCard() {}\n',
    "main/main.js": [
      'import { openTryIt } from "./screens/home.js";',
      'import { wireStatusCard } from "./screens/status-card.js";',
      "wireStatusCard({ openTryIt });",
      "",
    ].join("\n"),
    ...changes,
  };
  const root = mkdtempSync(path.join(os.tmpdir(), "quillora-imports-"));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  for (const [file, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    writeFileSync(path.join(root, file), text);
  }
  return root;
}

test("the checker finds a circle of any length", () => {
  const circles = [
    [{ a: ["a"] }, ["a", "a"]],
    [{ a: ["b"], b: ["a"] }, ["a", "b", "a"]],
    [{ a: ["b"], b: ["c"], c: ["d"], d: ["b"] }, ["b", "c", "d", "b"]],
    [{ a: ["b", "c"], b: ["c"], c: [] }, null],
  ];
  for (const [edges, circle] of circles) {
    assert.deepEqual(findCircle(new Map(Object.entries(edges))), circle, JSON.stringify(edges));
  }
});

test("the checker sees every import esbuild resolves, and fails on one it cannot", async (t) => {
  const graph = await importGraph(srcDir);
  assert.ok(graph.get("main/main.js").includes("main/shell.js"));
  assert.ok(graph.get("main/screens/home.js").includes("lib/history.js"), "an import over several lines");
  assert.ok(graph.get("lib/names.js").includes("lib/engine.js"));

  const upward = ["main/shell.js (core) -> main/screens/home.js"];
  const throughHome = ["main/screens/home.js", "main/shell.js"];
  const cases = [
    ["the tree as it is", {}, [], null],
    [
      "an upward import without its extension",
      { "main/shell.js": 'import { openTryIt } from "./screens/home";\nexport const redrawOn = openTryIt;\n' },
      upward,
      throughHome,
    ],
    [
      "an upward dynamic import",
      { "main/shell.js": 'export const redrawOn = () => import("./screens/home.js");\n' },
      upward,
      throughHome,
    ],
    [
      "an upward re-export without its extension",
      { "main/shell.js": 'export { openTryIt as redrawOn } from "./screens/home";\n' },
      upward,
      throughHome,
    ],
    [
      "a circle within lib/ through an import without its extension and a dynamic one",
      {
        "lib/format.js": 'import { engine } from "./engine";\nexport const format = String;\n',
        "lib/engine.js": 'export const engine = () => import("./format.js");\n',
      },
      [],
      ["lib/engine.js", "lib/format.js"],
    ],
    [
      "a screen importing another",
      { "main/screens/status-card.js": 'import { openTryIt } from "./home";\nexport function wireStatusCard() {}\n' },
      ["main/screens/status-card.js (screens) -> main/screens/home.js"],
      null,
    ],
  ];
  for (const [what, changes, wrong, circle] of cases) {
    const made = await importGraph(madeUpTree(t, changes));
    assert.deepEqual(wrongImports(made), wrong, what);
    assert.deepEqual(circleFiles(findCircle(made)), circle, what);
  }

  const unresolved = [
    ["a file that is not there", { "main/shell.js": 'import "./screens/gone";\nexport const redrawOn = 1;\n' }, /Could not resolve "\.\/screens\/gone"/],
    ["a dynamic import of one", { "main/shell.js": 'export const redrawOn = () => import("./gone.js");\n' }, /Could not resolve/],
    [
      "a pattern of files",
      { "main/shell.js": "export const redrawOn = (name) => import(`./screens/${name}.js`);\n" },
      /main\/shell\.js imports \.\/screens\/.*, which names no single file/,
    ],
  ];
  for (const [what, changes, failure] of unresolved) {
    await assert.rejects(importGraph(madeUpTree(t, changes)), failure, what);
  }
});

test("no two files under ui/src import each other, directly or around a circle", async () => {
  const circle = findCircle(await importGraph(srcDir));
  assert.equal(circle, null, `import circle: ${circle?.join(" -> ")}`);
});

test("every import points down a layer, and no screen imports another", async () => {
  assert.deepEqual(wrongImports(await importGraph(srcDir)), []);
});
