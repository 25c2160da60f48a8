// The application's pages in headless Chromium, against a scripted stand-in for the host. One browser
// serves every group; each group has a browser page of its own, and groups run side by side, since
// most of a test's time is spent waiting for the browser. Select groups with --test-name-pattern.
import { describe } from "node:test";
import { availableParallelism } from "node:os";

import deeplink from "./cases/deeplink.mjs";
import frame from "./cases/frame.mjs";
import log from "./cases/log.mjs";
import * as login from "./cases/login.mjs";
import setup from "./cases/setup.mjs";
import styles from "./cases/styles.mjs";
import welcomeAbout from "./cases/welcome_about.mjs";

// Inside a group the tests share one browser page, so they run one after the other (nested groups
// would otherwise inherit the outer concurrency).
const ONE_AT_A_TIME = { concurrency: 1 };
const GROUPS_AT_ONCE = Math.min(4, Math.max(2, availableParallelism()));

describe("pages", { concurrency: GROUPS_AT_ONCE }, () => {
  describe("sign-in page: view", ONE_AT_A_TIME, login.view);
  describe("sign-in page: sending and verifying a code", ONE_AT_A_TIME, login.code);
  describe("sign-in page: steps", ONE_AT_A_TIME, login.steps);
  describe("every page", ONE_AT_A_TIME, frame);
  describe("page styles", ONE_AT_A_TIME, styles);
  describe("workspace set-up page", ONE_AT_A_TIME, setup);
  describe("welcome and about pages", ONE_AT_A_TIME, welcomeAbout);
  describe("shared-workspace confirmation page", ONE_AT_A_TIME, deeplink);
  describe("service log page", ONE_AT_A_TIME, log);
});
