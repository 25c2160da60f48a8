// The sign-in page: its calls of auth_action, its two views and two form steps, the resend lock, and
// host text shown as plain text.
import { test } from "node:test";
import assert from "node:assert/strict";

import { StubHost, deferred, focusedId, isDisabled, isHidden, pageSuite, refuse, settle, text, until } from "../harness.mjs";


const HOSTILE = '<img src=x onerror="window.__owned=1"><b>bold</b>';
const SIGNED_IN_TAIL = ". Sign out first to use another account.";

// The sign-in state is the host's; tests change it between answers.
function loginHost(handlers = {}) {
  const state = { user: null };
  const host = new StubHost({
    "auth_action:profile": () => state.user,
    "auth_action:requestCode": () => null,
    "auth_action:verifyCode": () => ({ id: "u1", name: "Ada", email: "ada@example.com" }),
    "auth_action:close": () => null,
    "auth_action:logout": () => {
      state.user = null;
      return null;
    },
    ...handlers,
  });
  host.state = state;
  return host;
}

// Opens the page in the group's browser page and waits for its first profile call.
function opener(suite) {
  return async (t, host = loginHost()) => {
    const view = await suite.open(t, "login.html", { host });
    await host.waitForCalls("auth_action:profile", 1);
    await settle(50);
    return view;
  };
}

// Sends a code for the address and waits for the code step.
async function enterCodeStep(page, address = "ada@example.com") {
  await page.fill("#email", address);
  await page.click("#submit");
  await until(async () => (await text(page, "#submit")) === "Verify and sign in", "the code step");
}

async function formState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      form: !$("form").hidden,
      account: !$("account").hidden,
      verification: !$("verification").hidden,
      resend: !$("resend").hidden,
      change: !$("change").hidden,
      submit: $("submit").textContent,
      close: $("close").textContent,
      codeRequired: $("code").required,
      code: $("code").value,
      email: $("email").value,
      emailReadOnly: $("email").readOnly,
      status: $("status").textContent,
      error: $("error").hidden ? null : $("error").textContent,
    };
  });
}

const ADDRESS_STEP = {
  form: true, account: false, verification: false, resend: false, change: false, submit: "Send code",
  close: "Cancel", codeRequired: false, code: "", emailReadOnly: false, status: "", error: null,
};

// The page's groups run side by side, each in a browser page of its own.
function group(body) {
  return () => {
    const suite = pageSuite();
    suite.attach();
    body(opener(suite));
  };
}

