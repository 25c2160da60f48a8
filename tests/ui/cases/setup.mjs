// The workspace set-up page: choosing a folder, the consent box, and setting the folder up.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { StubHost, deferred, isHidden, pageSuite, refuse, settle, until } from "../harness.mjs";

const suite = pageSuite();

const HOSTILE_PATH = '/home/ada/<img src=x onerror="window.__owned=1">&amp;<b>x</b>';
const SUCCESS = "Workspace started. Follow progress in the independent log window, then open your workspace from the tray menu.";

function setupHost(handlers = {}) {
  return new StubHost({
    "onboarding_action:chooseDirectory": () => "/home/ada/project",
    "onboarding_action:initialize": () => ({ id: "s1", status: "starting" }),
    ...handlers,
  });
}

async function state(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      directory: $("directory").textContent,
      consent: $("consent").checked,
      chooseDisabled: $("choose").disabled,
      consentDisabled: $("consent").disabled,
      initializeDisabled: $("initialize").disabled,
      label: $("initialize").innerHTML,
      success: !$("success").hidden,
      error: $("error").hidden ? null : $("error").textContent,
    };
  });
}

const LABEL = 'Initialize workspace<span aria-hidden="true">↗</span>';

async function choose(page, host, count) {
  await page.click("#choose");
  await host.waitForCalls("onboarding_action:chooseDirectory", count);
  await until(async () => !(await page.locator("#choose").isDisabled()), "the chooser's end");
}

async function initialize(page, host, count) {
  await page.click("#initialize");
  await host.waitForCalls("onboarding_action:initialize", count);
  await until(async () => (await page.locator("#initialize").innerHTML()) === LABEL, "the set-up's end");
}

export default function cases() {
  suite.attach();

  test("set-up needs a chosen folder and the consent, and sends the folder as the host answered it", async (t) => {
    const host = setupHost({ "onboarding_action:chooseDirectory": () => HOSTILE_PATH });
    const { page } = await suite.open(t, "setup.html", { host });
    const idle = {
      directory: "No directory selected", consent: false, chooseDisabled: false, consentDisabled: false,
      initializeDisabled: true, label: LABEL, success: false, error: null,
    };
    assert.deepEqual(await state(page), idle);
    await page.check("#consent");
    assert.deepEqual(await state(page), { ...idle, consent: true });
    assert.deepEqual(host.calls, []);

    await choose(page, host, 1);
    assert.deepEqual(await state(page), { ...idle, directory: HOSTILE_PATH });
    assert.equal(await page.locator("#directory *").count(), 0);
    // Clicking the label's text ticks the box.
    await page.click(".consent span");
    assert.deepEqual(await state(page), { ...idle, directory: HOSTILE_PATH, consent: true, initializeDisabled: false });

    await initialize(page, host, 1);
    assert.deepEqual(host.calls.map((c) => c.args), [
      { action: "chooseDirectory" },
      { action: "initialize", path: HOSTILE_PATH },
    ]);
    assert.deepEqual(await state(page), { ...idle, directory: HOSTILE_PATH, success: true });
    assert.equal(await page.locator("#success").textContent(), SUCCESS);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });

  describe("while a call is in flight every control is disabled", () => {
    for (const action of ["chooseDirectory", "initialize"]) {
      test(action, async (t) => {
        const pending = deferred();
        const host = setupHost({ [`onboarding_action:${action}`]: () => pending.promise });
        const { page } = await suite.open(t, "setup.html", { host });
        if (action === "initialize") {
          host.on("onboarding_action:chooseDirectory", () => "/w");
          await choose(page, host, 1);
          await page.check("#consent");
        }
        await page.click(`#${action === "initialize" ? "initialize" : "choose"}`);
        await host.waitForCalls(`onboarding_action:${action}`, 1);
        await settle(50);
        const during = await state(page);
        assert.equal(during.chooseDisabled, true);
        assert.equal(during.consentDisabled, true);
        assert.equal(during.initializeDisabled, true);
        assert.equal(during.label, action === "initialize" ? "Preparing workspace…" : LABEL);
        // Neither a second chooser nor a second set-up can start, and the box does not change.
        await page.click("#choose", { force: true });
        await page.click("#initialize", { force: true });
        await page.click(".consent span", { force: true });
        await settle();
        assert.equal(host.calls.length, action === "initialize" ? 2 : 1);
        assert.equal((await state(page)).consent, during.consent);

        pending.resolve(action === "initialize" ? {} : null);
        await until(async () => !(await state(page)).chooseDisabled, "the call's end");
        assert.equal((await state(page)).label, LABEL);
      });
    }
  });

  test("a refused set-up keeps folder and consent, so it can be tried again at once", async (t) => {
    const message = 'npm failed: <script>alert(1)</script>\nsecond line';
    const host = setupHost();
    const { page } = await suite.open(t, "setup.html", { host });
    await choose(page, host, 1);
    await page.check("#consent");
    await initialize(page, host, 1);
    // Ticked again after a success: ready, with the success note still shown.
    await page.check("#consent");
    assert.equal((await state(page)).success, true);
    assert.equal((await state(page)).initializeDisabled, false);

    host.on("onboarding_action:initialize", () => refuse(message));
    await initialize(page, host, 2);
    assert.deepEqual(await state(page), {
      directory: "/home/ada/project", consent: true, chooseDisabled: false, consentDisabled: false,
      initializeDisabled: false, label: LABEL, success: false, error: message,
    });
    assert.equal(await page.locator("#error *").count(), 0);

    // The next call hides the old message while it runs.
    const pending = deferred();
    host.on("onboarding_action:initialize", () => pending.promise);
    await page.click("#initialize");
    await host.waitForCalls("onboarding_action:initialize", 3);
    assert.equal(await isHidden(page, "#error"), true);
    pending.resolve({});
    await until(async () => (await state(page)).success, "the success note");
    assert.deepEqual(host.callsOf("onboarding_action:initialize").map((c) => c.args.path), [
      "/home/ada/project", "/home/ada/project", "/home/ada/project",
    ]);
  });

  describe("choosing again after a set-up", () => {
    // From the started state with the box ticked again: the folder chosen, the success note shown.
    const FOLDER = "/home/ada/project";
    const outcomes = [
      { name: "cancelled", answer: () => null, directory: FOLDER, consent: true, success: true, error: null },
      {
        name: "refused", answer: () => refuse("No such folder"),
        directory: FOLDER, consent: true, success: true, error: "No such folder",
      },
      { name: "the same folder", answer: () => FOLDER, directory: FOLDER, consent: false, success: false, error: null },
      { name: "another folder", answer: () => "/srv/other", directory: "/srv/other", consent: false, success: false, error: null },
    ];
    for (const { name, answer, ...expected } of outcomes) {
      test(name, async (t) => {
        const host = setupHost();
        const { page } = await suite.open(t, "setup.html", { host });
        await choose(page, host, 1);
        await page.check("#consent");
        await initialize(page, host, 1);
        await page.check("#consent");
        assert.equal((await state(page)).success, true);

        host.on("onboarding_action:chooseDirectory", answer);
        await choose(page, host, 2);
        const after = await state(page);
        assert.deepEqual(
          { directory: after.directory, consent: after.consent, success: after.success, error: after.error },
          expected);
        assert.equal(after.initializeDisabled, !expected.consent);
      });
    }
  });
}
