// Auto-submit's countdown and the automatic commands: on a stand-in
// controller with the real countdown, prompt manager and operations
// installed on it, and on the feedback page the real binary shows for an
// agent's request, in headless Chromium on a page clock the test moves.
import { test, describe, mock, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { until } from '../lib/index.mjs';
import { loadScripts, FakeElement, fakeDocument, AUTO_SUBMIT_SCRIPTS } from '../lib/fake_window.mjs';
import { skip, launchBrowser, openRequest, routeSockets, advanceUntil, waitForPage } from '../lib/page.mjs';

const WAITING = 'waiting_for_feedback';

/** An element with listeners and a tiny querySelector ("span", ".class"). */
function element(tag, id, className = '', children = []) {
    const el = new FakeElement(tag);
    el.id = id || '';
    el.className = className;
    el.value = '';
    el.disabled = false;
    el.title = '';
    el.listeners = {};
    el.addEventListener = (type, fn) => (el.listeners[type] = el.listeners[type] || []).push(fn);
    el.fire = (type, event = {}) => (el.listeners[type] || []).forEach((fn) => fn({ type, preventDefault() {}, ...event }));
    el.querySelector = (selector) => {
        const match = (node) => (selector.startsWith('.') ? node.classList.contains(selector.slice(1)) : node.tagName === selector.toUpperCase());
        const walk = (node) => {
            for (const child of node.children) {
                if (match(child)) return child;
                const found = walk(child);
                if (found) return found;
            }
            return null;
        };
        return walk(el);
    };
    children.forEach((child) => el.appendChild(child));
    return el;
}

function page({ withPanel = false } = {}) {
    const nodes = [
        element('div', 'countdownDisplay', 'countdown-display-compact auto-submit-display'),
        element('span', 'countdownTimer', 'countdown-timer'),
        element('button', 'countdownPauseBtn', 'countdown-control-btn', [
            element('svg', '', 'icon pause-icon'),
            element('svg', '', 'icon resume-icon'),
        ]),
        element('button', 'autoSubmitStatus', 'auto-submit-status-btn', [element('span', '', 'button-icon'), element('span', '', 'button-text')]),
        element('textarea', 'combinedFeedbackText', 'text-input'),
        element('span', 'projectPathDisplay'),
    ];
    if (withPanel) {
        nodes.push(element('pre', 'commandOutput'), element('input', 'commandInput'), element('button', 'runCommandBtn'));
    }
    nodes[0].style.display = 'none';
    nodes[5].setAttribute('data-full-path', 'D:\\work\\app');
    const byId = new Map(nodes.map((n) => [n.id, n]));
    const doc = fakeDocument();
    doc.getElementById = (id) => byId.get(id) || null;
    return { doc, el: (id) => byId.get(id) };
}

function fakeSettings(initial) {
    const values = {
        autoSubmitEnabled: false,
        autoSubmitTimeout: 30,
        autoSubmitPromptId: null,
        autoCommandEnabled: true,
        commandOnNewSession: '',
        commandOnFeedbackSubmit: '',
        ...initial,
    };
    const saves = [];
    return {
        values,
        saves,
        get(key, fallback) {
            return Object.prototype.hasOwnProperty.call(values, key) ? values[key] : fallback;
        },
        set(key, value) {
            values[key] = value;
            saves.push(key);
            return this;
        },
    };
}

/**
 * A stand-in controller: the operations under test are installed on its
 * prototype; `submitFeedbackInternal` sends like the real one would.
 */
function world({ settings: initialSettings = {}, withPanel = false, state = WAITING, connected = true, sendOk = true } = {}) {
    const dom = page({ withPanel });
    const toasts = [];
    const win = loadScripts(
        ['js/modules/utils/time-utils.js', 'js/modules/prompt/prompt-manager.js', ...AUTO_SUBMIT_SCRIPTS],
        {
            document: dom.doc,
            globals: { Brisel: { Utils: { showMessage: (text, type) => toasts.push({ text, type }) }, logger: { warn() {}, error() {}, debug() {} } } },
        }
    );
    const settings = fakeSettings(initialSettings);
    const prompts = new win.Brisel.Prompt.PromptManager({ settingsManager: settings }).init();

    class App {
        constructor() {
            this.currentSessionId = null;
            this.settingsManager = settings;
            this.promptManager = prompts;
            this.uiManager = {
                state,
                getFeedbackState() {
                    return this.state;
                },
            };
            this.webSocketManager = {
                isConnected: connected,
                sent: [],
                send(message) {
                    this.sent.push(JSON.parse(JSON.stringify(message)));
                    return sendOk;
                },
            };
            this.submissions = [];
        }
        submitFeedback() {
            if (this.uiManager.state !== WAITING) return false;
            return this.submitFeedbackInternal({ feedback: dom.el('combinedFeedbackText').value.trim() });
        }
        submitFeedbackInternal(data) {
            this.submissions.push({ feedback: data.feedback, method: this.autoSubmitManager && this.autoSubmitManager.isEnabled ? 'auto' : 'manual' });
            this.uiManager.state = 'processing';
            if (this.autoSubmitManager && this.autoSubmitManager.isEnabled) this.autoSubmitManager.stop();
            const ok = this.webSocketManager.send({ type: 'submit_feedback', feedback: data.feedback });
            if (!ok) this.uiManager.state = WAITING;
            return ok;
        }
    }
    win.Brisel.AutoSubmit.install(App.prototype);
    const makeApp = () => {
        const app = new App();
        app.setupAutoSubmit();
        app.bindAutoSubmitControls();
        return app;
    };
    return { app: makeApp(), makeApp, settings, prompts, toasts, el: dom.el, win };
}

/** Settings and one prompt ready for auto-submit. */
function armed(extra = {}) {
    const w = world({ settings: { autoSubmitEnabled: true, autoSubmitTimeout: 30, ...extra.settings }, ...extra });
    const prompt = w.prompts.addPrompt('Continue', 'Please continue.');
    w.prompts.setAutoSubmitPrompt(prompt.id);
    w.settings.values.autoSubmitPromptId = prompt.id;
    return { ...w, prompt };
}

function runCheck(app) {
    app.checkAndStartAutoSubmit();
    mock.timers.tick(200);
}

async function settle() {
    for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe('auto-submit on a stand-in controller', () => {
    beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval'] }));
    afterEach(() => mock.timers.reset());

    describe('starting the countdown', () => {
        test('the check starts it only when every condition holds', () => {
            const cases = [
                ['all conditions hold', {}, true],
                ['auto-submit off', { settings: { autoSubmitEnabled: false } }, false],
                ['timeout 0 from a stored value', { settings: { autoSubmitTimeout: 0 } }, false],
                ['not waiting for feedback', { state: 'processing' }, false],
                ['already submitted', { state: 'feedback_submitted' }, false],
            ];
            for (const [name, options, started] of cases) {
                const w = armed(options);
                runCheck(w.app);
                assert.equal(w.app.autoSubmitManager.isEnabled, started, name);
                assert.equal(w.el('countdownDisplay').style.display, started ? 'flex' : 'none', name);
                const status = w.el('autoSubmitStatus');
                assert.equal(status.className, 'auto-submit-status-btn ' + (started ? 'enabled' : 'disabled'), name);
                assert.equal(status.querySelector('.button-text').textContent, started ? '已啟用 (30秒)' : '已停用', name);
            }
        });

        test('a stored prompt id that no longer names an auto-submit prompt is cleared', () => {
            const w = armed();
            const other = w.prompts.addPrompt('Other', 'x');
            w.settings.values.autoSubmitPromptId = other.id;
            runCheck(w.app);
            assert.equal(w.app.autoSubmitManager.isEnabled, false);
            assert.equal(w.settings.values.autoSubmitPromptId, null);
            assert.equal(w.settings.values.autoSubmitEnabled, true, 'the switch keeps its value');
        });

        test('checks within 200 ms run once', () => {
            const w = armed();
            let runs = 0;
            const original = w.app._runAutoSubmitCheck;
            w.app._runAutoSubmitCheck = function () {
                runs++;
                return original.call(this);
            };
            w.app.checkAndStartAutoSubmit();
            mock.timers.tick(150);
            w.app.checkAndStartAutoSubmit();
            mock.timers.tick(150);
            w.app.checkAndStartAutoSubmit();
            assert.equal(runs, 0);
            mock.timers.tick(200);
            assert.equal(runs, 1);
        });

        test('a settings change starts or stops it', () => {
            const w = armed();
            w.app.handleAutoSubmitStateChange(true, { enabled: true, timeout: 45, promptId: w.prompt.id });
            assert.equal(w.app.autoSubmitManager.isEnabled, true);
            assert.equal(w.el('countdownTimer').textContent, '00:45');
            w.app.handleAutoSubmitStateChange(false, { enabled: false, timeout: 45, promptId: w.prompt.id });
            assert.equal(w.app.autoSubmitManager.isEnabled, false);
            assert.equal(w.el('autoSubmitStatus').className, 'auto-submit-status-btn disabled');
        });
    });

    describe('the running countdown', () => {
        test('display text and colour classes', () => {
            const w = armed();
            const timer = w.el('countdownTimer');
            w.app.autoSubmitManager.start(3600, w.prompt.id);
            assert.equal(timer.textContent, '01:00:00');
            mock.timers.tick(1000);
            assert.equal(timer.textContent, '59:59');
            assert.equal(timer.className, 'countdown-timer');

            w.app.autoSubmitManager.start(31, w.prompt.id);
            assert.equal(timer.className, 'countdown-timer');
            mock.timers.tick(1000);
            assert.equal(timer.className, 'countdown-timer warning', 'at 30 s');
            mock.timers.tick(19000);
            assert.equal(timer.textContent, '00:11');
            assert.equal(timer.className, 'countdown-timer warning');
            mock.timers.tick(1000);
            assert.equal(timer.className, 'countdown-timer danger', 'at 10 s');
        });

        test('pausing keeps the remaining time; the button shows the paused look', () => {
            const w = armed();
            const manager = w.app.autoSubmitManager;
            manager.start(20, w.prompt.id);
            mock.timers.tick(8000);
            assert.equal(w.el('countdownTimer').textContent, '00:12');
            w.el('countdownPauseBtn').fire('click');
            assert.equal(manager.isPaused(), true);
            assert.ok(w.el('countdownDisplay').classList.contains('paused'));
            const button = w.el('countdownPauseBtn');
            assert.equal(button.querySelector('.pause-icon').style.display, 'none');
            assert.equal(button.querySelector('.resume-icon').style.display, 'inline');
            assert.equal(button.title, '恢復倒數');
            assert.equal(button.getAttribute('data-i18n-title'), 'autoSubmit.resumeCountdown');
            mock.timers.tick(30000);
            assert.equal(w.el('countdownTimer').textContent, '00:12');
            assert.equal(w.app.submissions.length, 0);
            button.fire('click');
            assert.equal(button.title, '暫停倒數');
            assert.equal(button.getAttribute('data-i18n-title'), 'autoSubmit.pauseCountdown');
            assert.ok(!w.el('countdownDisplay').classList.contains('paused'));
            mock.timers.tick(1000);
            assert.equal(w.el('countdownTimer').textContent, '00:11');
        });

        test('typing into the text box pauses it', () => {
            const w = armed();
            w.app.autoSubmitManager.start(30, w.prompt.id);
            const box = w.el('combinedFeedbackText');
            box.value = '   ';
            box.fire('input');
            assert.equal(w.app.autoSubmitManager.isPaused(), false, 'white space is not text');
            box.value = 'my own answer';
            box.fire('input');
            assert.equal(w.app.autoSubmitManager.isPaused(), true);
        });

        test('a manual submission stops it; the next new session starts from the full time', async () => {
            const w = armed();
            w.app.currentSessionId = 'A';
            runCheck(w.app);
            mock.timers.tick(10000);
            w.el('combinedFeedbackText').value = 'done by hand';
            w.app.submitFeedback();
            assert.equal(w.app.autoSubmitManager.isEnabled, false);
            assert.deepEqual(w.app.submissions.map((s) => s.feedback), ['done by hand']);
            w.app.currentSessionId = 'B';
            w.app.uiManager.state = WAITING;
            runCheck(w.app);
            assert.equal(w.el('countdownTimer').textContent, '00:30');
        });
    });

    describe('at zero', () => {
        test('an empty text box is answered with the prompt', async () => {
            const w = armed();
            runCheck(w.app);
            mock.timers.tick(30000);
            await settle();
            assert.equal(w.el('combinedFeedbackText').value, 'Please continue.');
            assert.deepEqual(w.app.submissions, [{ feedback: 'Please continue.', method: 'auto' }]);
            assert.deepEqual(w.toasts[0], { text: '正在執行自動提交...', type: 'info' });
            assert.equal(w.app.autoSubmitManager.isEnabled, false);
            assert.equal(w.el('countdownDisplay').style.display, 'none');
            assert.ok(w.prompts.getPromptById(w.prompt.id).lastUsedAt, 'the prompt counts as used');
            assert.equal(w.prompts.getLastUsedPrompt().id, w.prompt.id);
        });

        test('typed text is never replaced: the countdown holds at 00:00 until resumed with an empty box', async () => {
            const w = armed();
            runCheck(w.app);
            const box = w.el('combinedFeedbackText');
            box.value = 'half-written answer';
            mock.timers.tick(30000);
            await settle();
            assert.equal(box.value, 'half-written answer');
            assert.equal(w.app.submissions.length, 0);
            assert.equal(w.app.autoSubmitManager.isEnabled, true);
            assert.equal(w.app.autoSubmitManager.isPaused(), true);
            assert.equal(w.el('countdownTimer').textContent, '00:00');
            assert.equal(w.toasts.at(-1).type, 'warning');
            assert.equal(w.settings.values.autoSubmitEnabled, true, 'auto-submit stays on');

            mock.timers.tick(60000);
            await settle();
            assert.equal(w.app.submissions.length, 0, 'held while paused');

            box.value = '';
            w.el('countdownPauseBtn').fire('click');
            mock.timers.tick(1000);
            await settle();
            assert.deepEqual(w.app.submissions, [{ feedback: 'Please continue.', method: 'auto' }]);
        });

        test('a prompt that changed meanwhile switches auto-submit off with the reason', async () => {
            const cases = [
                ['提示詞 ID 不一致', (w) => (w.settings.values.autoSubmitPromptId = 'prompt_other')],
                ['找不到指定的提示詞', (w) => w.prompts.deletePrompt(w.prompt.id)],
                ['提示詞不是自動提交狀態', (w) => w.prompts.clearAutoSubmitPrompt()],
            ];
            for (const [reason, change] of cases) {
                const w = armed();
                const other = w.prompts.addPrompt('Other', 'x');
                w.prompts.setAutoSubmitPrompt(w.prompt.id);
                w.app.autoSubmitManager.start(5, w.prompt.id);
                change(w);
                mock.timers.tick(5000);
                await settle();
                assert.equal(w.app.submissions.length, 0, reason);
                assert.deepEqual(w.toasts.at(-1), { text: '自動提交已暫停：' + reason, type: 'error' });
                assert.equal(w.settings.values.autoSubmitEnabled, false);
                assert.equal(w.settings.values.autoSubmitPromptId, null);
                assert.equal(w.prompts.getAutoSubmitPrompt(), null);
                assert.equal(w.el('autoSubmitStatus').className, 'auto-submit-status-btn disabled');
                assert.ok(other);
            }
        });
    });

    describe('sessions that were already answered', () => {
        test('a session reopened under the same id after an answer starts no countdown', async () => {
            const w = armed();
            w.app.currentSessionId = 'A';
            runCheck(w.app);
            mock.timers.tick(30000);
            await settle();
            assert.equal(w.app.submissions.length, 1);

            // Desktop mode reopens the same session: the page waits again.
            w.app.uiManager.state = WAITING;
            runCheck(w.app);
            assert.equal(w.app.autoSubmitManager.isEnabled, false);
            mock.timers.tick(120000);
            await settle();
            assert.equal(w.app.submissions.length, 1, 'no answer to itself');

            w.app.currentSessionId = 'B';
            runCheck(w.app);
            assert.equal(w.app.autoSubmitManager.isEnabled, true, 'a real new request');
        });

        test('a send that failed does not count as an answer', () => {
            const w = armed({ sendOk: false });
            w.app.currentSessionId = 'A';
            w.el('combinedFeedbackText').value = 'x';
            w.app.submitFeedback();
            assert.equal(w.app.uiManager.state, WAITING);
            w.el('combinedFeedbackText').value = '';
            runCheck(w.app);
            assert.equal(w.app.autoSubmitManager.isEnabled, true);
            assert.equal(w.app.executeAutoCommandOnFeedbackSubmit(), false);
        });
    });

    describe('automatic commands', () => {
        test('with the default settings no command is ever sent', () => {
            const w = world();
            w.app.currentSessionId = 'A';
            w.app.executeAutoCommandOnNewSession({ session_info: { session_id: 'B' } });
            w.el('combinedFeedbackText').value = 'x';
            w.app.submitFeedback();
            w.app.executeAutoCommandOnFeedbackSubmit();
            assert.deepEqual(w.app.webSocketManager.sent.map((m) => m.type), ['submit_feedback']);
        });

        test('commands of white space, or with the switch off, are ignored', () => {
            const cases = [
                { commandOnNewSession: '   ', autoCommandEnabled: true },
                { commandOnNewSession: 'git status', autoCommandEnabled: false },
            ];
            for (const settings of cases) {
                const w = world({ settings });
                assert.equal(w.app.executeAutoCommandOnNewSession('B'), false, JSON.stringify(settings));
                assert.equal(w.app.webSocketManager.sent.length, 0);
            }
        });

        test('the after-submit command runs once, on the page that sent the answer', () => {
            const w = world({ settings: { commandOnFeedbackSubmit: '  git diff --stat  ' }, withPanel: true });
            const sender = w.app;
            const other = w.makeApp();
            w.el('combinedFeedbackText').value = 'answer';
            sender.submitFeedback();
            // The acknowledgement reaches every attached page.
            for (const page of [sender, other, sender]) {
                page.executeAutoCommandOnFeedbackSubmit();
            }
            assert.deepEqual(sender.webSocketManager.sent, [
                { type: 'submit_feedback', feedback: 'answer' },
                { type: 'run_command', command: 'git diff --stat' },
            ]);
            assert.deepEqual(other.webSocketManager.sent, []);
            assert.equal(w.el('commandOutput').textContent, '✅ [自動執行] $ git diff --stat\n');
        });

        test('the new-session command runs for a session id the page did not have', () => {
            const w = world({ settings: { commandOnNewSession: 'ls' } });
            w.app.currentSessionId = 'A';
            const cases = [
                [{ session_info: { session_id: 'A' } }, false, 'the reopened session'],
                [{ session_info: { session_id: 'B' } }, true, 'a new session'],
                [{ session_id: 'B' }, false, 'the same new session again'],
                ['C', true, 'an id given as text'],
            ];
            for (const [message, runs, name] of cases) {
                const before = w.app.webSocketManager.sent.length;
                w.app.executeAutoCommandOnNewSession(message);
                assert.equal(w.app.webSocketManager.sent.length - before, runs ? 1 : 0, name);
            }
            assert.deepEqual(w.app.webSocketManager.sent.at(-1), { type: 'run_command', command: 'ls' });
        });

        test('without a connection the panel says so and nothing is sent', () => {
            const w = world({ settings: { commandOnNewSession: 'pwd' }, withPanel: true, connected: false });
            w.app.executeAutoCommandOnNewSession('B');
            assert.equal(w.el('commandOutput').textContent, '🆕 [自動執行] $ pwd\n[錯誤] WebSocket 未連接，無法執行命令\n');
            assert.equal(w.app.webSocketManager.sent.length, 0);
        });
    });

    describe('command panel', () => {
        test('running a typed command', () => {
            const cases = [
                ['', true, true, '⚠️ 請輸入命令\n', 0],
                ['ls', false, true, '❌ WebSocket 未連接，無法執行命令\n', 0],
                ['ls', true, false, 'WELCOME$ ls\n❌ 發送命令失敗\n', 1],
                ['  ls -la ', true, true, 'WELCOME$ ls -la\n[正在執行...]\n', 1],
            ];
            const welcome = '歡迎使用互動回饋終端\n' + '='.repeat(40) + '\n專案目錄: D:\\work\\app\n輸入命令後按 Enter 或點擊執行按鈕\n支援的命令: ls, dir, pwd, cat, type 等\n\n';
            for (const [typed, connected, sendOk, expected, sends] of cases) {
                const w = world({ withPanel: true, connected, sendOk });
                w.el('commandInput').value = typed;
                w.el('commandInput').fire('keydown', { key: 'Enter' });
                assert.equal(w.el('commandOutput').textContent, expected.replace('WELCOME', welcome), JSON.stringify(typed));
                assert.equal(w.app.webSocketManager.sent.length, sends);
                if (sends && sendOk) {
                    assert.equal(w.el('commandInput').value, '', 'input emptied after sending');
                    assert.deepEqual(w.app.webSocketManager.sent[0], { type: 'run_command', command: 'ls -la' });
                }
            }
        });

        test('the server\'s command_output ends the command with its output and exit code', () => {
            const w = world({ withPanel: true });
            w.el('commandInput').disabled = true;
            w.el('runCommandBtn').disabled = true;
            w.app.handleCommandMessage({ type: 'command_output', command: 'dir', stdout: 'a.txt\nb.txt\n', stderr: 'warning: x', exit_code: 1, completed: true });
            assert.equal(w.el('commandOutput').textContent, 'a.txt\nb.txt\n[stderr] warning: x\n\n[命令完成，退出碼: 1]\n');
            assert.equal(w.el('commandInput').disabled, false);
            assert.equal(w.el('runCommandBtn').disabled, false);
            assert.equal(w.el('runCommandBtn').textContent, '執行');
        });

        test('errors and the older reply types', () => {
            const w = world({ withPanel: true });
            w.app.handleCommandMessage({ type: 'command_error', error: '命令包含不安全的字符: &&' });
            w.app.handleCommandMessage({ type: 'command_output', output: 'partial', completed: false });
            w.app.handleCommandMessage({ type: 'command_complete', exit_code: 0 });
            assert.equal(w.el('commandOutput').textContent, '\n[錯誤: 命令包含不安全的字符: &&]\npartial\n[命令完成，退出碼: 0]\n');
        });

        test('a test command needs text and a connection', () => {
            const w = world({ withPanel: true, connected: false });
            w.app.testCommand('   ', '🆕 [測試] ');
            assert.deepEqual(w.toasts.at(-1), { text: '請先輸入命令', type: 'warning' });
            w.app.testCommand(' npm test ', '✅ [測試] ');
            assert.equal(w.el('commandOutput').textContent, '✅ [測試] $ npm test\n❌ WebSocket 未連接\n');
        });
    });
});

// ---- On the page the real binary serves ----

const PROMPT = {
    id: 'prompt_1_1736150400000',
    name: 'Go on',
    content: 'Please go on with the next step.',
    createdAt: '2025-01-06T08:00:00.000Z',
    lastUsedAt: null,
    isAutoSubmit: true,
};

const AUTO_SETTINGS = {
    autoSubmitEnabled: true,
    autoSubmitTimeout: 2,
    autoSubmitPromptId: PROMPT.id,
    promptSettings: { prompts: [PROMPT], lastUsedPromptId: null, promptCounter: 1 },
};

let browser;

before(async () => {
    if (!skip) browser = await launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
});

/**
 * The page on a request of the real server with `settings` stored; the
 * test stands between its socket and the server. `reopen()` offers the
 * answered request again as a desktop-mode server does when no agent took
 * the answer (the server under test, with its agent waiting, never does):
 * the message on the page's socket, and the request open from then on in
 * what the page asks of the server.
 */
async function openPage(settings) {
    let route;
    let reopened = null;
    const r = await openRequest(browser, {
        settings,
        clock: 'paused',
        open: {
            setup: async (_, page) => {
                route = await routeSockets(page);
                await page.route('**/api/current-session*', async (request) => {
                    const response = await request.fetch();
                    const json = await response.json();
                    if (reopened && json.session_id === reopened) json.feedback_completed = false;
                    await request.fulfill({ response, json });
                });
            },
        },
    });
    const { page, view } = r;
    const id = await r.sessionId();
    await waitForPage(page, (want) => window.feedbackApp && window.feedbackApp.isInitialized && window.feedbackApp.currentSessionId === want
        && window.feedbackApp.webSocketManager.isReady(), id);
    // The after-submit poll's rounds, counted as they start and end.
    await page.evaluate(() => {
        const app = window.feedbackApp;
        const poll = app._pollOnce.bind(app);
        window.__polls = { started: 0, done: 0 };
        app._pollOnce = async (timer) => {
            window.__polls.started += 1;
            try {
                return await poll(timer);
            } finally {
                window.__polls.done += 1;
            }
        };
    });
    // Every poll round the page started has ended, and what the server sent has arrived.
    const barrier = async () => {
        await page.waitForFunction(() => window.__polls.done === window.__polls.started);
        await view.barrier();
    };
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await barrier();
    };
    // Moves the page clock on until the page has sent `count` messages of `type`; returns the last.
    const advanceUntilSent = async (type, count = 1) => {
        await advanceUntil(page, ([t, n]) => window.__wsSent.filter((m) => m.type === t).length >= n, [type, count], { step: 250 });
        return (await view.sent(type))[count - 1];
    };
    // The first message the page has sent that passes `test` (waiting for it).
    const waitSent = (test) => until(async () => (await view.sent()).find(test), 'a page message');
    const countdownShown = () => document.getElementById('countdownDisplay').style.display === 'flex';
    const stateIs = (s) => advanceUntil(page, (want) => window.feedbackApp.uiManager.getFeedbackState() === want, s);
    const reopen = (sid) => {
        reopened = sid;
        route.toPage({
            type: 'session_updated',
            action: 'new_session_created',
            message: '反馈已提交，可以继续输入',
            session_info: { session_id: sid, project_directory: r.dir, summary: '✅ 反馈已提交。可以继续输入新的反馈。' },
        });
    };
    return {
        ...r, id, route, reopen, errors: view.errors, sent: (type) => view.sent(type), barrier, advance, advanceUntilSent, waitSent, countdownShown, stateIs,
    };
}

describe('auto-submit on the feedback page', { skip }, () => {
    test('answers with the prompt once per request, never to its own reopened session', async () => {
        const app = await openPage(AUTO_SETTINGS);
        try {
            await advanceUntil(app.page, app.countdownShown);
            assert.equal(await app.page.textContent('#countdownTimer'), '00:02');
            await advanceUntil(app.page, () => document.getElementById('countdownTimer').textContent === '00:01');
            await app.barrier();
            assert.equal((await app.sent('submit_feedback')).length, 0, 'not before the countdown ends');
            const first = await app.advanceUntilSent('submit_feedback');
            assert.equal(first.feedback, PROMPT.content);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), PROMPT.content);
            assert.equal((await app.pending).content[0].text, '=== 用户反馈 ===\n' + PROMPT.content);

            // The server acknowledges, then a desktop-mode server reopens the same request.
            await app.stateIs('feedback_submitted');
            app.reopen(app.id);
            await app.stateIs('waiting_for_feedback');
            // Twice the countdown and more, with the after-submit poll's rounds.
            await app.advance(3500);
            await app.advance(3500);
            assert.equal((await app.sent('submit_feedback')).length, 1, 'no answer to the reopened request');
            assert.equal(await app.page.evaluate(() => document.getElementById('countdownDisplay').style.display), 'none');

            // A real new request is answered again.
            // Its message comes before the page clock moves on: the
            // after-submit poll may not notice it first (then the page
            // takes the request without starting the countdown).
            const second = app.next('the next request');
            const next = await until(async () => {
                const id = await app.sessionId();
                return id !== app.id && id;
            }, 'the next request');
            await waitForPage(app.page, (want) => window.feedbackApp.currentSessionId === want, next);
            await advanceUntil(app.page, app.countdownShown);
            const again = await app.advanceUntilSent('submit_feedback', 2);
            assert.equal(again.feedback, PROMPT.content);
            assert.equal((await second).content[0].text, '=== 用户反馈 ===\n' + PROMPT.content);
            const used = await app.page.evaluate(() => window.feedbackApp.promptManager.getLastUsedPrompt());
            assert.equal(used.id, PROMPT.id);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('typed text pauses the countdown and is never replaced', async () => {
        const app = await openPage({ ...AUTO_SETTINGS, autoSubmitTimeout: 3 });
        try {
            await advanceUntil(app.page, app.countdownShown);
            await app.page.type('#combinedFeedbackText', 'my own words');
            await app.page.waitForFunction(() => document.getElementById('countdownDisplay').classList.contains('paused'));
            assert.equal(await app.page.textContent('#countdownTimer'), '00:03');
            await app.advance(4000);
            assert.equal((await app.sent('submit_feedback')).length, 0);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'my own words');
            assert.equal(await app.page.textContent('#countdownTimer'), '00:03');

            // Resumed with the text still there, it holds at zero.
            await app.page.click('#countdownPauseBtn');
            await app.advance(4000);
            assert.equal((await app.sent('submit_feedback')).length, 0);
            assert.equal(await app.page.inputValue('#combinedFeedbackText'), 'my own words');
            assert.equal(await app.page.textContent('#countdownTimer'), '00:00');

            // The user sends the text: that answer goes out, and only it.
            await app.page.click('#submitBtn');
            const answer = await app.waitSent((m) => m.type === 'submit_feedback');
            assert.equal(answer.feedback, 'my own words');
            assert.equal((await app.pending).content[0].text, '=== 用户反馈 ===\nmy own words');
            await app.advance(1500);
            assert.equal((await app.sent('submit_feedback')).length, 1);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('a new request the after-submit poll notices first gets its countdown and its answer', async () => {
        const app = await openPage(AUTO_SETTINGS);
        try {
            await advanceUntil(app.page, app.countdownShown);
            await app.advanceUntilSent('submit_feedback');
            await app.stateIs('feedback_submitted');
            // The next request's session message is held back: only the poll can tell the page.
            app.route.hold((m) => m.type === 'session_updated');
            const second = app.next('the next request');
            const next = await until(async () => {
                const id = await app.sessionId();
                return id !== app.id && id;
            }, 'the next request');
            await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want, next);
            assert.ok(app.route.held().some((m) => m.type === 'session_updated'), 'the page learnt of the request from its poll');
            await advanceUntil(app.page, app.countdownShown);
            const again = await app.advanceUntilSent('submit_feedback', 2);
            assert.equal(again.feedback, PROMPT.content);
            assert.equal((await second).content[0].text, '=== 用户反馈 ===\n' + PROMPT.content);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});

describe('automatic commands on the feedback page', { skip }, () => {
    test('the new-session command runs for new requests only; the after-submit command on the sending page', async () => {
        const app = await openPage({ commandOnNewSession: 'git status', commandOnFeedbackSubmit: 'git diff --stat' });
        try {
            // Past the start-up timers: nothing runs for the request the page opened on.
            await app.advance(2000);
            assert.equal((await app.sent('run_command')).length, 0, 'nothing at start-up');

            app.next('the second request');
            const first = await app.waitSent((m) => m.type === 'run_command');
            assert.equal(first.command, 'git status');
            const id = await app.sessionId();
            await advanceUntil(app.page, (want) => window.feedbackApp.currentSessionId === want, id);

            // An acknowledgement of another page's answer runs nothing here.
            await app.s.submit({ feedback: 'answered elsewhere' });
            await app.stateIs('feedback_submitted');
            await app.advance(500);
            assert.equal((await app.sent('run_command')).length, 1);

            // This page's own answer: the after-submit command, once.
            app.reopen(id);
            await app.stateIs('waiting_for_feedback');
            await app.page.fill('#combinedFeedbackText', 'looks good');
            await app.page.click('#submitBtn');
            await app.waitSent((m) => m.type === 'submit_feedback');
            await app.waitSent((m) => m.type === 'run_command' && m.command === 'git diff --stat');

            // The reopened request is no new request.
            app.reopen(id);
            await app.stateIs('waiting_for_feedback');
            await app.advance(1200);
            assert.deepEqual((await app.sent('run_command')).map((m) => m.command), ['git status', 'git diff --stat']);
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
