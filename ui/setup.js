"use strict";

// The add-workspace window: choose a folder, confirm that it is trusted, have the host set it up.
(function () {
  const directoryText = document.getElementById("directory");
  const choose = document.getElementById("choose");
  const consent = document.getElementById("consent");
  const error = document.getElementById("error");
  const initialize = document.getElementById("initialize");
  const success = document.getElementById("success");

  // The button's label at load (text and decorative arrow), given back after each set-up.
  const initialLabel = Array.from(initialize.childNodes, (node) => node.cloneNode(true));

  let directory = null;
  let busy = false;

  function update() {
    initialize.disabled = busy || directory === null || !consent.checked;
    choose.disabled = busy;
    consent.disabled = busy;
  }

  function showFailure(failure) {
    // Host text is shown as text, never as markup.
    error.textContent = String(failure);
    error.hidden = false;
  }

  function setup(action, args) {
    return window.tolvane.invoke("onboarding_action", Object.assign({ action: action }, args));
  }

  async function chooseDirectory() {
    if (busy) return;
    busy = true;
    update();
    error.hidden = true;
    try {
      const path = await setup("chooseDirectory");
      // A cancelled chooser answers null and changes nothing.
      if (typeof path === "string" && path !== "") {
        directory = path;
        directoryText.textContent = path;
        consent.checked = false;
        success.hidden = true;
      }
    } catch (failure) {
      showFailure(failure);
    } finally {
      busy = false;
      update();
    }
  }

  async function initializeWorkspace() {
    if (busy || directory === null || !consent.checked) return;
    busy = true;
    update();
    error.hidden = true;
    success.hidden = true;
    initialize.textContent = "Preparing workspace…";
    try {
      await setup("initialize", { path: directory });
      success.hidden = false;
      consent.checked = false;
    } catch (failure) {
      // Folder and consent stay, so the user can try again at once.
      showFailure(failure);
    } finally {
      busy = false;
      initialize.replaceChildren(...initialLabel.map((node) => node.cloneNode(true)));
      update();
    }
  }

  choose.addEventListener("click", chooseDirectory);
  initialize.addEventListener("click", initializeWorkspace);
  consent.addEventListener("change", update);
  update();
})();
