"use strict";

// The sign-in window: e-mail code sign-in, the signed-in account, sign-out and restoring a saved
// sign-in. Pages receive no host events, so the sign-in state is asked for again at intervals.
(function () {
  const PROFILE_INTERVAL_MS = 2000;
  const CONTROLS_INTERVAL_MS = 1000;
  // The host refuses another code request for the same time.
  const RESEND_LOCK_MS = 60000;
  const NO_SAVED_SESSION = "No saved session. Request an email code to sign in.";

  const element = (id) => document.getElementById(id);
  const error = element("error");
  const account = element("account");
  const current = element("current");
  const logout = element("logout");
  const form = element("form");
  const email = element("email");
  const verification = element("verification");
  const code = element("code");
  const status = element("status");
  const submit = element("submit");
  const resend = element("resend");
  const change = element("change");
  const retry = element("retry");
  const close = element("close");

  let verifying = false;
  let busy = false;
  let until = 0;

  function auth(action, fields) {
    return window.tolvane.invoke("auth_action", Object.assign({ action: action }, fields));
  }

  function showFailure(failure) {
    // Host text is shown as text, never as markup.
    error.textContent = String(failure);
    error.hidden = false;
  }

  function clearFailure() {
    error.textContent = "";
    error.hidden = true;
  }

  function updateControls() {
    const now = Date.now();
    const locked = now < until;
    submit.disabled = busy;
    resend.disabled = busy || locked;
    change.disabled = busy;
    resend.textContent = locked ? "Resend in " + Math.ceil((until - now) / 1000) + "s" : "Resend code";
  }

  function showProfile(user) {
    if (user === null || user === undefined) {
      account.hidden = true;
      form.hidden = false;
      close.textContent = "Cancel";
      return;
    }
    const who = (typeof user === "object" && (user.email || user.name)) || "";
    current.textContent = "Signed in as " + who + ". Sign out first to use another account.";
    account.hidden = false;
    form.hidden = true;
    close.textContent = "Done";
  }

  // Not serialised with the steps: each answer is applied as it arrives.
  async function refreshProfile() {
    try {
      showProfile(await auth("profile"));
    } catch (failure) {
      showFailure(failure);
    }
  }

  async function runStep(step) {
    if (busy) return;
    busy = true;
    clearFailure();
    updateControls();
    try {
      await step();
    } catch (failure) {
      showFailure(failure);
    } finally {
      busy = false;
      updateControls();
    }
  }

  function closeWindow() {
    // The host closes the window; a failure here is not shown.
    auth("close").catch(() => {});
  }

  async function sendCode() {
    await auth("requestCode", { email: email.value });
    verifying = true;
    until = Date.now() + RESEND_LOCK_MS;
    verification.hidden = false;
    resend.hidden = false;
    change.hidden = false;
    code.required = true;
    email.readOnly = true;
    submit.textContent = "Verify and sign in";
    status.textContent = "Code sent to " + email.value.trim().toLowerCase() + ".";
    code.focus();
  }

  async function verifyCode() {
    await auth("verifyCode", { email: email.value, code: code.value });
    code.value = "";
    await auth("close");
  }

  function useDifferentEmail() {
    verifying = false;
    verification.hidden = true;
    resend.hidden = true;
    change.hidden = true;
    code.required = false;
    code.value = "";
    email.readOnly = false;
    email.focus();
    submit.textContent = "Send code";
    status.textContent = "";
    clearFailure();
  }

  async function retrySavedSession() {
    const user = await auth("retry");
    if (user === null || user === undefined) {
      showFailure(NO_SAVED_SESSION);
      return;
    }
    await auth("close");
  }

  async function signOut() {
    logout.disabled = true;
    try {
      await auth("logout");
      useDifferentEmail();
      await refreshProfile();
    } finally {
      logout.disabled = false;
    }
  }

  form.addEventListener("submit", (event) => {
    // The browser has checked the fields' constraints already; a submission never navigates.
    event.preventDefault();
    runStep(verifying ? verifyCode : sendCode);
  });
  resend.addEventListener("click", () => runStep(sendCode));
  change.addEventListener("click", () => {
    if (!busy) useDifferentEmail();
  });
  retry.addEventListener("click", () => runStep(retrySavedSession));
  logout.addEventListener("click", () => runStep(signOut));
  close.addEventListener("click", closeWindow);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeWindow();
  });
  window.addEventListener("focus", refreshProfile);

  updateControls();
  refreshProfile();
  setInterval(updateControls, CONTROLS_INTERVAL_MS);
  setInterval(refreshProfile, PROFILE_INTERVAL_MS);
})();
