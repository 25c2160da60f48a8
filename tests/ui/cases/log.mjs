// The service log page: polling read_service_log every 1,500 ms, following the log's end, failures.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { StubHost, deferred, isHidden, pageSuite, refuse, settle, text, until } from "../harness.mjs";

const suite = pageSuite();

const TICK_MS = 1500;

function lines(count, prefix = "line") {
  return Array.from({ length: count }, (_, i) => `${prefix} ${i + 1}`).join("\n");
}

// The host's log of the service; tests change it between ticks.
function logHost(answer = {}) {
  const state = { worktree: "/home/ada/project", path: "/logs/s1.log", status: "running", text: "ready", ...answer };
  const host = new StubHost({ read_service_log: () => ({ ...state }) });
  host.state = state;
  return host;
}

async function openLog(t, host, query = "?id=s1") {
  const view = await suite.open(t, "log.html", { host, query });
  if (query.includes("id=")) await host.waitForCalls("read_service_log", 1);
  return view;
}

async function tick(page, host) {
  const before = host.calls.length;
  await page.clock.runFor(TICK_MS);
  await host.waitForCalls("read_service_log", before + 1);
  await settle(50);
}

async function shown(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      worktree: $("worktree").textContent,
      status: $("status").textContent,
      statusClass: $("status").className,
      text: $("log-output").textContent,
      path: $("log-path").textContent,
      error: $("error").hidden ? null : $("error").textContent,
    };
  });
}

