// The feedback page's extras against the real binary: auto-submit, the
// after-submit command, the page's session timeout, prompt templates and
// desktop notifications.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp, until } from '../lib/index.mjs';
import { skip, openPage, waitForPage, readProfile, writeProfile, watchSockets, feedbackState, pauseClock, advanceUntil, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

const waitingFor = (page, text) =>
  waitForPage(page, (t) => window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback' && document.getElementById('combinedSummaryContent').textContent.includes(t), text);

// An open prompt dialog that has taken the focus (it moves it to its first
// field shortly after opening; typing before that would land elsewhere).
const dialogReady = (page) => waitForPage(page, () => !!document.querySelector('#promptModal.show') && document.activeElement?.id === 'promptName');

// Adds a prompt through the Settings tab's dialog.
async function addPrompt(page, name, content) {
  await page.click('#promptAddBtn');
  await dialogReady(page);
  await page.fill('#promptName', name);
  await page.fill('#promptContent', content);
  await page.click('#promptModal [data-action="save"]');
  await waitForPage(page, (n) => !document.getElementById('promptModal') && [...document.querySelectorAll('.prompt-settings-name')].some((el) => el.textContent.includes(n)), name);
}

const storedPrompts = (box) => readProfile(box, 'ui_settings.json')?.promptSettings?.prompts || [];
const promptItem = (name) => `.prompt-settings-item:has(.prompt-settings-name:text-is("${name}"))`;

describe('page periphery', { skip }, () => {
  test('a prompt chosen for auto-submit answers the agent; typed text holds the countdown', async () => {
    const s = await startMcp();
    try {
      const first = s.call({ project_directory: s.box.root, summary: 'auto one' });
      await s.shown(1);
      let frames;
      // The countdowns run on the page clock, which stands still while the
      // test looks and types: a slow machine cannot end them early.
      const view = await openPage(browser(), s.opened()[0], {
        setup: async (_, page) => {
          frames = watchSockets(page);
          await page.clock.install();
        },
      });
      const { page } = view;
      await page.click('.tab-button[data-tab="settings"]');
      await addPrompt(page, 'Carry on', 'Please carry on with the plan.');
      await page.fill('#autoSubmitTimeout', '2');
      await page.dispatchEvent('#autoSubmitTimeout', 'change');
      const id = await page.evaluate(() => window.feedbackApp.promptManager.getAllPrompts()[0].id);
      await page.selectOption('#autoSubmitPromptSelect', id);
      await pauseClock(page);
      await page.click('#autoSubmitToggle');
      await waitForPage(page, () => getComputedStyle(document.getElementById('countdownDisplay')).display !== 'none');
      assert.match(await page.textContent('#autoSubmitStatus .button-text'), /\(2秒\)$/);
      assert.equal(await page.textContent('#countdownTimer'), '00:02');
      await advanceUntil(page, () => document.getElementById('countdownTimer').textContent === '00:01');
      assert.equal(await feedbackState(page), 'waiting_for_feedback');
      // At zero the prompt goes out.
      await advanceUntil(page, () => window.feedbackApp.uiManager.getFeedbackState() !== 'waiting_for_feedback');
      await page.clock.resume();
      const r1 = await first;
      assert.equal(r1.content[0].text, '=== 用户反馈 ===\nPlease carry on with the plan.');
      await waitForPage(page, () => window.feedbackApp.uiManager.getFeedbackState() === 'feedback_submitted');
      await waitForPage(page, () => getComputedStyle(document.getElementById('countdownDisplay')).display === 'none');
      const stored = await until(() => {
        const settings = readProfile(s.box, 'ui_settings.json');
        return settings?.autoSubmitEnabled === true && settings;
      }, 'auto-submit stored');
      assert.deepEqual([stored.autoSubmitEnabled, stored.autoSubmitTimeout, stored.autoSubmitPromptId], [true, 2, id]);

      // The next request starts a fresh countdown; typing holds it.
      await page.fill('#autoSubmitTimeout', '4');
      await page.dispatchEvent('#autoSubmitTimeout', 'change');
      await pauseClock(page);
      const second = s.call({ project_directory: s.box.root, summary: 'auto two' });
      await until(() => frames.received.some((f) => f.session_info?.summary === 'auto two'), 'the second request on the page');
      await advanceUntil(
        page,
        () =>
          window.feedbackApp.uiManager.getFeedbackState() === 'waiting_for_feedback' &&
          document.getElementById('combinedSummaryContent').textContent.includes('auto two') &&
          getComputedStyle(document.getElementById('countdownDisplay')).display !== 'none',
      );
      await page.click('.tab-button[data-tab="combined"]');
      await page.click('#combinedFeedbackText');
      await page.keyboard.type('my own words');
      await advanceUntil(page, () => document.getElementById('countdownDisplay').classList.contains('paused'));
      const held = await page.textContent('#countdownTimer');
      assert.match(held, /^00:0[34]$/);
      // Well past the countdown's end: held, the text untouched, nothing sent.
      await page.clock.runFor(6000);
      assert.equal(await page.textContent('#countdownTimer'), held);
      assert.equal(await page.inputValue('#combinedFeedbackText'), 'my own words');
      assert.equal(await feedbackState(page), 'waiting_for_feedback');
      await page.clock.resume();
      await page.keyboard.press('Control+Enter');
      // Had the prompt gone out, it would have been the answer.
      assert.equal((await second).content[0].text, '=== 用户反馈 ===\nmy own words');
      const answers = () => frames.sent.filter((f) => f.type === 'submit_feedback').map((f) => f.feedback);
      await until(() => answers().length === 2, 'both answers seen on the socket');
      assert.deepEqual(answers(), ['Please carry on with the plan.', 'my own words']);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('the after-submit command runs once in the project folder and its output reaches the session log', async () => {
    const s = await startMcp();
    try {
      writeProfile(s.box, 'ui_settings.json', { autoCommandEnabled: true, commandOnFeedbackSubmit: 'pwd', commandOnNewSession: '' });
      const call = s.call({ project_directory: s.box.root, summary: 'command' });
      await s.shown(1);
      let frames;
      const view = await openPage(browser(), s.opened()[0], { clock: true, setup: (_, page) => void (frames = watchSockets(page)) });
      const { page } = view;
      await page.fill('#combinedFeedbackText', 'run it');
      await page.click('#submitBtn');
      await call;
      const output = await until(() => frames.received.find((f) => f.type === 'command_output'), 'command output');
      assert.deepEqual(output, { command: 'pwd', completed: true, exit_code: 0, stderr: '', stdout: s.box.root + '\n', type: 'command_output' });
      const current = JSON.parse((await s.get('/api/current-session')).text);
      assert.equal(current.command_logs, `$ pwd\n${s.box.root}\n\n[退出码: 0]`);
      // Past a few rounds of the after-submit poll (on the page clock) and
      // what the server answered them: still once.
      await view.runTimers(6000);
      await view.barrier();
      assert.deepEqual(await view.sent('run_command'), [{ type: 'run_command', command: 'pwd' }]);
      assert.equal(frames.received.filter((f) => f.type === 'command_output').length, 1);
      assert.equal(await feedbackState(page), 'feedback_submitted');
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('the session timeout of the page ends the exchange with the timeout answer', async () => {
    const s = await startMcp();
    try {
      writeProfile(s.box, 'ui_settings.json', { sessionTimeoutEnabled: true, sessionTimeoutSeconds: 300 });
      const call = s.call({ project_directory: s.box.root, summary: 'timing out' });
      await s.shown(1);
      let frames;
      const view = await openPage(browser(), s.opened()[0], {
        setup: async (_, page) => {
          frames = watchSockets(page);
          await page.clock.install();
        },
      });
      const { page } = view;
      await waitForPage(page, () => getComputedStyle(document.getElementById('sessionTimeoutDisplay')).display !== 'none');
      // From here the countdown moves only with the page clock.
      await pauseClock(page);
      const shown = await page.textContent('#sessionTimeoutTimer');
      assert.match(shown, /^0[45]:\d\d$/);
      const [m, sec] = shown.split(':').map(Number);
      const left = m * 60 + sec;
      const pad = (n) => String(n).padStart(2, '0');
      await page.clock.runFor(250000);
      assert.equal(await page.textContent('#sessionTimeoutTimer'), `00:${pad(left - 250)}`);
      assert.equal(await page.evaluate(() => document.getElementById('sessionTimeoutDisplay').classList.contains('countdown-warning')), true);
      await page.clock.runFor((left - 250 + 2) * 1000);
      await page.clock.resume();
      const result = await call;
      assert.equal(result.content[0].text, '=== 用户反馈 ===\n用户会话超时');
      assert.equal(frames.sent.filter((f) => f.type === 'user_timeout').length, 1);
      assert.deepEqual(frames.sent.filter((f) => f.type === 'submit_feedback'), []);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('prompts are added, edited, deleted and inserted at the caret', async () => {
    const s = await startMcp();
    const call = s.call({ project_directory: s.box.root, summary: 'prompts' });
    call.catch(() => {});
    try {
      await s.shown(1);
      const view = await openPage(browser(), s.opened()[0]);
      const { page } = view;
      page.on('dialog', (dialog) => dialog.accept());
      await page.click('.tab-button[data-tab="settings"]');
      await addPrompt(page, 'Greeting', 'Hello there');
      await addPrompt(page, 'Bye', 'Goodbye');
      await until(() => storedPrompts(s.box).length === 2, 'two prompts stored');

      // Edit: the dialog comes pre-filled.
      await page.click(`${promptItem('Greeting')} .edit-prompt-btn`);
      await dialogReady(page);
      assert.deepEqual([await page.inputValue('#promptName'), await page.inputValue('#promptContent')], ['Greeting', 'Hello there']);
      await page.fill('#promptContent', 'Hello again');
      await page.click('#promptModal [data-action="save"]');
      await waitForPage(page, () => !document.getElementById('promptModal'));
      await until(() => storedPrompts(s.box).find((p) => p.name === 'Greeting')?.content === 'Hello again', 'edit stored');
      // A name that is taken is refused and the dialog stays.
      await page.click(`${promptItem('Bye')} .edit-prompt-btn`);
      await dialogReady(page);
      await page.fill('#promptName', 'Greeting');
      await page.click('#promptModal [data-action="save"]');
      await waitForPage(page, () => [...document.querySelectorAll('.message-error')].some((el) => el.textContent.includes('提示詞名稱已存在')));
      assert.equal(await page.locator('#promptModal').count(), 1);
      await page.keyboard.press('Escape');
      await waitForPage(page, () => !document.getElementById('promptModal'));

      // Delete after the confirmation.
      await page.click(`${promptItem('Bye')} .delete-prompt-btn`);
      await waitForPage(page, () => document.querySelectorAll('.prompt-settings-item').length === 1);
      await until(() => storedPrompts(s.box).map((p) => p.name).join() === 'Greeting', 'delete stored');

      // Insert at the caret from the picker, then the last used one at the end.
      await page.click('.tab-button[data-tab="combined"]');
      await page.fill('#combinedFeedbackText', 'abc def');
      await page.evaluate(() => document.getElementById('combinedFeedbackText').setSelectionRange(3, 3));
      await page.click('#combinedPromptButtons .select-prompt-btn');
      await page.click('#promptModal .prompt-item:has-text("Greeting")');
      await waitForPage(page, () => document.getElementById('combinedFeedbackText').value !== 'abc def');
      const afterPick = await page.evaluate(() => {
        const box = document.getElementById('combinedFeedbackText');
        return { value: box.value, caret: box.selectionStart, focused: document.activeElement === box };
      });
      assert.deepEqual(afterPick, { value: 'abc\n\nHello again def', caret: 'abc\n\nHello again'.length, focused: true });
      await page.evaluate(() => {
        const box = document.getElementById('combinedFeedbackText');
        box.setSelectionRange(box.value.length, box.value.length);
      });
      await page.click('#combinedPromptButtons .last-prompt-btn');
      assert.equal(await page.inputValue('#combinedFeedbackText'), 'abc\n\nHello again def\n\nHello again');
      assert.ok(storedPrompts(s.box)[0].lastUsedAt, 'use recorded');
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });

  test('in the "always" mode a new session shows one desktop notification', async () => {
    const s = await startMcp();
    try {
      const first = s.call({ project_directory: s.box.root, summary: 'notify one' });
      await s.shown(1);
      const view = await openPage(browser(), s.opened()[0], {
        clock: true,
        setup: async (context) => {
          await context.grantPermissions(['notifications'], { origin: s.base });
          // Headless Chromium shows nothing: count what the page constructs.
          // The headless shell keeps Notification.permission at "denied"
          // whatever was granted (its Permissions API does say "granted"),
          // so the stand-in answers with what was granted just above.
          await context.addInitScript(() => {
            const state = 'granted';
            window.__notifications = [];
            class Counted {
              constructor(title, options = {}) {
                window.__notifications.push({ title, ...options });
                this.onclick = null;
              }
              close() {}
              static get permission() {
                return state;
              }
              static requestPermission() {
                return Promise.resolve(state);
              }
            }
            window.Notification = Counted;
          });
        },
      });
      const { page } = view;
      await page.click('.tab-button[data-tab="settings"]');
      await waitForPage(page, () => document.getElementById('permissionStatus')?.classList.contains('status-granted'));
      await page.click('#notificationToggle');
      await waitForPage(page, () => localStorage.getItem('notificationsEnabled') === 'true');
      await page.check('input[name="notificationTrigger"][value="always"]', { force: true });
      await waitForPage(page, () => localStorage.getItem('notificationTriggerMode') === 'always');
      assert.equal(await page.evaluate(() => window.__notifications.length), 0);

      await s.submit({ feedback: 'done' });
      await first;
      const second = s.call({ project_directory: s.box.root, summary: 'notify two' });
      second.catch(() => {});
      await waitingFor(page, 'notify two');
      await waitForPage(page, () => window.__notifications.length > 0);
      // Whatever else the server sent for the new session has arrived, and
      // the page's timers have run: still one.
      await view.barrier();
      await view.runTimers();
      const shown = await page.evaluate(() => window.__notifications);
      assert.equal(shown.length, 1);
      assert.equal(shown[0].title, 'MCP AI Tovik - 新会话');
      assert.equal(shown[0].body, `准备就绪: ${s.box.root.length > 50 ? '...' + s.box.root.slice(-47) : s.box.root}`);
      assert.equal(shown[0].icon.replace(s.base, ''), '/static/icon-192.png');
      assert.equal(shown[0].tag, 'mcp-session');
      const icon = await s.get('/static/icon-192.png');
      assert.deepEqual([icon.status, icon.type], [200, 'image/png']);
      assert.deepEqual(view.clean(), { errors: [], failed: [] });
      await view.close();
    } finally {
      await s.close();
    }
  });
});
