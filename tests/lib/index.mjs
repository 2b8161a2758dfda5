// The core of the test helpers, shared by the end-to-end, Wine and
// front-end tests: waiting on an event (wait.mjs), private folders
// (sandbox.mjs), the web server's token (token.mjs), frames written by
// hand (frames.mjs), page sockets (websocket.mjs), the MCP client
// (mcp.mjs), the program's test mode (test_web.mjs), processes and their
// end (process.mjs), images (images.mjs) and what a failing test prints
// (failure_log.mjs). The modules beside it
// build on these for one subject each: the page in Chromium (page.mjs),
// tmux (tmux.mjs, tui_client.mjs, tui_screen.mjs), the Copilot edition
// (copilot.mjs), hostile input (hostile.mjs), the updater (update.mjs),
// X and the viewer (x11.mjs), descriptors (descriptors.mjs), Wine
// (wine.mjs) and the page scripts in a fake window (fake_window.mjs).
export { until, sleep, WAIT_MS } from './wait.mjs';
export { recordLog, watchBrowserLogs } from './failure_log.mjs';
export { makeSandbox, tempRoot, portFileOf, STAND_IN_SESSION } from './sandbox.mjs';
export { tokenFor, tokenHeaders, tokenLine, withToken, rawFetch, RawWebSocket, readToken, legacyCookieName, TOKEN_HEADER } from './token.mjs';
export { frame, lengthPrefix, parseFrame, readFrame, wsFrame } from './frames.mjs';
export { pageSocket, rawWs } from './websocket.mjs';
export { connectMcp, startMcp } from './mcp.mjs';
export { startTestWeb } from './test_web.mjs';
export {
  BIN,
  childPids,
  ended,
  commandLineOf,
  exitOf,
  freePort,
  groupMembers,
  run,
  runToEnd,
  running,
  startLines,
  startRaw,
  stopChild,
  stopGroup,
  waitGone,
} from './process.mjs';
export { BMP_2x1, BROKEN_JPEG, GIF_1x1, jpegSize, makePng, picture, png, rgbPng } from './images.mjs';
