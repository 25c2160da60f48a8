// What every page shares: the embedded file set, the document frame, loading nothing from outside.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import path from "node:path";

import { StubHost, UI_DIR, pageSuite, settle } from "../harness.mjs";

const suite = pageSuite();

// Exactly what the application embeds from ui/.
const ASSETS = [
  "about.css", "about.html", "about.js",
  "deeplink.css", "deeplink.html", "deeplink.js",
  "index.html", "welcome.css", "welcome.js",
  "log.css", "log.html", "log.js",
  "login.css", "login.html", "login.js",
  "setup.css", "setup.html", "setup.js",
  "ui.css",
];
const EMBEDDED = new Set([".html", ".js", ".css", ".svg", ".png", ".ico", ".json", ".woff2"]);

const PAGES = [
  { page: "index.html", title: "Tolvane · Welcome", script: "./welcome.js", styles: ["./ui.css", "./welcome.css"] },
  { page: "setup.html", title: "Tolvane · Add a workspace", script: "./setup.js", styles: ["./ui.css", "./setup.css"] },
  {
    page: "login.html", title: "Sign in · Tolvane", script: "./login.js",
    styles: ["./ui.css", "./welcome.css", "./login.css"],
  },
  {
    page: "about.html", title: "About Tolvane", script: "./about.js",
    styles: ["./ui.css", "./welcome.css", "./about.css"],
  },
  { page: "log.html", query: "?id=s1", title: "Tolvane · Startup log", script: "./log.js", styles: ["./ui.css", "./log.css"] },
  {
    page: "deeplink.html", title: "Tolvane · Open shared workspace", script: "./deeplink.js",
    styles: ["./ui.css", "./welcome.css", "./deeplink.css"],
  },
];

// Answers for the calls pages make at load.
function quietHost() {
  return new StubHost({
    "auth_action:profile": () => null,
    "about_action:info": () => ({ version: "0.1.44" }),
    "deeplink_action:read": () => ({ endpoint: "e", workspace: "w", link: "l", warning: "w", description: "", localNotice: "" }),
    read_service_log: () => ({ worktree: "/w", path: "/w.log", status: "running", text: "" }),
  });
}

export default function cases() {
  suite.attach();

  test("ui/ holds exactly the embedded page assets", () => {
    const files = readdirSync(UI_DIR, { withFileTypes: true })
      .filter((entry) => entry.isFile() && EMBEDDED.has(path.extname(entry.name)))
      .map((entry) => entry.name)
      .sort();
    assert.deepEqual(files, [...ASSETS].sort());
  });

  describe("document frame", () => {
    for (const expected of PAGES) {
      test(expected.page, async (t) => {
        const { page, requests, origin } = await suite.open(t, expected.page, { host: quietHost(), query: expected.query });
        await page.waitForLoadState("load");
        await settle();
        const frame = await page.evaluate(() => ({
          lang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: document.querySelector('meta[name="viewport"]')?.content,
          title: document.title,
          scripts: [...document.scripts].map((s) => ({ src: s.getAttribute("src"), defer: s.defer })),
          styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
          handlers: [...document.querySelectorAll("*")].some((el) => [...el.attributes].some((a) => a.name.startsWith("on"))),
          links: document.querySelectorAll("a, iframe, img[src^='http'], form[action]").length,
          // The hidden attribute wins over every display rule of the pages' style sheets.
          hiddenShown: [...document.querySelectorAll("[hidden]")]
            .filter((el) => getComputedStyle(el).display !== "none").map((el) => el.id || el.className),
          alert: (() => {
            const error = document.getElementById("error");
            return error && { role: error.getAttribute("role"), hidden: error.hidden };
          })(),
        }));
        assert.deepEqual(frame, {
          lang: "en",
          charset: "UTF-8",
          viewport: "width=device-width, initial-scale=1",
          title: expected.title,
          scripts: [{ src: expected.script, defer: true }],
          styles: expected.styles,
          handlers: false,
          links: 0,
          hiddenShown: [],
          alert: { role: "alert", hidden: true },
        });
        // Everything the page loaded came from the application's own files.
        for (const request of requests) {
          assert.ok(request.url().startsWith(origin + "/"), `outside request ${request.url()}`);
          const response = await request.response();
          assert.equal(response && response.status(), 200, `failed request ${request.url()}`);
        }
        const loaded = new Set(requests.map((r) => new URL(r.url()).pathname.slice(1)));
        for (const file of [expected.page, expected.script.slice(2), ...expected.styles.map((s) => s.slice(2))]) {
          assert.ok(loaded.has(file), `${file} not loaded`);
        }
      });
    }
  });
}
