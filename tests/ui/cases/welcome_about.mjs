// The welcome and about pages.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { StubHost, deferred, isDisabled, isHidden, pageSuite, refuse, settle, text, until } from "../harness.mjs";

const suite = pageSuite();

const HOSTILE = '<img src=x onerror="window.__owned=1">Could not open <b>window</b>';

export default function cases() {
  suite.attach();

  describe("welcome", () => {
    const choices = [
      { button: "#begin", action: "setup" },
      { button: "#later", action: "dismiss" },
    ];
    for (const { button, action } of choices) {
      test(`${button} asks for "${action}" once, with both buttons disabled meanwhile`, async (t) => {
        const pending = deferred();
        const host = new StubHost({ onboarding_action: () => pending.promise });
        const { page } = await suite.open(t, "index.html", { host });
        await settle(50);
        assert.deepEqual(host.calls, []);

        await page.dblclick(button);
        await host.waitForCalls("onboarding_action", 1);
        assert.equal(await isDisabled(page, "#begin"), true);
        assert.equal(await isDisabled(page, "#later"), true);
        await page.click("#begin", { force: true });
        await page.click("#later", { force: true });
        await settle();
        assert.deepEqual(host.calls, [{ command: "onboarding_action", args: { action } }]);

        pending.resolve(null);
        await until(async () => !(await isDisabled(page, "#begin")), "the buttons back");
        assert.equal(await isDisabled(page, "#later"), false);
        assert.equal(await isHidden(page, "#error"), true);
      });
    }

    test("a refused choice shows the host's text; the next choice hides it while it runs", async (t) => {
      const host = new StubHost({ onboarding_action: () => refuse(HOSTILE) });
      const { page } = await suite.open(t, "index.html", { host });
      await page.click("#begin");
      await until(async () => !(await isHidden(page, "#error")), "the error");
      assert.equal(await text(page, "#error"), HOSTILE);
      assert.equal(await page.locator("#error *").count(), 0);
      assert.equal(await isDisabled(page, "#begin"), false);
      assert.equal(await isDisabled(page, "#later"), false);

      const pending = deferred();
      host.on("onboarding_action", () => pending.promise);
      await page.click("#later");
      await host.waitForCalls("onboarding_action", 2);
      assert.equal(await isHidden(page, "#error"), true);
      pending.resolve(null);
      await until(async () => !(await isDisabled(page, "#later")), "the buttons back");
      assert.equal(await isHidden(page, "#error"), true);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
    });
  });

  describe("about", () => {
    test("shows the version the host answers, asked again at every load", async (t) => {
      const pending = deferred();
      const host = new StubHost({ "about_action:info": () => pending.promise });
      const { page } = await suite.open(t, "about.html", { host });
      await host.waitForCalls("about_action:info", 1);
      assert.equal(await text(page, "#version"), "Loading version…");
      pending.resolve({ version: "0.1.44" });
      await until(async () => (await text(page, "#version")) === "Version 0.1.44", "the version");
      assert.equal(await isHidden(page, "#error"), true);
      assert.deepEqual(host.calls, [{ command: "about_action", args: { action: "info" } }]);

      host.on("about_action:info", () => ({ version: "0.1.45" }));
      await page.reload();
      await until(async () => (await text(page, "#version")) === "Version 0.1.45", "the new version");
      assert.equal(host.callsOf("about_action:info").length, 2);
    });

    test("a refused version shows \"Version unavailable\" and the message; Done still works", async (t) => {
      const host = new StubHost({
        "about_action:info": () => refuse(HOSTILE),
        "about_action:close": () => null,
      });
      const { page } = await suite.open(t, "about.html", { host });
      await until(async () => (await text(page, "#version")) === "Version unavailable", "the failure");
      assert.equal(await text(page, "#error"), HOSTILE);
      assert.equal(await isHidden(page, "#error"), false);
      assert.equal(await page.locator("#error *").count(), 0);
      await page.click("#close");
      await host.waitForCalls("about_action:close", 1);
      assert.deepEqual(host.callsOf("about_action:close")[0].args, { action: "close" });
    });

    test("Done stays enabled while its call runs and shows a refusal", async (t) => {
      const pending = deferred();
      const host = new StubHost({
        "about_action:info": () => ({ version: "0.1.44" }),
        "about_action:close": () => pending.promise,
      });
      const { page } = await suite.open(t, "about.html", { host });
      await page.click("#close");
      await host.waitForCalls("about_action:close", 1);
      assert.equal(await isDisabled(page, "#close"), false);
      pending.resolve(refuse("This action is only available in the local About window"));
      await until(async () => !(await isHidden(page, "#error")), "the error");
      assert.equal(await text(page, "#error"), "This action is only available in the local About window");
      assert.equal(await text(page, "#version"), "Version 0.1.44");
    });
  });
}