export const view = group((openLogin) => {
  test("starts in the address step with the e-mail field focused and asks for the profile", async (t) => {
    const { page, host } = await openLogin(t);
    assert.deepEqual(host.calls, [{ command: "auth_action", args: { action: "profile" } }]);
    assert.deepEqual(await formState(page), { ...ADDRESS_STEP, email: "" });
    assert.equal(await focusedId(page), "email");
    assert.equal(await text(page, "#hint"), "Sign in with an email code to connect this desktop to your account.");
  });

  const users = [
    { name: "e-mail", user: { id: "u", name: "Ada", email: "ada@example.com" }, shown: "ada@example.com" },
    { name: "null e-mail falls back to the name", user: { id: "u", name: "Ada", email: null }, shown: "Ada" },
    { name: "empty e-mail falls back to the name", user: { id: "u", name: "Ada", email: "" }, shown: "Ada" },
    { name: "markup stays text", user: { id: "u", name: "x", email: HOSTILE }, shown: HOSTILE },
  ];
  for (const { name, user, shown } of users) {
    test(`a signed-in desktop shows the account (${name})`, async (t) => {
      const host = loginHost();
      host.state.user = user;
      const { page } = await openLogin(t, host);
      await until(async () => !(await isHidden(page, "#account")), "the signed-in view");
      assert.equal(await text(page, "#current"), "Signed in as " + shown + SIGNED_IN_TAIL);
      assert.equal(await isHidden(page, "#form"), true);
      assert.equal(await text(page, "#close"), "Done");
      assert.equal(await page.locator("#current *").count(), 0);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
    });
  }

  test("follows the host's sign-in state every 2 s and on focus", async (t) => {
    const host = loginHost();
    const { page } = await openLogin(t, host);
    const profiles = () => host.callsOf("auth_action:profile").length;

    await page.clock.runFor(1999);
    await settle();
    assert.equal(profiles(), 1);

    // Signed in elsewhere: the next tick shows it.
    host.state.user = { id: "u", name: "Ada", email: "ada@example.com" };
    await page.clock.runFor(1);
    await until(async () => !(await isHidden(page, "#account")), "the signed-in view");
    assert.equal(profiles(), 2);
    assert.equal(await text(page, "#close"), "Done");

    // Signed out elsewhere: focusing the window shows it at once.
    host.state.user = null;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(async () => !(await isHidden(page, "#form")), "the sign-in form");
    assert.equal(profiles(), 3);
    assert.equal(await isHidden(page, "#account"), true);
    assert.equal(await text(page, "#close"), "Cancel");

    await page.clock.runFor(4000);
    await host.waitForCalls("auth_action:profile", 5);
  });

  test("a failing profile shows the host's text on every tick; a later success leaves it", async (t) => {
    const host = loginHost({ "auth_action:profile": () => refuse(HOSTILE) });
    const { page } = await openLogin(t, host);
    await until(async () => (await text(page, "#error")) === HOSTILE, "the error");
    assert.equal(await isHidden(page, "#error"), false);
    assert.equal(await page.locator("#error *").count(), 0);

    await page.evaluate(() => {
      document.getElementById("error").textContent = "";
    });
    await page.clock.runFor(2000);
    await until(async () => (await text(page, "#error")) === HOSTILE, "the error again");

    host.on("auth_action:profile", () => null);
    await page.clock.runFor(2000);
    await host.waitForCalls("auth_action:profile", 3);
    await settle();
    assert.equal(await text(page, "#error"), HOSTILE);
    assert.equal(await isHidden(page, "#error"), false);
  });
});

