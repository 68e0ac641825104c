// The station page in headless Chromium against `tarvelctl serve` and four simulated units, the third of
// which corrupts one byte of every chip it programs. The page must show what an operator has to see:
// moving bars, the failing unit red with its message, the others green, the right counts and yield,
// the failure in the list, and a refusal of the server as a visible message.
//
//   node station_page_test.mjs --tarvelctl PATH --unitsim PATH [--screenshots DIR] [--chromium PATH]
// (or TARVELCTL, TARVEL_UNITSIM, SCREENSHOT_DIR, CHROMIUM in the environment)

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");

function option(name, env, fallback) {
  const i = process.argv.indexOf("--" + name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  return process.env[env] || fallback;
}
const given = (p) => p && path.resolve(p);
const tarvelctl = given(option("tarvelctl", "TARVELCTL"));
const unitsim = given(option("unitsim", "TARVEL_UNITSIM"));
const shots = path.resolve(option("screenshots", "SCREENSHOT_DIR", "build/tests/browser/screenshots"));
const chromium = option("chromium", "CHROMIUM", "/usr/bin/chromium");
const sample = path.join(repo, "samples/demo.hex");
if (!tarvelctl || !unitsim) {
  console.error("usage: station_page_test.mjs --tarvelctl PATH --unitsim PATH [--screenshots DIR] [--chromium PATH]");
  process.exit(2);
}

const WAIT = 60000;          // generous: a loaded CI machine may be slow, and nothing here is timed
const LIMIT = 240000;        // the whole run, so that it cleans up before CTest's time-out ends it
const UNITS = 4;
const FAILING = 3;           // the unit whose chips verify wrong

const children = [];
let service = null;          // the serving tarvelctl
const cleanups = [];
let browser = null;
const log = { tarvelctl: [], unitsim: [] };

function start(name, file, args) {
  const child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  // Both outputs are read all along (a full pipe would stop the program) and kept for a failure's log.
  const lines = readline.createInterface({ input: child.stdout }).on("line", (l) => log[name].push(l));
  readline.createInterface({ input: child.stderr }).on("line", (l) => log[name].push(l));
  return { child, lines };
}

// Resolves with the first stdout line for which `pick` returns a value; rejects if the program ends first.
function firstLine(name, { child, lines }, pick) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not get ready`)), WAIT);
    lines.on("line", (l) => {
      const v = pick(l);
      if (v !== undefined) { clearTimeout(timer); resolve(v); }
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended before it was ready (status ${code ?? signal})`));
    });
    child.on("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${name}: ${err.message}`));
    });
  });
}

const parse = (l) => { try { return JSON.parse(l); } catch { return undefined; } };

