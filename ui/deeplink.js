"use strict";

// The confirmation window of a shared-workspace link. Everything shown comes from the link and is
// untrusted: it goes into the page as plain text only.
(function () {
  const cancel = document.getElementById("cancel");
  const open = document.getElementById("open");
  const error = document.getElementById("error");

  // (element id, field of the "read" answer), in the order they are filled.
  const FIELDS = [
    ["endpoint", "endpoint"],
    ["workspace", "workspace"],
    ["link", "link"],
    ["warning", "warning"],
    ["description", "description"],
    ["local-notice", "localNotice"],
  ];

  // Set when a decision is sent; cleared only when that call fails.
  let busy = false;

  function confirmation(action) {
    return window.tolvane.invoke("deeplink_action", { action: action });
  }

  function showFailure(failure) {
    error.textContent = String(failure);
    error.hidden = false;
  }

  async function load() {
    try {
      const details = await confirmation("read");
      for (const [id, field] of FIELDS) {
        const value = details !== null && typeof details === "object" ? details[field] : undefined;
        document.getElementById(id).textContent = value === null || value === undefined ? "" : String(value);
      }
      if (!busy) open.disabled = false;
      // Enter must never open the workspace by default.
      cancel.focus();
    } catch (failure) {
      showFailure(failure);
    }
  }

  async function decide(action) {
    if (busy || (action === "open" && open.disabled)) return;
    busy = true;
    open.disabled = true;
    cancel.disabled = true;
    try {
      // On success the host closes the window; the page stays busy until then.
      await confirmation(action);
    } catch (failure) {
      showFailure(failure);
      // After an uncertain result consent is never offered again: only cancel remains.
      cancel.disabled = false;
      busy = false;
    }
  }

  cancel.addEventListener("click", () => decide("cancel"));
  open.addEventListener("click", () => decide("open"));
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    decide("cancel");
  });

  cancel.focus();
  load();
})();