export default function cases() {
  suite.attach();

  describe("answers", () => {
    const ids = [
      { query: "?id=s0123456789abcdef0123456789abcdef", id: "s0123456789abcdef0123456789abcdef" },
      { query: "?id=a%2Bb+c%26d", id: "a+b c&d" },
    ];
    for (const { query, id } of ids) {
      test(`asks for the service of the page's own id (${query})`, async (t) => {
        const host = logHost();
        await openLog(t, host, query);
        assert.deepEqual(host.calls, [{ command: "read_service_log", args: { id } }]);
      });
    }

    test("shows what the host answers, as plain text, and starts in the loading state", async (t) => {
      const pending = deferred();
      const host = new StubHost({ read_service_log: () => pending.promise });
      const { page } = await openLog(t, host);
      assert.deepEqual(await shown(page), {
        worktree: "", status: "Loading", statusClass: "badge", text: "Loading…", path: "", error: null,
      });
      const hostile = '<img src=x onerror="window.__owned=1">npm <b>WARN</b>\n$ npm run daemon';
      pending.resolve({ worktree: "/w/<i>x</i>", path: "/logs/<s>.log", status: "starting", text: hostile });
      await until(async () => (await text(page, "#log-output")) === hostile, "the log");
      assert.deepEqual(await shown(page), {
        worktree: "/w/<i>x</i>", status: "starting", statusClass: "badge starting", text: hostile,
        path: "/logs/<s>.log", error: null,
      });
      assert.equal(await page.locator("main img, main b, main i, main s").count(), 0);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
    });

    const answers = [
      { name: "an empty log", answer: { text: "" }, expect: { text: "No output yet." } },
      {
        name: "status and path missing",
        answer: { status: undefined, path: null },
        expect: { status: "", statusClass: "badge ", path: "" },
      },
    ];
    for (const { name, answer, expect } of answers) {
      test(name, async (t) => {
        const host = logHost(answer);
        const { page } = await openLog(t, host);
        await until(async () => (await text(page, "#log-output")) !== "Loading…", "the answer");
        const got = await shown(page);
        for (const [key, value] of Object.entries(expect)) assert.equal(got[key], value, key);
      });
    }
  });

  describe("polling", () => {
    test("asks every 1,500 ms and never while the previous call is in flight", async (t) => {
      let pending = deferred();
      const host = logHost();
      host.on("read_service_log", () => pending.promise);
      const { page } = await openLog(t, host);

      await page.clock.runFor(TICK_MS * 3);
      await settle();
      assert.equal(host.calls.length, 1);

      pending.resolve({ ...host.state, text: "first" });
      await until(async () => (await text(page, "#log-output")) === "first", "the first answer");
      pending = deferred();
      await page.clock.runFor(TICK_MS - 1);
      await settle();
      assert.equal(host.calls.length, 1);
      await page.clock.runFor(1);
      await host.waitForCalls("read_service_log", 2);
      pending.resolve({ ...host.state, text: "second" });
      await until(async () => (await text(page, "#log-output")) === "second", "the second answer");
      assert.ok(host.calls.every((c) => c.args.id === "s1"));
    });

    test("a refusal keeps the last good contents, and the next success hides the alert", async (t) => {
      const host = logHost({ text: lines(3) });
      const { page } = await openLog(t, host);
      await until(async () => (await text(page, "#log-output")) === lines(3), "the log");
      const good = await shown(page);

      host.on("read_service_log", () => refuse("Log access is restricted to its local service window"));
      await tick(page, host);
      assert.deepEqual(await shown(page), { ...good, error: "Log access is restricted to its local service window" });
      await tick(page, host);

      host.on("read_service_log", () => ({ ...host.state, text: lines(4) }));
      await tick(page, host);
      assert.deepEqual(await shown(page), { ...good, text: lines(4) });
    });

    test("without a service id nothing is asked and every tick shows the failure", async (t) => {
      const host = logHost();
      const { page } = await openLog(t, host, "");
      await until(async () => !(await isHidden(page, "#error")), "the error");
      assert.equal(await text(page, "#error"), "Error: Missing service id.");
      await page.evaluate(() => {
        document.getElementById("error").hidden = true;
      });
      await page.clock.runFor(TICK_MS);
      await until(async () => !(await isHidden(page, "#error")), "the error again");
      assert.deepEqual(host.calls, []);
      assert.equal(await text(page, "#log-output"), "Loading…");
    });
  });

  describe("following the log", () => {
    // Distance from the end of the block when new lines arrive → whether the reader is carried along.
    const positions = [
      { name: "at the end", fromEnd: 0, follows: true },
      { name: "within 30 px of the end", fromEnd: 25, follows: true },
      { name: "scrolled up", fromEnd: 120, follows: false },
    ];
    for (const { name, fromEnd, follows } of positions) {
      test(`a reader ${name} ${follows ? "is carried to the new end" : "keeps the position"}`, async (t) => {
        const host = logHost({ text: lines(200) });
        const { page } = await openLog(t, host);
        await until(async () => (await text(page, "#log-output")) === lines(200), "the log");
        const layout = await page.evaluate(() => {
          const output = document.getElementById("log-output");
          const root = document.scrollingElement;
          return {
            atEnd: output.scrollTop + output.clientHeight >= output.scrollHeight - 1,
            blockScrolls: output.scrollHeight > output.clientHeight,
            pageScrolls: root.scrollHeight > window.innerHeight,
          };
        });
        // The first answer replaced the short placeholder, so the block starts at the end.
        assert.deepEqual(layout, { atEnd: true, blockScrolls: true, pageScrolls: false });

        const before = await page.evaluate((distance) => {
          const output = document.getElementById("log-output");
          output.scrollTop = output.scrollHeight - output.clientHeight - distance;
          return output.scrollTop;
        }, fromEnd);
        host.state.text = lines(260);
        await tick(page, host);
        const after = await page.evaluate(() => {
          const output = document.getElementById("log-output");
          return { top: output.scrollTop, end: output.scrollHeight - output.clientHeight };
        });
        if (follows) assert.ok(Math.abs(after.top - after.end) <= 1, JSON.stringify(after));
        else assert.equal(after.top, before);
      });
    }

    test("an unchanged log is not rewritten, so a selection in it survives", async (t) => {
      const host = logHost({ text: lines(20) });
      const { page } = await openLog(t, host);
      await until(async () => (await text(page, "#log-output")) === lines(20), "the log");
      const select = () => page.evaluate(() => {
        const node = document.getElementById("log-output").firstChild;
        node.marked = true;
        const range = document.createRange();
        range.setStart(node, 0);
        range.setEnd(node, 6);
        window.getSelection().removeAllRanges();
        window.getSelection().addRange(range);
      });
      const selection = () => page.evaluate(() => ({
        text: window.getSelection().toString(),
        same: document.getElementById("log-output").firstChild.marked === true,
      }));
      await select();
      await tick(page, host);
      await tick(page, host);
      assert.deepEqual(await selection(), { text: "line 1", same: true });

      host.state.text = lines(21);
      await tick(page, host);
      assert.deepEqual(await selection(), { text: "", same: false });
      assert.equal(await text(page, "#log-output"), lines(21));
    });
  });
}
