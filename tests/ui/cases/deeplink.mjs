// The shared-workspace confirmation page: untrusted link details as plain text, and one decision.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { StubHost, deferred, focusedId, isDisabled, isHidden, pageSuite, refuse, settle, until } from "../harness.mjs";

const suite = pageSuite();

const DETAILS = {
  endpoint: '<a href="https://evil.example/">peer</a>',
  workspace: '<img src=x onerror="window.__owned=1">',
  link: "tolvane://open/abc/def/path?q=<b>1</b>#javascript:alert(1)",
  warning: "Only open <em>links</em> from people you trust.",
  description: "https://evil.example/ wants in",
  localNotice: "This workspace is on this device & yours.",
};

function confirmationHost(handlers = {}) {
  return new StubHost({
    "deeplink_action:read": () => DETAILS,
    "deeplink_action:open": () => null,
    "deeplink_action:cancel": () => null,
    ...handlers,
  });
}

async function shown(page) {
  return page.evaluate(() => {
    const ids = ["endpoint", "workspace", "link", "warning", "description", "local-notice"];
    return Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent]));
  });
}

async function buttons(page) {
  return { open: !(await isDisabled(page, "#open")), cancel: !(await isDisabled(page, "#cancel")) };
}

async function decisions(host) {
  return host.calls.filter((c) => c.args.action !== "read").map((c) => c.args);
}

export default function cases() {
  suite.attach();

  describe("details", () => {
    test("are shown as literal text, nothing clickable, with the focus on Cancel", async (t) => {
      const read = deferred();
      const host = confirmationHost({ "deeplink_action:read": () => read.promise });
      const { page } = await suite.open(t, "deeplink.html", { host });
      await host.waitForCalls("deeplink_action:read", 1);
      assert.equal(await focusedId(page), "cancel");
      // The focus comes back to Cancel when the details arrive.
      await page.evaluate(() => document.activeElement.blur());
      read.resolve(DETAILS);
      await until(async () => !(await isDisabled(page, "#open")), "the details");
      assert.deepEqual(host.calls, [{ command: "deeplink_action", args: { action: "read" } }]);
      assert.deepEqual(await shown(page), {
        endpoint: DETAILS.endpoint, workspace: DETAILS.workspace, link: DETAILS.link, warning: DETAILS.warning,
        description: DETAILS.description, "local-notice": DETAILS.localNotice,
      });
      assert.equal(await page.locator("main a, main img, main em, main b").count(), 0);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
      assert.equal(await focusedId(page), "cancel");

      // Enter on the focused button cancels; it never opens.
      await page.keyboard.press("Enter");
      await host.waitForCalls("deeplink_action:cancel", 1);
      assert.deepEqual(await decisions(host), [{ action: "cancel" }]);
    });

    test("missing or null fields leave their elements empty", async (t) => {
      const partial = { endpoint: "abc", workspace: null, link: "tolvane://open/x/y" };
      const host = confirmationHost({ "deeplink_action:read": () => partial });
      const { page } = await suite.open(t, "deeplink.html", { host });
      await until(async () => !(await isDisabled(page, "#open")), "the details");
      assert.deepEqual(await shown(page), {
        endpoint: "abc", workspace: "", link: "tolvane://open/x/y", warning: "", description: "", "local-notice": "",
      });
    });

    test("a refused read keeps Open disabled and the placeholders; Cancel still works", async (t) => {
      const host = confirmationHost({ "deeplink_action:read": () => refuse("This confirmation is no longer available") });
      const { page } = await suite.open(t, "deeplink.html", { host });
      await until(async () => !(await isHidden(page, "#error")), "the error");
      assert.equal(await page.locator("#error").textContent(), "This confirmation is no longer available");
      assert.deepEqual(await buttons(page), { open: false, cancel: true });
      assert.equal((await shown(page)).endpoint, "Loading…");
      await page.click("#open", { force: true });
      await page.click("#cancel");
      await host.waitForCalls("deeplink_action:cancel", 1);
      await settle();
      assert.deepEqual(await decisions(host), [{ action: "cancel" }]);
    });
  });

  describe("decisions", () => {
    test("before the details arrive Open cannot be used and Escape cancels; a late read keeps Open disabled", async (t) => {
      const read = deferred();
      const cancel = deferred();
      const host = confirmationHost({ "deeplink_action:read": () => read.promise, "deeplink_action:cancel": () => cancel.promise });
      const { page } = await suite.open(t, "deeplink.html", { host });
      await host.waitForCalls("deeplink_action:read", 1);
      assert.deepEqual(await buttons(page), { open: false, cancel: true });
      assert.equal(await focusedId(page), "cancel");
      await page.click("#open", { force: true });

      await page.keyboard.press("Escape");
      await host.waitForCalls("deeplink_action:cancel", 1);
      read.resolve(DETAILS);
      await until(async () => (await shown(page)).endpoint === DETAILS.endpoint, "the details");
      assert.deepEqual(await buttons(page), { open: false, cancel: false });
      assert.deepEqual(await decisions(host), [{ action: "cancel" }]);
    });

    const sent = [
      { name: "Open", act: (page) => page.click("#open"), action: "open" },
      { name: "Cancel", act: (page) => page.click("#cancel"), action: "cancel" },
      {
        name: "Escape twice",
        act: async (page) => {
          await page.keyboard.press("Escape");
          await page.keyboard.press("Escape");
        },
        action: "cancel",
      },
    ];
    for (const { name, act, action } of sent) {
      test(`${name} sends one "${action}" and the page stays busy after it`, async (t) => {
        const host = confirmationHost();
        const { page } = await suite.open(t, "deeplink.html", { host });
        await until(async () => !(await isDisabled(page, "#open")), "the details");
        await act(page);
        await host.waitForCalls(`deeplink_action:${action}`, 1);
        await page.keyboard.press("Escape");
        await page.click("#open", { force: true });
        await settle();
        assert.deepEqual(await decisions(host), [{ action }]);
        assert.deepEqual(await buttons(page), { open: false, cancel: false });
        assert.equal(await isHidden(page, "#error"), true);
      });
    }

    test("after a refused Open, consent is never offered again but Cancel and Escape work", async (t) => {
      const host = confirmationHost({ "deeplink_action:open": () => refuse("Could not <b>open</b>") });
      const { page } = await suite.open(t, "deeplink.html", { host });
      await until(async () => !(await isDisabled(page, "#open")), "the details");
      await page.click("#open");
      await until(async () => !(await isHidden(page, "#error")), "the error");
      assert.equal(await page.locator("#error").textContent(), "Could not <b>open</b>");
      assert.deepEqual(await buttons(page), { open: false, cancel: true });
      assert.equal((await shown(page)).endpoint, DETAILS.endpoint);

      await page.click("#open", { force: true });
      host.on("deeplink_action:cancel", () => refuse("gone"));
      await page.keyboard.press("Escape");
      await until(async () => (await page.locator("#error").textContent()) === "gone", "the second error");
      assert.deepEqual(await buttons(page), { open: false, cancel: true });
      await page.click("#cancel");
      await host.waitForCalls("deeplink_action:cancel", 2);
      assert.deepEqual(await decisions(host), [{ action: "open" }, { action: "cancel" }, { action: "cancel" }]);
    });
  });
}
