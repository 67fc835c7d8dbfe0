// The main window's shared look: colours in both schemes, the hidden
// attribute, the breakpoint, stacking, the account chip and scrolling.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixtures, modelsWith, pageSuite } from "./harness.js";

const pages = pageSuite();

const shellAnswers = (user = fixtures.user) => ({
  get_settings: { ...fixtures.settings, onboarded: true, stt_provider: "local", local_model: "base" },
  local_models: modelsWith("base"),
  auth_status: { configured: true, user },
});

async function openShell(t, options = {}) {
  const opened = await pages.open(t, "/index.html", { paused: true, answers: shellAnswers(options.user), ...options });
  await opened.page.waitForFunction(() => !document.getElementById("app").hidden, null, { polling: 20 });
  return opened;
}

const colours = (page, selector) =>
  page.$eval(selector, (el) => {
    const s = getComputedStyle(el);
    return [s.backgroundColor, s.color];
  });

test("primary button, toast and error toast in light and dark, following the system live", async (t) => {
  const expected = {
    light: { button: ["rgb(27, 27, 27)", "rgb(255, 255, 255)"], error: ["rgb(180, 50, 31)", "rgb(255, 255, 255)"] },
    dark: { button: ["rgb(241, 240, 236)", "rgb(22, 22, 22)"], error: ["rgb(240, 139, 110)", "rgb(255, 255, 255)"] },
  };
  const { page } = await openShell(t);
  await page.$eval("#toast", (el) => {
    el.hidden = false;
    el.textContent = "Saved";
  });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await colours(page, "#status-btn"), expected[scheme].button, scheme);
    assert.deepEqual(await colours(page, "#toast"), expected[scheme].button, scheme);
    await page.$eval("#toast", (el) => el.classList.add("error"));
    assert.deepEqual(await colours(page, "#toast"), expected[scheme].error, scheme);
    await page.$eval("#toast", (el) => el.classList.remove("error"));
  }
});

test("every kind of button looks disabled the same way when it is", async (t) => {
  const { page } = await openShell(t);
  const looks = await page.evaluate(() => {
    const kinds = ["btn-black", "btn-white", "btn-soft", "btn-soft danger", "btn-ghost", "btn-light", "link-btn", "icon-btn"];
    const look = (button) => `${getComputedStyle(button).opacity} ${getComputedStyle(button).cursor}`;
    return kinds.map((kind) => {
      const button = document.createElement("button");
      button.className = kind;
      button.textContent = "Clear history";
      document.getElementById("page-home").append(button);
      const enabled = look(button);
      button.disabled = true;
      return `${kind}: ${enabled} / ${look(button)}`;
    });
  });
  assert.deepEqual(
    looks,
    ["btn-black", "btn-white", "btn-soft", "btn-soft danger", "btn-ghost", "btn-light", "link-btn", "icon-btn"].map(
      (kind) => `${kind}: 1 pointer / 0.4 default`,
    ),
  );
});

test("the hidden attribute beats every display rule", async (t) => {
  const { page } = await openShell(t);
  const display = (selector) => page.$eval(selector, (el) => getComputedStyle(el).display);
  assert.equal(await display("#app"), "flex");
  assert.equal(await display("#page-home"), "block");
  await page.$eval("#app", (el) => (el.hidden = true));
  await page.$eval("#page-home", (el) => (el.hidden = true));
  assert.equal(await display("#app"), "none");
  assert.equal(await display("#page-home"), "none");
});

test("huge figures shrink to 70 px at 1,100 px wide", async (t) => {
  for (const [width, size] of [[1101, "92px"], [1100, "70px"]]) {
    const { page } = await openShell(t, { viewport: { width, height: 800 } });
    const got = await page.evaluate(() => {
      const el = document.createElement("div");
      el.className = "huge";
      el.textContent = "42";
      document.getElementById("page-home").append(el);
      return getComputedStyle(el).fontSize;
    });
    assert.equal(got, size, `${width} px`);
    assert.equal(await page.$eval(".sidebar", (s) => s.getBoundingClientRect().width), 236);
  }
});

test("a toast stays visible above an open dialog", async (t) => {
  const { page } = await openShell(t);
  await page.evaluate(() => {
    document.getElementById("confirm-modal").hidden = false;
    const toast = document.getElementById("toast");
    toast.textContent = "Deleted";
    toast.hidden = false;
  });
  const onTop = await page.evaluate(() => {
    // Hit testing finds only what takes the pointer, which the toast never
    // does; let it for the look-up, to see what is drawn on top.
    const toast = document.getElementById("toast");
    toast.style.pointerEvents = "auto";
    const r = toast.getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.id;
  });
  assert.equal(onTop, "toast");
});

test("a long name in the account chip ends in an ellipsis on one line", async (t) => {
  const user = { ...fixtures.user, name: "Augusta Ada King, Countess of Lovelace and Baroness Wentworth" };
  const { page } = await openShell(t, { user });
  const name = await page.$eval("#account-name", (el) => ({
    overflow: el.scrollWidth > el.clientWidth,
    ellipsis: getComputedStyle(el).textOverflow,
    lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)),
    inside: el.getBoundingClientRect().right <= document.querySelector(".sidebar").getBoundingClientRect().right,
  }));
  assert.deepEqual(name, { overflow: true, ellipsis: "ellipsis", lines: 1, inside: true });
});

test("only the page panel scrolls; the sidebar and the drag strip stay put", async (t) => {
  const { page } = await openShell(t);
  await page.$eval("#page-home", (el) => (el.style.height = "4000px"));
  const where = () =>
    page.evaluate(() => ({
      window: window.scrollY,
      panel: document.getElementById("content").scrollTop,
      sidebar: document.querySelector(".sidebar").getBoundingClientRect().top,
      strip: document.querySelector(".panel-drag").getBoundingClientRect().top,
      panelTop: document.getElementById("content").getBoundingClientRect().top,
    }));
  const before = await where();
  await page.mouse.move(700, 400);
  await page.mouse.wheel(0, 1500);
  await page.waitForFunction(() => document.getElementById("content").scrollTop > 0, null, { polling: 20 });
  await page.mouse.move(100, 400);
  await page.mouse.wheel(0, 1500);
  const after = await where();
  assert.equal(after.window, 0);
  assert.ok(after.panel > 0);
  assert.equal(after.sidebar, before.sidebar);
  assert.equal(after.strip, after.panelTop);
  assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), true);
  assert.deepEqual(
    await page.$$eval("[data-drag-region]", (els) => els.map((e) => e.className)),
    ["onb-head", "onb-steps", "sidebar", "panel-drag"],
  );
});
