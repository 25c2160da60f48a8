// The shared look where it carries behaviour: the narrow rule, the alert box, disabled buttons, badges.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { StubHost, pageSuite, refuse, settle, until } from "../harness.mjs";

const suite = pageSuite();

function quietHost(handlers = {}) {
  return new StubHost({
    "auth_action:profile": () => null,
    "about_action:info": () => ({ version: "0.1.44" }),
    "deeplink_action:read": () => ({}),
    ...handlers,
  });
}

export default function cases() {
  suite.attach();

  describe("the overline is hidden in windows 760 px wide or narrower", () => {
    // Each page at the widths it is shown at (the welcome window also around the limit).
    const cases = [
      { page: "index.html", widths: [[940, true], [761, true], [760, false]] },
      { page: "about.html", widths: [[680, false]] },
      { page: "login.html", widths: [[680, false]] },
      { page: "deeplink.html", widths: [[720, false]] },
    ];
    for (const { page: name, widths } of cases) {
      test(name, async (t) => {
        const { page } = await suite.open(t, name, { host: quietHost() });
        const seen = [];
        for (const [width] of widths) {
          await page.setViewportSize({ width, height: 700 });
          seen.push([width, await page.locator(".overline").isVisible()]);
        }
        assert.deepEqual(seen, widths);
      });
    }
  });

  test("the alert box keeps line breaks and wraps a long word inside itself", async (t) => {
    const word = "/home/ada/" + "a1b2c3d4e5f6".repeat(40);
    const host = new StubHost({ onboarding_action: () => refuse(`first line\nsecond line\n${word}`) });
    const { page } = await suite.open(t, "index.html", { host, viewport: { width: 700, height: 700 } });
    await page.click("#begin");
    await until(() => page.locator("#error").isVisible(), "the error");
    const box = await page.evaluate(() => {
      const error = document.getElementById("error");
      const range = document.createRange();
      const node = error.firstChild;
      const top = (from, to) => {
        range.setStart(node, from);
        range.setEnd(node, to);
        return range.getBoundingClientRect().top;
      };
      const text = node.textContent;
      return {
        firstTop: top(0, 5),
        secondTop: top(text.indexOf("second"), text.indexOf("second") + 6),
        overflow: error.scrollWidth - error.clientWidth,
        right: error.getBoundingClientRect().right,
        viewport: window.innerWidth,
      };
    });
    assert.ok(box.secondTop > box.firstTop, "the line break is kept");
    assert.ok(box.overflow <= 0, `the long word overflows by ${box.overflow}px`);
    assert.ok(box.right <= box.viewport);
  });

  test("a disabled primary button keeps its colours at reduced opacity and shows the wait cursor", async (t) => {
    const { page } = await suite.open(t, "setup.html");
    await page.hover("#initialize", { force: true });
    await settle(50);
    const look = await page.evaluate(() => {
      const style = getComputedStyle(document.getElementById("initialize"));
      return { disabled: document.getElementById("initialize").disabled, opacity: style.opacity, cursor: style.cursor,
        background: style.backgroundColor, color: style.color };
    });
    assert.deepEqual(look, {
      disabled: true, opacity: "0.55", cursor: "wait", background: "rgb(41, 35, 56)", color: "rgb(255, 255, 255)",
    });
  });

  test("status badge colours on the log page: a word without a style of its own stays neutral", async (t) => {
    const cases = [
      ["running", "rgb(223, 244, 236)"],
      ["starting", "rgb(255, 240, 215)"],
      ["restarting", "rgb(255, 240, 215)"],
      ["stopped", "rgb(48, 42, 62)"],
      ["hidden", "rgb(48, 42, 62)"],
    ];
    const answer = { worktree: "/w", path: "/l", status: cases[0][0], text: "x" };
    const host = new StubHost({ read_service_log: () => answer });
    const { page } = await suite.open(t, "log.html", { host, query: "?id=s1" });
    const badge = page.locator("#status");
    const seen = [];
    for (const [status] of cases) {
      answer.status = status;
      await page.clock.runFor(1500);
      await until(async () => (await badge.textContent()) === status, `the status ${status}`);
      seen.push([status, await badge.evaluate((node) => getComputedStyle(node).backgroundColor)]);
      assert.equal(await badge.isVisible(), true);
    }
    assert.deepEqual(seen, cases);
  });
}