function finished(name, { child }) {
  return new Promise((resolve, reject) => {
    child.on("error", (err) => reject(new Error(`cannot start ${name}: ${err.message}`)));
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${name} ended with status ${code}`))));
  });
}

function killAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  browser?.process()?.kill("SIGKILL");
}
process.on("exit", (code) => {
  killAll();
  if (code === 13) console.error("FAILED - the test waited on something that can never happen (a fault of the test)");
});
for (const s of ["SIGINT", "SIGTERM"]) process.on(s, () => { killAll(); process.exit(130); });

// SIGTERM, and SIGKILL for one that does not end. Returns how it ended, or null when it had already.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return null;
  const ended = new Promise((r) => child.once("exit", (code, signal) => r(code ?? signal)));
  child.kill("SIGTERM");
  const late = setTimeout(() => child.kill("SIGKILL"), 10000);
  const how = await ended;
  clearTimeout(late);
  return how;
}

let shotCount = 0;
async function screenshot(page, name) {
  shotCount++;
  const file = path.join(shots, `${String(shotCount).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`screenshot ${file}`);
}

// What the page shows, for the log of a failed run.
async function describe(page) {
  return page.evaluate(() => {
    const rows = [...document.querySelectorAll(".unit")].map((r) =>
      `${r.id} [${r.className}] ${r.querySelector(".phase").textContent} ${r.querySelector(".percent").textContent}` +
      ` bar=${r.querySelector(".bar").style.width} | ${r.querySelector(".message").textContent}` +
      ` | ${r.querySelector(".counts").textContent}`);
    return `${rows.join("\n")}\n--- page text ---\n${document.body.innerText}`;
  });
}

// Every class a unit row had and every percent it showed, even those that lasted less than a frame.
function recordRows() {
  window.seen = {};
  const note = (row, what, value) => {
    const s = (window.seen[row.id] ||= { classes: new Set(), percents: new Set() });
    s[what].add(value);
  };
  new MutationObserver((records) => {
    for (const m of records) {
      const row = m.target.nodeType === 1 ? m.target.closest(".unit") : m.target.parentElement?.closest(".unit");
      if (!row) continue;
      if (m.type === "attributes" && m.target === row) {
        note(row, "classes", m.oldValue);
        note(row, "classes", row.className);
      }
      if (m.type === "childList" && m.target.classList?.contains("percent"))
        for (const n of m.addedNodes) note(row, "percents", n.textContent);
    }
  }).observe(document.getElementById("units"), { subtree: true, childList: true, attributes: true,
                                                 attributeFilter: ["class"], attributeOldValue: true });
}

const rowClass = (page, k) => page.$eval(`#unit-${k}`, (r) => r.className);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

async function waitFor(page, what, fn, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: WAIT, polling: "mutation" }, ...args);
  } catch (err) {
    throw new Error(`timed out waiting for ${what}`);
  }
}

