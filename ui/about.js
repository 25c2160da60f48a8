"use strict";

// The about window: shows the running version, asked for at every load, and closes on Done.
(function () {
  const version = document.getElementById("version");
  const close = document.getElementById("close");
  const error = document.getElementById("error");

  function showFailure(failure) {
    // Host text is shown as text, never as markup.
    error.textContent = String(failure);
    error.hidden = false;
  }

  async function loadVersion() {
    try {
      const info = await window.tolvane.invoke("about_action", { action: "info" });
      const text = info !== null && typeof info === "object" ? info.version : undefined;
      version.textContent = typeof text === "string" && text !== "" ? "Version " + text : "Version unavailable";
    } catch (failure) {
      version.textContent = "Version unavailable";
      showFailure(failure);
    }
  }

  close.addEventListener("click", async () => {
    try {
      await window.tolvane.invoke("about_action", { action: "close" });
    } catch (failure) {
      showFailure(failure);
    }
  });

  loadVersion();
})();
