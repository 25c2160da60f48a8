// Headless Chromium driven line by line, so that a shell script keeps one page (and its WebSocket) open
// across the steps of a scenario. One command a line on standard input, one answer line on standard
// output ("OK ..." or "ERROR ..."):
//   open URL            load URL; "OK status ttfb_ms" (time from the start of the navigation to the
//                       first byte of the answer)
//   live                wait until the fixture page's WebSocket is open
//   count               "OK n": the "reload" messages the page has received so far
//   reloads N           wait until the page has received N "reload" messages; "OK count"
//   text URL            load URL; "OK status first-line-of-the-body"
// Every wait is bounded by WAIT_MS.
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, "../ui/node_modules/playwright-core/index.mjs"));

const WAIT_MS = Number(process.env.BROWSER_WAIT_MS || 20000);
const browser = await chromium.launch({
  executablePath: process.env.TOLVANE_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-proxy-server"],
});
const page = await browser.newPage();
page.setDefaultTimeout(WAIT_MS);

async function run(line) {
  const [command, ...rest] = line.trim().split(/\s+/);
  const arg = rest.join(" ");
  switch (command) {
    case "open": {
      const response = await page.goto(arg, { waitUntil: "load" });
      const ttfb = await page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        return Math.round(nav.responseStart - nav.startTime);
      });
      return `OK ${response ? response.status() : 0} ${ttfb}`;
    }
    case "live":
      await page.waitForFunction(() => document.getElementById("state")?.textContent === "live");
      return "OK";
    case "count":
      return `OK ${await page.evaluate(() => window.reloads ?? 0)}`;
    case "reloads": {
      const want = Number(arg);
      await page.waitForFunction((n) => window.reloads >= n, want);
      return `OK ${await page.evaluate(() => window.reloads)}`;
    }
    case "text": {
      const response = await page.goto(arg, { waitUntil: "load" });
      const body = (await page.evaluate(() => document.body?.innerText ?? "")).split("\n")[0];
      return `OK ${response ? response.status() : 0} ${body}`;
    }
    default:
      return `ERROR unknown command ${command}`;
  }
}

const input = readline.createInterface({ input: process.stdin });
console.log("BROWSER_READY");
for await (const line of input) {
  if (!line.trim()) continue;
  let answer;
  try {
    answer = await run(line);
  } catch (error) {
    answer = `ERROR ${String(error.message || error).split("\n")[0]}`;
  }
  console.log(answer);
}
await browser.close();