export const code = group((openLogin) => {
  test("a sent code moves to the code step and locks resending for 60 s", async (t) => {
    const host = loginHost();
    const { page } = await openLogin(t, host);
    // Off the once-a-second tick, so that the countdown's rounding shows.
    await page.clock.runFor(300);
    await enterCodeStep(page, "Ada@Example.COM");

    assert.deepEqual(host.callsOf("auth_action:requestCode").map((c) => c.args), [
      { action: "requestCode", email: "Ada@Example.COM" },
    ]);
    assert.deepEqual(await formState(page), {
      form: true, account: false, verification: true, resend: true, change: true, submit: "Verify and sign in",
      close: "Cancel", codeRequired: true, code: "", email: "Ada@Example.COM", emailReadOnly: true,
      status: "Code sent to ada@example.com.", error: null,
    });
    assert.equal(await focusedId(page), "code");

    const resend = async () => [await text(page, "#resend"), await isDisabled(page, "#resend")];
    assert.deepEqual(await resend(), ["Resend in 60s", true]);
    await page.clock.runFor(700);
    assert.deepEqual(await resend(), ["Resend in 60s", true]);
    await page.clock.runFor(1000);
    assert.deepEqual(await resend(), ["Resend in 59s", true]);
    await page.clock.runFor(58000);
    assert.deepEqual(await resend(), ["Resend in 1s", true]);
    // The lock ended 300 ms ago; the label changes at the tick after that.
    await page.clock.runFor(1000);
    assert.deepEqual(await resend(), ["Resend code", false]);

    // Resending asks again and starts a new lock.
    await page.click("#resend");
    await host.waitForCalls("auth_action:requestCode", 2);
    await until(async () => (await text(page, "#resend")) === "Resend in 60s", "a new lock");
  });

  test("a failed resend leaves the lock as it was", async (t) => {
    const host = loginHost();
    const { page } = await openLogin(t, host);
    await enterCodeStep(page);
    await page.clock.runFor(60000);
    host.on("auth_action:requestCode", () => refuse("Too many attempts. Wait a minute and try again."));
    await page.click("#resend");
    await until(async () => !(await isHidden(page, "#error")), "the error");
    assert.equal(await text(page, "#error"), "Too many attempts. Wait a minute and try again.");
    assert.deepEqual([await text(page, "#resend"), await isDisabled(page, "#resend")], ["Resend code", false]);
    assert.equal(await text(page, "#submit"), "Verify and sign in");
  });

  test("a verified code empties the field and asks the host to close the window", async (t) => {
    const host = loginHost();
    const { page } = await openLogin(t, host);
    await enterCodeStep(page);
    await page.fill("#code", "123456");
    await page.press("#code", "Enter");
    await host.waitForCalls("auth_action:close", 1);
    assert.deepEqual(host.calls.filter((c) => c.args.action !== "profile").map((c) => c.args), [
      { action: "requestCode", email: "ada@example.com" },
      { action: "verifyCode", email: "ada@example.com", code: "123456" },
      { action: "close" },
    ]);
    assert.equal(await page.inputValue("#code"), "");
  });

  const failures = [
    // The code stays after a refused verification; it is emptied once verified.
    {
      name: "verifyCode refused", key: "auth_action:verifyCode",
      message: "The email or code is invalid or has expired.", code: "123456", closes: 0,
    },
    {
      name: "close refused after verifying", key: "auth_action:close",
      message: "Sign-in is only available in the local login window", code: "", closes: 1,
    },
  ];
  for (const { name, key, message, code, closes } of failures) {
    test(`${name}: the message shows and the page stays in the code step`, async (t) => {
      const host = loginHost({ [key]: () => refuse(message) });
      const { page } = await openLogin(t, host);
      await enterCodeStep(page);
      await page.fill("#code", "123456");
      await page.click("#submit");
      await until(async () => !(await isHidden(page, "#error")), "the error");
      const state = await formState(page);
      assert.equal(state.error, message);
      assert.equal(state.submit, "Verify and sign in");
      assert.equal(state.code, code);
      assert.equal(host.callsOf("auth_action:close").length, closes);
      assert.equal(await isDisabled(page, "#submit"), false);
    });
  }

  const invalid = [
    { name: "empty address", step: "address", email: "", code: "" },
    { name: "malformed address", step: "address", email: "not-an-address", code: "" },
    { name: "empty code", step: "code", email: "ada@example.com", code: "" },
    { name: "short code", step: "code", email: "ada@example.com", code: "12345" },
    { name: "code with a letter", step: "code", email: "ada@example.com", code: "12a456" },
  ];
  for (const { name, step, email, code } of invalid) {
    test(`the browser's form check stops a submission (${name})`, async (t) => {
      const host = loginHost();
      const { page } = await openLogin(t, host);
      if (step === "code") await enterCodeStep(page, email);
      if (step === "code") await page.fill("#code", code);
      else await page.fill("#email", email);
      const before = host.calls.length;
      await page.click("#submit");
      await page.press(step === "code" ? "#code" : "#email", "Enter");
      await settle();
      assert.deepEqual(host.calls.slice(before), []);
      assert.equal(new URL(page.url()).pathname, "/login.html");
      assert.equal(new URL(page.url()).search, "");
    });
  }
});

