"use strict";

// The first-run window: add a first workspace, or postpone the welcome.
(function () {
  const begin = document.getElementById("begin");
  const later = document.getElementById("later");
  const error = document.getElementById("error");

  async function choose(action) {
    error.hidden = true;
    begin.disabled = true;
    later.disabled = true;
    try {
      await window.tolvane.invoke("onboarding_action", { action: action });
    } catch (failure) {
      // Host text is shown as text, never as markup.
      error.textContent = String(failure);
      error.hidden = false;
    } finally {
      begin.disabled = false;
      later.disabled = false;
    }
  }

  begin.addEventListener("click", () => choose("setup"));
  later.addEventListener("click", () => choose("dismiss"));
})();