const failures = [];
let passed = 0;
function check(what, ok, detail = "") {
  if (ok) passed++;
  console.log(`${ok ? "ok" : "FAILED"} - ${what}${ok || !detail ? "" : ": " + detail}`);
  if (!ok) failures.push(what);
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarvel-page-"));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));

  // A project for the loader, saved before the units exist.
  await finished("tarvelctl (project-save)", start("tarvelctl", tarvelctl, ["--dir", dir, "select", "SC95F750x", "load", sample,
                                                "project-save", path.join(dir, "line.pmw")]));

  // Wire speed makes each operation last long enough for the bars to be seen moving.
  const sim = start("unitsim", unitsim,
    ["--units", String(UNITS), "--dir", dir, "--verify-corrupt", `${FAILING}:0x100`, "--wire-speed"]);
  const ports = await firstLine("unitsim", sim, (l) => parse(l)?.ports);
  check("the simulator started four units", ports.length === UNITS, JSON.stringify(ports));

  const ctl = start("tarvelctl", tarvelctl, ["--dir", dir, "--json", "select", "SC95F750x", "load", sample,
                                             "find", "serve", "--listen", "127.0.0.1:0"]);
  service = ctl.child;
  const url = await firstLine("tarvelctl", ctl, (l) => { const j = parse(l); return j?.type === "serving" ? j.url : undefined; });
  check("the service listens on loopback", new URL(url).hostname === "127.0.0.1", url);
  const token = fs.readFileSync(path.join(dir, "station.token"), "utf8").trim();

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tarvel-chromium-"));
  cleanups.push(() => fs.rmSync(profile, { recursive: true, force: true }));
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--user-data-dir=${profile}`],
    defaultViewport: { width: 1400, height: 1000 },
  });

  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err.message));
  try {
    await page.goto(url + "#token=" + encodeURIComponent(token), { waitUntil: "load" });
    await page.evaluate(recordRows);
    await waitFor(page, "the four units, connected, and the command buttons",
      (n) => document.querySelectorAll(".unit:not(.offline)").length === n &&
             !document.getElementById("controls-panel").hidden, UNITS);
    await waitFor(page, "the live stream", () => document.getElementById("connection").classList.contains("live"));
    await screenshot(page, "connected");

    check("the token left the address bar", !page.url().includes("token"), page.url());
    check("the chip is shown", (await text(page, "#chip")) === "SC95F750x", await text(page, "#chip"));
    check("the file is shown", (await text(page, "#file")).includes("demo.hex"), await text(page, "#file"));
    check("the checksums are shown", /0x[0-9A-F]{4}/.test(await text(page, "#checksums")), await text(page, "#checksums"));
    check("no line view without shared records", await page.$eval("#line", (e) => e.hidden));
    const portsShown = await page.$$eval(".unit .port", (els) => els.map((e) => e.textContent));
    check("each unit shows its port", JSON.stringify(portsShown) === JSON.stringify(ports), portsShown.join(" "));

    // Download: every unit takes the image and ends green.
    await page.click('button[data-command="download"]');
    await waitFor(page, "every unit to end the download",
      (n) => document.querySelectorAll(".unit.ok").length === n, UNITS);
    await screenshot(page, "downloaded");

    // The automatic sequence: shoot while the bars move, then wait for the results.
    await page.click('button[data-command="auto"]');
    await waitFor(page, "a unit to be busy", () => document.querySelector(".unit.busy, .unit.failed"));
    await screenshot(page, "auto-running");
    await waitFor(page, "the results of the automatic sequence",
      (n, bad) => document.querySelectorAll(".unit.ok").length === n - 1 &&
                  document.getElementById("unit-" + bad).classList.contains("failed") &&
                  document.getElementById("total-ng").textContent === "1" &&
                  document.getElementById("total-ok").textContent === String(n - 1), UNITS, FAILING);
    await screenshot(page, "auto-finished");

    const seen = await page.evaluate(() => Object.fromEntries(Object.entries(window.seen).map(
      ([id, s]) => [id, { classes: [...s.classes].join(" "), percents: [...s.percents] }])));
    for (let k = 1; k <= UNITS; k++)
      check(`C${k} was busy while it worked`, / busy\b/.test(seen[`unit-${k}`]?.classes || ""), seen[`unit-${k}`]?.classes);
    const midway = Object.values(seen).some((s) => s.percents.some((p) => parseInt(p) > 0 && parseInt(p) < 100));
    check("a bar was seen between 0 and 100 %", midway, JSON.stringify(seen));

    const red = "rgb(220, 38, 38)";
    const green = "rgb(21, 128, 61)";
    for (let k = 1; k <= UNITS; k++) {
      const row = await page.$eval(`#unit-${k}`, (r) => ({
        cls: r.className, message: r.querySelector(".message").textContent, width: r.querySelector(".bar").style.width,
        colour: getComputedStyle(r.querySelector(".bar")).backgroundColor,
        messageColour: getComputedStyle(r.querySelector(".message")).color,
        counts: r.querySelector(".counts").textContent.replace(/\s+/g, " ").trim() }));
      if (k === FAILING) {
        check(`C${k} is red`, row.cls.includes("failed") && row.colour === red, `${row.cls} ${row.colour}`);
        check(`C${k} shows the verify failure in red`, row.message.includes("校验错误") && row.messageColour === red,
              `${row.message} ${row.messageColour}`);
        check(`C${k} counts 0 OK, 1 NG`, row.counts === "OK 0 · NG 1", row.counts);
      } else {
        check(`C${k} is green and full`, row.cls.includes("ok") && row.colour === green && row.width === "100%",
              `${row.cls} ${row.colour} ${row.width}`);
        check(`C${k} says it programmed the chip`, row.message.includes("成功"), row.message);
        check(`C${k} counts 1 OK, 0 NG`, row.counts === "OK 1 · NG 0", row.counts);
      }
    }
    const detail = await page.$eval(`#unit-${FAILING} .detail`, (e) => e.textContent);
    check("the failing unit shows the first difference", detail.includes("Address=0x00000100"), detail);

    // The page's totals agree with the server's.
    const api = await (await fetch(url + "api/state", { headers: { Authorization: "Bearer " + token } })).json();
    const yieldText = (api.totals.yield * 100).toFixed(1) + "%";
    check("the server counts 3 OK, 1 NG", api.totals.ok === 3 && api.totals.ng === 1, JSON.stringify(api.totals));
    check("the yield reads 75.0 %", (await text(page, "#yield")) === "75.0%" && yieldText === "75.0%",
          `${await text(page, "#yield")} (server ${yieldText})`);
    const failureRows = await page.$$eval("#failures tr", (trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, " ")));
    check("the failure is listed with its unit, operation and status",
          failureRows.length >= 1 && /C3 auto 0x31 数据编程校验错误/.test(failureRows[0]), failureRows.join(" / "));

    // A refusal: a project outside the station's directory.
    await page.type("#project-path", "../outside.pmw");
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/api/project"), { timeout: WAIT }),
      page.click("#project-form button"),
    ]);
    const refusal = (await answer.json()).error || "";
    await waitFor(page, "the refusal on the page",
      (t) => { const n = document.getElementById("notice"); return !n.hidden && n.textContent.includes(t); }, refusal);
    check("a path out of the project directory is forbidden", answer.status() === 403, String(answer.status()));
    check("the refusal is shown as an error", await page.$eval("#notice", (n) => n.className === "error" &&
          getComputedStyle(n).display !== "none"), await text(page, "#notice"));
    await screenshot(page, "refused");

    // The loader's own work: a project of the station's directory.
    await page.$eval("#project-path", (e) => { e.value = ""; });
    await page.type("#project-path", "line.pmw");
    await page.click("#project-form button");
    await waitFor(page, "the project to be loaded", () => document.getElementById("project").textContent === "line.pmw");
    check("the notice says the project is loaded", (await text(page, "#notice")).includes("line.pmw"),
          await text(page, "#notice"));

    // Without a token the page reads but offers no command.
    const viewer = await browser.newPage();
    viewer.on("pageerror", (err) => pageErrors.push(err.message));
    await viewer.goto(url, { waitUntil: "load" });
    await waitFor(viewer, "the read-only view", (n) => document.querySelectorAll(".unit").length === n &&
      document.getElementById("total-ng").textContent === "1", UNITS);
    check("a viewer without a token gets no command buttons",
          await viewer.$eval("#controls-panel", (p) => p.hidden && p.offsetParent === null));
    check("a viewer without a token sees the failing unit red", (await rowClass(viewer, FAILING)).includes("failed"));
    await screenshot(viewer, "read-only");

    check("no script error on the page", pageErrors.length === 0, pageErrors.join("; "));
  } catch (err) {
    failures.push(err.message);
    console.error(`FAILED - ${err.message}`);
    try {
      await screenshot(page, "failure");
      console.error(`--- what the page showed ---\n${await describe(page)}`);
    } catch (e) {
      console.error(`(the page could not be read: ${e.message})`);
    }
    if (pageErrors.length) console.error(`--- script errors ---\n${pageErrors.join("\n")}`);
  }
}

try {
  let limit;
  await Promise.race([main(), new Promise((_, reject) => {
    limit = setTimeout(() => reject(new Error(`the test took longer than ${LIMIT / 1000} s`)), LIMIT);
  })]).finally(() => clearTimeout(limit));
} catch (err) {
  console.error(`FAILED - ${err.message}`);
  failures.push(err.message);
} finally {
  if (browser) await browser.close().catch(() => browser.process()?.kill("SIGKILL"));
  for (const c of children.reverse()) {
    const how = await stop(c);
    // The service outlived the browser's streams and ends on SIGTERM as documented (128 + 15); a crash
    // or a sanitizer's finding would end it otherwise.
    if (c === service) check("tarvelctl serve ended on SIGTERM with status 143", how === 143, `ended: ${how ?? "before"}`);
  }
  for (const f of cleanups) f();
  if (failures.length) {
    for (const name of ["tarvelctl", "unitsim"])
      if (log[name].length) console.error(`--- ${name} (last lines) ---\n${log[name].slice(-40).join("\n")}`);
  }
}
console.log(`browser: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
