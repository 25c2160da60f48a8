"use strict";

// The start-up log window of one service: follows the log while the window is open. Pages receive no
// host events, so the log is asked for again at intervals.
(function () {
  const REFRESH_INTERVAL_MS = 1500;
  // A reader this close to the end is carried along to the new end.
  const FOLLOW_SLACK_PX = 30;
  const EMPTY_LOG = "No output yet.";

  const status = document.getElementById("status");
  const worktree = document.getElementById("worktree");
  const error = document.getElementById("error");
  const output = document.getElementById("log-output");
  const logPath = document.getElementById("log-path");

  const serviceId = new URLSearchParams(window.location.search).get("id");
  let refreshing = false;

  function asText(value) {
    return value === null || value === undefined ? "" : String(value);
  }

  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    try {
      if (serviceId === null) throw new Error("Missing service id.");
      const answer = await window.tolvane.invoke("read_service_log", { id: serviceId });
      worktree.textContent = asText(answer.worktree);
      logPath.textContent = asText(answer.path);
      const word = asText(answer.status);
      status.textContent = word;
      status.className = "badge " + word;

      const atEnd = output.scrollTop + output.clientHeight >= output.scrollHeight - FOLLOW_SLACK_PX;
      const text = asText(answer.text);
      const shown = text === "" ? EMPTY_LOG : text;
      // Rewriting an unchanged log would lose the reader's selection and scroll position.
      if (output.textContent !== shown) {
        output.textContent = shown;
        if (atEnd) output.scrollTop = output.scrollHeight;
      }
      error.hidden = true;
    } catch (failure) {
      // What was shown before stays; the next tick tries again.
      error.textContent = String(failure);
      error.hidden = false;
    } finally {
      refreshing = false;
    }
  }

  refresh();
  setInterval(refresh, REFRESH_INTERVAL_MS);
})();
