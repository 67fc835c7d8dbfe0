// The shell's own bridge module (not the stub): window dragging from the
// elements marked as drag regions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { pageSuite } from "./harness.js";

const pages = pageSuite();

const PAGE = `<!doctype html>
<script type="module" src="/assets/event-RshfDNcB.js"></script>
<style>aside { position: absolute; left: 0; top: 0; width: 200px; height: 300px } button { margin: 100px 20px }</style>
<aside data-drag-region><button type="button">Settings</button></aside>`;

test("a primary press on a drag region itself asks the shell to move the window", async (t) => {
  const bridge = await readFile(new URL("../../ui/assets/event-RshfDNcB.js", import.meta.url), "utf8");
  const { page } = await pages.open(t, "/drag.html", {
    files: { "/drag.html": { body: PAGE }, "/assets/event-RshfDNcB.js": { body: bridge } },
    init: () => {
      globalThis.drags = [];
      globalThis.webkit = { messageHandlers: { quilloraDrag: { postMessage: (m) => globalThis.drags.push(m) } } };
    },
  });
  await page.waitForFunction(() => document.readyState === "complete");
  const press = async (x, y, button) => {
    await page.mouse.move(x, y);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  };
  const cases = [
    ["the region itself", 10, 10, "left", 1],
    ["a control inside it", 60, 112, "left", 0],
    ["the secondary button", 10, 10, "right", 0],
    ["outside the region", 400, 10, "left", 0],
  ];
  for (const [what, x, y, button, posted] of cases) {
    await page.evaluate(() => (globalThis.drags.length = 0));
    await press(x, y, button);
    assert.equal(await page.evaluate(() => globalThis.drags.length), posted, what);
  }
});
