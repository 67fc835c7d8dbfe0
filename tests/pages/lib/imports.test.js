// The page scripts import in layers, each only from below: lib/ (no DOM) and
// the bridge; the main window's core (ui/src/main/*.js); the screens
// (ui/src/main/screens/), which know the core and no other screen; and
// main.js, which wires them. No file reaches itself again through imports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../ui/src");

// `import … from "x"`, `export … from "x"` and `import "x"`, also over
// several lines; the clause before `from` holds no quote and no semicolon.
const IMPORT = /^\s*(?:(?:import|export)\b[^;"'`]*?\bfrom\s*|import\s*)["']([^"']+)["']/gm;

// File (relative to ui/src, with forward slashes) -> the files of ui/src it
// imports. A specifier that names no file there (the shell's bridge module,
// served beside the bundle) draws no edge.
function importGraph(root) {
  const files = readdirSync(root, { recursive: true })
    .map((file) => file.split(path.sep).join("/"))
    .filter((file) => file.endsWith(".js"));
  const graph = new Map();
  for (const file of files) {
    const imported = new Set();
    for (const [, specifier] of readFileSync(path.join(root, file), "utf8").matchAll(IMPORT)) {
      if (!specifier.startsWith(".")) continue;
      const target = path.resolve(path.dirname(path.join(root, file)), specifier);
      if (existsSync(target)) imported.add(path.relative(root, target).split(path.sep).join("/"));
    }
    graph.set(file, [...imported]);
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
  overlay: ["lib", "bridge"],
  core: ["lib", "bridge", "core"],
  screens: ["lib", "bridge", "core"],
  "main.js": ["lib", "bridge", "core", "screens"],
};

test("the checker reads every form of import and finds a circle of any length", () => {
  const graph = importGraph(srcDir);
  assert.ok(graph.get("main/main.js").includes("main/shell.js"));
  assert.ok(graph.get("main/screens/home.js").includes("lib/history.js"), "an import over several lines");
  assert.ok(graph.get("lib/names.js").includes("lib/engine.js"));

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

test("no two files under ui/src import each other, directly or around a circle", () => {
  const circle = findCircle(importGraph(srcDir));
  assert.equal(circle, null, `import circle: ${circle?.join(" -> ")}`);
});

test("every import points down a layer, and no screen imports another", () => {
  const wrong = [];
  for (const [file, imported] of importGraph(srcDir)) {
    const layer = layerOf(file);
    for (const target of imported) {
      if (!(MAY_IMPORT[layer] ?? []).includes(layerOf(target))) wrong.push(`${file} (${layer}) -> ${target}`);
    }
  }
  assert.deepEqual(wrong, []);
});
