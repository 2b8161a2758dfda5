// Auto-submit's countdown and the automatic commands on a stand-in
// controller with the real countdown, prompt manager and operations
// installed on it.
import { test, describe, mock, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, FakeElement, fakeDocument, AUTO_SUBMIT_SCRIPTS } from '../lib/fake_window.mjs';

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
