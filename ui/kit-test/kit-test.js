"use strict";

// Exercises the page bridge and reports to the host through `kit_report`.
const results = {};

function mark(id, ok, detail) {
  results[id] = { ok: ok, detail: String(detail) };
  const item = document.getElementById(id);
  item.className = ok ? "pass" : "fail";
  item.textContent += " — " + detail;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function expectRejection(call, text) {
  try {
    const value = await call;
    return { ok: false, detail: "resolved with " + JSON.stringify(value) };
  } catch (error) {
    return { ok: error === text, detail: String(error) };
  }
}

async function checkEvent() {
  const received = new Promise((resolve) => {
    window.tolvane
      .listen("kit-test-event", (event) => resolve(event.payload))
      .then(() => window.tolvane.invoke("kit_emit", {}))
      .catch((error) => resolve({ error: String(error) }));
  });
  const payload = await Promise.race([received, sleep(5000).then(() => ({ error: "no event" }))]);
  mark("event", payload !== null && payload.n === 42, JSON.stringify(payload));
}

async function main() {
  try {
    const answer = await window.tolvane.invoke("kit_echo", { text: "ping" });
    mark("round-trip", answer !== null && answer.echo === "ping", JSON.stringify(answer));
  } catch (error) {
    mark("round-trip", false, error);
  }

  let outcome = await expectRejection(window.tolvane.invoke("x", {}), "Command x not found");
  mark("not-found", outcome.ok, outcome.detail);

  outcome = await expectRejection(
    window.tolvane.invoke("kit:clipboard.write_text", { text: "secret" }),
    "Command kit:clipboard.write_text not allowed by ACL");
  mark("acl", outcome.ok, outcome.detail);

  await checkEvent();

  location.href = "http://127.0.0.1:8123/escape";
  await sleep(700);
  mark("navigation", location.protocol === "tolvane-app:", location.href);

  const passed = Object.values(results).every((result) => result.ok);
  document.getElementById("summary").textContent = passed ? "All checks passed" : "Some checks failed";
  await window.tolvane.invoke("kit_report", { results: results });
}

main();