export const steps = group((openLogin) => {
  test("while a step is in flight, other steps are dropped but closing still works", async (t) => {
    const pending = deferred();
    const host = loginHost({ "auth_action:requestCode": () => pending.promise });
    const { page } = await openLogin(t, host);
    await page.fill("#email", "ada@example.com");
    await page.click("#submit");
    await host.waitForCalls("auth_action:requestCode", 1);
    await settle(50);

    assert.equal(await isDisabled(page, "#submit"), true);
    await page.click("#retry");
    await page.click("#submit", { force: true });
    await page.press("#email", "Enter");
    await page.keyboard.press("Escape");
    await page.click("#close");
    await host.waitForCalls("auth_action:close", 2);
    assert.deepEqual(host.calls.filter((c) => c.args.action !== "profile").map((c) => c.args.action), [
      "requestCode", "close", "close",
    ]);

    pending.resolve(null);
    await until(async () => (await text(page, "#submit")) === "Verify and sign in", "the code step");
    assert.equal(await isDisabled(page, "#submit"), false);
    assert.equal(await isDisabled(page, "#change"), false);
  });

  test("a different e-mail goes back to the address step; the host's lock refusal is shown", async (t) => {
    const host = loginHost();
    const { page } = await openLogin(t, host);
    await enterCodeStep(page);
    await page.fill("#code", "12");
    await page.click("#change");
    assert.deepEqual(await formState(page), { ...ADDRESS_STEP, email: "ada@example.com" });
    assert.equal(await focusedId(page), "email");

    host.on("auth_action:requestCode", () => refuse("Wait a minute before requesting another code"));
    await page.fill("#email", "bob@example.com");
    await page.click("#submit");
    await until(async () => !(await isHidden(page, "#error")), "the error");
    assert.deepEqual(await formState(page), {
      ...ADDRESS_STEP, email: "bob@example.com", error: "Wait a minute before requesting another code",
    });
  });

  const retries = [
    { name: "nothing saved", answer: () => null, error: "No saved session. Request an email code to sign in.", closes: 0 },
    { name: "a saved sign-in", answer: () => ({ id: "u", name: "Ada", email: "a@b.c" }), error: null, closes: 1 },
    {
      name: "an expired sign-in", answer: () => refuse("Your session has expired. Sign in again."),
      error: "Your session has expired. Sign in again.", closes: 0,
    },
  ];
  for (const { name, answer, error, closes } of retries) {
    test(`retry connection with ${name}`, async (t) => {
      const host = loginHost({ "auth_action:retry": answer });
      const { page } = await openLogin(t, host);
      await page.click("#retry");
      await host.waitForCalls("auth_action:retry", 1);
      await until(async () => !(await isDisabled(page, "#submit")), "the step's end");
      await settle();
      assert.equal((await formState(page)).error, error);
      assert.equal(host.callsOf("auth_action:close").length, closes);
      assert.deepEqual(host.callsOf("auth_action:retry")[0].args, { action: "retry" });
    });
  }

  test("signing out returns to the address step with the address kept and editable", async (t) => {
    const pending = deferred();
    const host = loginHost();
    const { page } = await openLogin(t, host);
    await enterCodeStep(page);
    await page.fill("#code", "654321");

    // Signed in meanwhile (say, from another window): the code step survives the change of view.
    host.state.user = { id: "u", name: "Ada", email: "ada@example.com" };
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(async () => !(await isHidden(page, "#account")), "the signed-in view");

    host.on("auth_action:logout", () => pending.promise);
    await page.click("#logout");
    await host.waitForCalls("auth_action:logout", 1);
    assert.equal(await isDisabled(page, "#logout"), true);
    host.state.user = null;
    pending.resolve(null);

    await until(async () => !(await isHidden(page, "#form")), "the sign-in form");
    assert.deepEqual(await formState(page), { ...ADDRESS_STEP, email: "ada@example.com" });
    assert.equal(await isDisabled(page, "#logout"), false);
    assert.deepEqual(host.callsOf("auth_action:logout")[0].args, { action: "logout" });
  });

  test("a refused sign-out shows the message and enables the button again", async (t) => {
    const host = loginHost({ "auth_action:logout": () => refuse("Cannot remove stored sign-in credentials") });
    host.state.user = { id: "u", name: "Ada", email: "ada@example.com" };
    const { page } = await openLogin(t, host);
    await until(async () => !(await isHidden(page, "#account")), "the signed-in view");
    await page.click("#logout");
    await until(async () => !(await isHidden(page, "#error")), "the error");
    assert.equal(await text(page, "#error"), "Cannot remove stored sign-in credentials");
    assert.equal(await isDisabled(page, "#logout"), false);
    assert.equal(await isHidden(page, "#account"), false);
  });

  test("failures of the footer button and Escape are not shown", async (t) => {
    const host = loginHost({ "auth_action:close": () => refuse("no window") });
    const { page } = await openLogin(t, host);
    await page.click("#close");
    await page.keyboard.press("Escape");
    await host.waitForCalls("auth_action:close", 2);
    await settle();
    assert.equal(await isHidden(page, "#error"), true);
    assert.deepEqual(host.callsOf("auth_action:close").map((c) => c.args), [{ action: "close" }, { action: "close" }]);
  });
});
