// Runs the application's pages in headless Chromium against a scripted stand-in for the host.
//
// A small static server serves the files of ui/ (only files directly in it, as the application embeds
// them). Before any page script runs, each page gets a stub `window.tolvane` with the shape of the real
// page bridge: `invoke(command, args)` answers a promise that resolves with the host's JSON answer or
// rejects with the host's plain message. Every call is recorded and answered by the test's handlers.
import { after, before } from "node:test";
import { existsSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui");
export const CHROMIUM = process.env.TOLVANE_CHROMIUM || "/usr/bin/chromium";

// How Chromium runs on these machines: headless as root, no background traffic (the network is closed),
// a fresh profile (Playwright makes an empty user-data-dir of its own).
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

// Any fixed moment; pages only use time differences.
const CLOCK_START = new Date("2031-03-04T05:06:07.000Z").getTime();

const DEFAULT_VIEWPORT = { width: 900, height: 760 };
const WAIT_LIMIT_MS = 10000;
const WAIT_STEP_MS = 10;

function startServer() {
  const server = http.createServer((request, response) => {
    let name = "";
    try {
      name = decodeURIComponent(new URL(request.url, "http://localhost").pathname).replace(/^\//, "");
    } catch {
      // A malformed path names no file.
    }
    const file = path.join(UI_DIR, name);
    const type = CONTENT_TYPES[path.extname(name)];
    if (name.includes("/") || name.includes("\\") || !type || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404, { "content-type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, { "content-type": type, "cache-control": "no-store" });
    response.end(readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// A host refusal: the page's promise rejects with exactly this message.
export class Refusal {
  constructor(message) {
    this.message = message;
  }
}

export function refuse(message) {
  return new Refusal(message);
}

// A promise settled by the test, for calls that stay in flight until the test says so.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

export async function until(check, what = "condition", limit = WAIT_LIMIT_MS) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, WAIT_STEP_MS));
  }
}

// Lets answers that are already on their way reach the page before the test looks for their absence.
export function settle(ms = 150) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The scripted host. Handlers are keyed by "command:action" (tried first) or by "command"; a handler
// gets the argument object and returns the answer, a promise of it, or a `Refusal` (returned, thrown
// or rejected with).
export class StubHost {
  constructor(handlers = {}) {
    this.calls = [];
    this.handlers = { ...handlers };
  }

  on(key, handler) {
    this.handlers[key] = handler;
  }

  // Calls recorded so far, optionally only those of one "command" or "command:action".
  callsOf(key) {
    if (key === undefined) return this.calls;
    return this.calls.filter((call) => call.command === key || `${call.command}:${call.args.action}` === key);
  }

  waitForCalls(key, count) {
    return until(() => this.callsOf(key).length >= count, `${count} call(s) of ${key}`);
  }

  async answer(command, args) {
    this.calls.push({ command, args });
    const handler = this.handlers[`${command}:${args && args.action}`] || this.handlers[command];
    if (!handler) return { ok: false, error: `no handler for ${command} ${JSON.stringify(args)}` };
    try {
      const value = await handler(args);
      if (value instanceof Refusal) return { ok: false, error: value.message };
      return { ok: true, value: value === undefined ? null : value };
    } catch (failure) {
      if (failure instanceof Refusal) return { ok: false, error: failure.message };
      throw failure;
    }
  }
}

// Defines the page bridge before the page's own scripts run, as the kit injects it.
function installBridge() {
  Object.defineProperty(window, "tolvane", {
    value: Object.freeze({
      invoke(command, args) {
        let message;
        try {
          message = JSON.parse(JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args }));
        } catch (failure) {
          return Promise.reject(String(failure && failure.message ? failure.message : failure));
        }
        return window.__tolvaneStubHost(window.__tolvaneStubTest, message.cmd, message.args).then((answer) => {
          if (answer.ok) return answer.value;
          throw answer.error;
        });
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}

// One browser and one server serve the whole run: starting Chromium costs seconds of processor time.
let shared = null;

function sharedBrowser() {
  if (!shared) {
    shared = (async () => {
      const server = await startServer();
      const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
      return { server, browser };
    })();
  }
  return shared;
}

after(async () => {
  if (!shared) return;
  const { server, browser } = await shared;
  await browser.close();
  await server.close();
});

// The pages of one group of tests: a browser context with its own clock and one browser page, which the
// group's tests share (a new page costs far more than a navigation); each test gets a new document, a
// new host and its own records. Timers and the clock stand still until a test moves them with
// `page.clock.runFor`; pages only use time differences, so the clock may start anywhere.
export function pageSuite() {
  // Each test's host, by the number that the test's documents carry, so that a late call of an earlier
  // test's document never reaches a later test's host.
  const hosts = new Map();
  let tests = 0;
  const suite = { requests: [], pageErrors: [] };

  // Called inside the group's `describe`, so that the page lives as long as the group.
  suite.attach = () => {
    before(async () => {
      const { server, browser } = await sharedBrowser();
      suite.origin = server.origin;
      suite.context = await browser.newContext({ viewport: DEFAULT_VIEWPORT, reducedMotion: "reduce" });
      await suite.context.clock.install({ time: CLOCK_START });
      await suite.context.clock.pauseAt(CLOCK_START);
      suite.page = await suite.context.newPage();
      suite.page.on("request", (request) => suite.requests.push(request));
      suite.page.on("pageerror", (failure) => suite.pageErrors.push(String(failure)));
      await suite.page.exposeBinding("__tolvaneStubHost", (_source, test, command, args) => {
        const host = hosts.get(test);
        return host ? host.answer(command, args) : { ok: false, error: "no test is running" };
      });
      await suite.page.addInitScript(installBridge);
    });
    after(async () => {
      if (suite.context) await suite.context.close();
    });
  };

  // Options: `host` (a StubHost), `viewport` ({width, height}), `query` (appended to the page path).
  suite.open = async (t, name, options = {}) => {
    const page = suite.page;
    const viewport = options.viewport || DEFAULT_VIEWPORT;
    const current = page.viewportSize();
    if (current.width !== viewport.width || current.height !== viewport.height) await page.setViewportSize(viewport);
    const host = options.host || new StubHost();
    const requests = [];
    const pageErrors = [];
    tests += 1;
    hosts.set(tests, host);
    // Init scripts run in their order, so documents from now on carry this test's number.
    await page.addInitScript((test) => {
      window.__tolvaneStubTest = test;
    }, tests);
    suite.requests = requests;
    suite.pageErrors = pageErrors;
    await page.goto(`${suite.origin}/${name}${options.query || ""}`);
    t.after(() => {
      if (pageErrors.length > 0) throw new Error(`uncaught errors in ${name}: ${pageErrors.join("; ")}`);
    });
    return { page, host, requests, origin: suite.origin };
  };
  return suite;
}

// Small readers of the page's state.
export const text = (page, selector) => page.locator(selector).textContent();
export const isHidden = (page, selector) => page.locator(selector).evaluate((node) => node.hidden);
export const isDisabled = (page, selector) => page.locator(selector).evaluate((node) => node.disabled);
export const focusedId = (page) => page.evaluate(() => (document.activeElement ? document.activeElement.id : ""));

