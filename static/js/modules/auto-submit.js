/**
 * Auto-submit countdown and page commands of the feedback page controller.
 *
 * `Brisel.AutoSubmitManager` runs the countdown that, at zero, answers with
 * the prompt marked for auto-submit. `Brisel.AutoSubmit.methods` are the
 * controller operations around it and around the page's shell commands;
 * `Brisel.AutoSubmit.install(proto)` puts them on the controller's prototype
 * (done at load when `Brisel.FeedbackApp` already exists, so load this
 * script after `app.js`). The controller is expected to offer
 * `settingsManager`, `promptManager`, `uiManager`, `webSocketManager`,
 * `currentSessionId` and `submitFeedback()`.
 *
 * Guards against answering without the user:
 * - Typed text is never replaced: while the text box holds text, the
 *   countdown pauses (on typing) and, at zero, holds at 00:00 instead of
 *   submitting. Resuming with an empty box submits the prompt.
 * - The countdown starts only for a session this page has not answered yet,
 *   and the new-session command runs only for a session id the page did not
 *   have before, so a session reopened after an answer (desktop mode keeps
 *   its id) never answers itself in a loop.
 * - The after-submit command runs only on the page that sent the answer.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, debounce, toast } = Brisel.Utils;

    const CHECK_DEBOUNCE_MS = 200;
    const FEEDBACK_WAITING = 'waiting_for_feedback';
    const TEXTAREA_ID = 'combinedFeedbackText';

    function logger() {
        return Brisel.logger || console;
    }

    function timeUtils() {
        return (Brisel.Utils && Brisel.Utils.Time) || Brisel.TimeUtils || null;
    }

    function formatCountdown(seconds) {
        const time = timeUtils();
        if (time && typeof time.formatAutoSubmitCountdown === 'function') {
            return time.formatAutoSubmitCountdown(seconds);
        }
        const total = Math.max(0, Math.floor(Number(seconds) || 0));
        const pad = (n) => String(n).padStart(2, '0');
        const h = Math.floor(total / 3600);
        const body = pad(Math.floor((total % 3600) / 60)) + ':' + pad(total % 60);
        return h > 0 ? pad(h) + ':' + body : body;
    }

    /**
     * The countdown itself. `host` draws it: `showCountdownDisplay`,
     * `hideCountdownDisplay`, `updateCountdownDisplay(remaining)`,
     * `updateCountdownPauseState(paused)`, and `performAutoSubmit()` at zero.
     */
    class AutoSubmitManager {
        constructor(host) {
            this.host = host || {};
            this.countdown = null;
            this.isEnabled = false;
            this.currentPromptId = null;
        }

        _call(name, ...args) {
            const fn = this.host[name];
            return typeof fn === 'function' ? fn.apply(this.host, args) : undefined;
        }

        _create(seconds) {
            const time = timeUtils();
            if (!time || typeof time.createAutoSubmitCountdown !== 'function') {
                return null;
            }
            return time.createAutoSubmitCountdown(
                seconds,
                (remaining) => this._call('updateCountdownDisplay', remaining),
                () => this._call('performAutoSubmit')
            );
        }

        start(seconds, promptId) {
            this.stop();
            this.isEnabled = true;
            this.currentPromptId = promptId;
            this._call('showCountdownDisplay');
            this._call('updateCountdownPauseState', false);
            this.countdown = this._create(seconds);
            if (this.countdown) {
                this.countdown.start();
            }
        }

        stop() {
            if (this.countdown) {
                this.countdown.stop();
            }
            this.countdown = null;
            this.isEnabled = false;
            this.currentPromptId = null;
            this._call('hideCountdownDisplay');
        }

        pause() {
            if (!this.countdown) {
                return;
            }
            this.countdown.pause();
            this._call('updateCountdownPauseState', true);
        }

        resume() {
            if (!this.countdown) {
                return;
            }
            this.countdown.resume();
            this._call('updateCountdownPauseState', false);
        }

        togglePause() {
            if (this.isPaused()) {
                this.resume();
            } else {
                this.pause();
            }
        }

        isPaused() {
            return !!(this.countdown && this.countdown.isPaused());
        }

        /**
         * Keeps the countdown enabled, paused at zero: resuming completes it
         * at the next tick, which tries the submission again.
         */
        holdAtZero() {
            if (this.countdown) {
                this.countdown.stop();
            }
            this.countdown = this._create(0);
            if (this.countdown) {
                this.countdown.start();
                this.countdown.pause();
            }
            this._call('updateCountdownPauseState', true);
        }
    }

    function feedbackState(app) {
        const ui = app.uiManager;
        return ui && typeof ui.getFeedbackState === 'function' ? ui.getFeedbackState() : null;
    }

    function socketConnected(app) {
        const ws = app.webSocketManager;
        if (!ws) {
            return false;
        }
        return typeof ws.isConnected === 'function' ? ws.isConnected() === true : ws.isConnected === true;
    }

    function sessionIdOf(value) {
        if (!value) {
            return null;
        }
        if (typeof value === 'string') {
            return value;
        }
        if (value.session_info && value.session_info.session_id) {
            return value.session_info.session_id;
        }
        return value.session_id || null;
    }

    const methods = {
        /** Builds the auto-submit manager (start-up step of the controller). */
        setupAutoSubmit() {
            this.autoSubmitManager = new AutoSubmitManager(this);
            return this.autoSubmitManager;
        },

        /** The debounced check whether a countdown should run now. */
        checkAndStartAutoSubmit() {
            if (!this._autoSubmitCheckDebounced) {
                this._autoSubmitCheckDebounced = debounce(() => this._runAutoSubmitCheck(), CHECK_DEBOUNCE_MS);
            }
            this._autoSubmitCheckDebounced();
        },

        _runAutoSubmitCheck() {
            const manager = this.autoSubmitManager;
            const settings = this.settingsManager;
            const prompts = this.promptManager;
            if (!manager || !settings || !prompts) {
                return;
            }
            const enabled = settings.get('autoSubmitEnabled');
            const promptId = settings.get('autoSubmitPromptId');
            const timeout = Number(settings.get('autoSubmitTimeout'));

            let valid = false;
            if (promptId) {
                const prompt = prompts.getPromptById(promptId);
                valid = !!(prompt && prompt.isAutoSubmit === true);
                if (!valid) {
                    settings.set('autoSubmitPromptId', null);
                }
            }

            const answered = this.currentSessionId && this.currentSessionId === this._answeredSessionId;
            if (enabled === true && valid && Number.isFinite(timeout) && timeout > 0 &&
                feedbackState(this) === FEEDBACK_WAITING && !answered) {
                this._startCountdown(timeout, promptId);
            } else {
                manager.stop();
                this.updateAutoSubmitStatus('disabled');
            }
        },

        _startCountdown(seconds, promptId) {
            this.autoSubmitManager.start(seconds, promptId);
            this.updateAutoSubmitStatus('enabled', seconds);
            if (this._hasUserText()) {
                this.autoSubmitManager.pause();
            }
        },

        _hasUserText() {
            const box = byId(TEXTAREA_ID);
            return !!(box && typeof box.value === 'string' && box.value.trim() !== '');
        },

        /** Called by the settings manager after the toggle or the prompt choice changed. */
        handleAutoSubmitStateChange(enabled, autoSettings) {
            const manager = this.autoSubmitManager;
            if (!manager) {
                return;
            }
            const s = autoSettings || {};
            const timeout = Number(s.timeout);
            if (enabled && s.promptId && Number.isFinite(timeout) && timeout > 0) {
                if (feedbackState(this) === FEEDBACK_WAITING) {
                    this.autoSubmitManager.start(timeout, s.promptId);
                    if (this._hasUserText()) {
                        this.autoSubmitManager.pause();
                    }
                }
                this.updateAutoSubmitStatus('enabled', timeout);
            } else {
                manager.stop();
                this.updateAutoSubmitStatus('disabled');
            }
        },

        /** At zero: answer with the auto-submit prompt. */
        async performAutoSubmit() {
            const manager = this.autoSubmitManager;
            const prompts = this.promptManager;
            const settings = this.settingsManager;
            if (!manager || !prompts || !settings) {
                if (manager) {
                    manager.stop();
                }
                return;
            }
            const id = manager.currentPromptId;
            const stored = settings.get('autoSubmitPromptId');
            if (!id || !stored || id !== stored) {
                this.pauseAutoSubmit('提示詞 ID 不一致');
                return;
            }
            const prompt = prompts.getPromptById(id);
            if (!prompt) {
                this.pauseAutoSubmit('找不到指定的提示詞');
                return;
            }
            if (prompt.isAutoSubmit !== true) {
                this.pauseAutoSubmit('提示詞不是自動提交狀態');
                return;
            }
            // An archived answer on show is not the user's text: back to the draft first.
            if (typeof window.leaveSummaryHistory === 'function') {
                window.leaveSummaryHistory();
            }
            if (this._hasUserText()) {
                manager.holdAtZero();
                toast(tr('autoSubmit.paused', '自動提交已暫停：') + '輸入框中有尚未提交的內容', 'warning');
                return;
            }
            const box = byId(TEXTAREA_ID);
            if (box) {
                box.value = prompt.content;
            }
            toast(tr('autoSubmit.executing', '正在執行自動提交...'), 'info');
            try {
                await this.submitFeedback();
            } catch (error) {
                logger().error('自動提交失敗:', error && error.message ? error.message : String(error));
            }
            try {
                prompts.usePrompt(id);
            } catch (error) {
                logger().warn('更新提示詞使用時間失敗:', error && error.message ? error.message : String(error));
            }
            manager.stop();
        },

        /** Switches auto-submit off in the settings and tells the user why. */
        pauseAutoSubmit(reason) {
            if (this.autoSubmitManager) {
                this.autoSubmitManager.stop();
            }
            const settings = this.settingsManager;
            if (settings) {
                settings.set('autoSubmitEnabled', false);
                settings.set('autoSubmitPromptId', null);
            }
            if (this.promptManager) {
                try {
                    this.promptManager.clearAutoSubmitPrompt();
                } catch (error) {
                    logger().warn('清除自動提交提示詞失敗:', error && error.message ? error.message : String(error));
                }
            }
            this.updateAutoSubmitStatus('disabled');
            toast(tr('autoSubmit.paused', '自動提交已暫停：') + reason, 'error');
        },

        updateAutoSubmitStatus(status, seconds) {
            const button = byId('autoSubmitStatus');
            if (!button) {
                return;
            }
            const iconSpan = button.querySelector('span');
            const textSpan = button.querySelector('.button-text');
            if (status === 'enabled') {
                if (iconSpan) {
                    iconSpan.innerHTML = '<svg class="icon"><use href="#icon-timer"></use></svg>';
                }
                if (textSpan) {
                    textSpan.textContent = tr('autoSubmit.enabled', '已啟用') + ' (' + seconds + '秒)';
                }
                button.className = 'auto-submit-status-btn enabled';
            } else {
                if (iconSpan) {
                    iconSpan.innerHTML = '<svg class="icon"><use href="#icon-pause"></use></svg>';
                }
                if (textSpan) {
                    textSpan.textContent = tr('autoSubmit.disabled', '已停用');
                }
                button.className = 'auto-submit-status-btn disabled';
            }
        },

        updateCountdownDisplay(remaining) {
            const timer = byId('countdownTimer');
            if (!timer) {
                return;
            }
            timer.textContent = formatCountdown(remaining);
            let cls = 'countdown-timer';
            if (remaining <= 10) {
                cls += ' danger';
            } else if (remaining <= 30) {
                cls += ' warning';
            }
            timer.className = cls;
        },

        updateCountdownPauseState(paused) {
            const display = byId('countdownDisplay');
            if (display) {
                display.classList.toggle('paused', !!paused);
            }
            const button = byId('countdownPauseBtn');
            if (!button) {
                return;
            }
            const pauseIcon = button.querySelector('.pause-icon');
            const resumeIcon = button.querySelector('.resume-icon');
            if (pauseIcon) {
                pauseIcon.style.display = paused ? 'none' : '';
            }
            if (resumeIcon) {
                resumeIcon.style.display = paused ? 'inline' : 'none';
            }
            const key = paused ? 'autoSubmit.resumeCountdown' : 'autoSubmit.pauseCountdown';
            button.title = tr(key, paused ? '恢復倒數' : '暫停倒數');
            button.setAttribute('data-i18n-title', key);
        },

        showCountdownDisplay() {
            const display = byId('countdownDisplay');
            if (display) {
                display.style.display = 'flex';
            }
        },

        hideCountdownDisplay() {
            const display = byId('countdownDisplay');
            if (display) {
                display.style.display = 'none';
            }
            this.updateCountdownPauseState(false);
        },

        /**
         * Records that this page sent an answer for the current session: the
         * acknowledgement then runs the after-submit command here, and a
         * reopened session with the same id starts no countdown.
         */
        noteOwnSubmission() {
            this._previousAnsweredSessionId = this._answeredSessionId || null;
            this._ownSubmissionPending = true;
            this._answeredSessionId = this.currentSessionId || null;
        },

        /** Forgets a submission that could not be sent. */
        forgetOwnSubmission() {
            if (this._ownSubmissionPending) {
                this._answeredSessionId = this._previousAnsweredSessionId || null;
            }
            this._ownSubmissionPending = false;
        },

        executeAutoCommandOnFeedbackSubmit() {
            if (!this._ownSubmissionPending) {
                return false;
            }
            this._ownSubmissionPending = false;
            return this._runAutoCommand('commandOnFeedbackSubmit', '✅ [自動執行] $ ');
        },

        /**
         * Runs the new-session command for a session id the page did not
         * have yet. Pass the `session_updated` message, its `session_info`
         * or the id; the call must come before `currentSessionId` changes.
         */
        executeAutoCommandOnNewSession(session) {
            const newId = sessionIdOf(session);
            if (newId) {
                if (newId === this.currentSessionId || newId === this._lastNewSessionCommandId) {
                    return false;
                }
                this._lastNewSessionCommandId = newId;
            } else if (this.currentSessionId && this.currentSessionId === this._answeredSessionId) {
                return false;
            }
            return this._runAutoCommand('commandOnNewSession', '🆕 [自動執行] $ ');
        },

        _runAutoCommand(settingKey, prefix) {
            const settings = this.settingsManager;
            if (!settings || settings.get('autoCommandEnabled') !== true) {
                return false;
            }
            const command = String(settings.get(settingKey) || '').trim();
            if (!command) {
                return false;
            }
            this.appendCommandOutput(prefix + command + '\n');
            if (socketConnected(this)) {
                this.webSocketManager.send({ type: 'run_command', command });
                return true;
            }
            this.appendCommandOutput('[錯誤] WebSocket 未連接，無法執行命令\n');
            return false;
        },

        /** Runs the command typed into the command panel. */
        runCommand() {
            const input = byId('commandInput');
            const command = input ? String(input.value || '').trim() : '';
            if (!command) {
                this.appendCommandOutput('⚠️ ' + tr('commands.emptyCommand', '請輸入命令') + '\n');
                return false;
            }
            if (!socketConnected(this)) {
                this.appendCommandOutput('❌ ' + tr('commands.notConnected', 'WebSocket 未連接，無法執行命令') + '\n');
                return false;
            }
            this.appendCommandOutput('$ ' + command + '\n');
            try {
                const sent = this.webSocketManager.send({ type: 'run_command', command });
                if (sent) {
                    if (input) {
                        input.value = '';
                    }
                    this.appendCommandOutput('[' + tr('commands.executing', '正在執行...') + ']\n');
                    return true;
                }
                this.appendCommandOutput('❌ ' + tr('commands.sendFailed', '發送命令失敗') + '\n');
            } catch (error) {
                this.appendCommandOutput('❌ ' + tr('commands.sendFailed', '發送命令失敗') + ': ' + (error && error.message ? error.message : String(error)) + '\n');
            }
            return false;
        },

        appendCommandOutput(text) {
            const output = byId('commandOutput');
            if (!output) {
                return;
            }
            const isField = output.tagName === 'TEXTAREA' || output.tagName === 'INPUT';
            const current = isField ? output.value : output.textContent;
            let addition = String(text);
            if (current === '' && addition.startsWith('$')) {
                const pathEl = byId('projectPathDisplay');
                const path = (pathEl && pathEl.getAttribute('data-full-path')) || 'unknown';
                addition = '歡迎使用互動回饋終端\n' + '='.repeat(40) + '\n專案目錄: ' + path +
                    '\n輸入命令後按 Enter 或點擊執行按鈕\n支援的命令: ls, dir, pwd, cat, type 等\n\n' + addition;
            }
            if (isField) {
                output.value = current + addition;
            } else {
                output.textContent = current + addition;
            }
            output.scrollTop = output.scrollHeight;
        },

        enableCommandInput() {
            const input = byId('commandInput');
            const button = byId('runCommandBtn');
            if (input) {
                input.disabled = false;
            }
            if (button) {
                button.disabled = false;
                button.textContent = '執行';
            }
        },

        testCommand(command, prefix) {
            const text = String(command || '').trim();
            if (!text) {
                toast('請先輸入命令', 'warning');
                return false;
            }
            this.appendCommandOutput(prefix + '$ ' + text + '\n');
            if (socketConnected(this)) {
                this.webSocketManager.send({ type: 'run_command', command: text });
                return true;
            }
            this.appendCommandOutput('❌ WebSocket 未連接\n');
            return false;
        },

        /**
         * Shows a command result. `command_output` is the server's one reply
         * to a finished command (`stdout`, `stderr`, `exit_code`,
         * `completed`); `command_complete` and `command_error` end a command too.
         */
        handleCommandMessage(message) {
            if (!message || typeof message !== 'object') {
                return;
            }
            const ending = (code) => {
                this.appendCommandOutput('\n[命令完成，退出碼: ' + code + ']\n');
                this.enableCommandInput();
            };
            switch (message.type) {
                case 'command_output': {
                    if (typeof message.output === 'string') {
                        this.appendCommandOutput(message.output);
                    }
                    const stdout = typeof message.stdout === 'string' ? message.stdout : '';
                    const stderr = typeof message.stderr === 'string' ? message.stderr : '';
                    if (stdout) {
                        this.appendCommandOutput(stdout.endsWith('\n') ? stdout : stdout + '\n');
                    }
                    if (stderr) {
                        this.appendCommandOutput('[stderr] ' + (stderr.endsWith('\n') ? stderr : stderr + '\n'));
                    }
                    const finished = message.completed === true || (message.completed === undefined && message.exit_code !== undefined);
                    if (finished) {
                        ending(message.exit_code);
                    }
                    break;
                }
                case 'command_complete':
                    ending(message.exit_code);
                    break;
                case 'command_error':
                    this.appendCommandOutput('\n[錯誤: ' + message.error + ']\n');
                    this.enableCommandInput();
                    break;
                default:
                    break;
            }
        },

        /** Binds the countdown's pause button, the typing guard and the command controls. */
        bindAutoSubmitControls() {
            const pauseButton = byId('countdownPauseBtn');
            if (pauseButton) {
                pauseButton.addEventListener('click', () => {
                    if (this.autoSubmitManager) {
                        this.autoSubmitManager.togglePause();
                    }
                });
            }
            const box = byId(TEXTAREA_ID);
            if (box) {
                box.addEventListener('input', () => {
                    const manager = this.autoSubmitManager;
                    if (manager && manager.isEnabled && !manager.isPaused() && this._hasUserText()) {
                        manager.pause();
                    }
                });
            }
            this._bindAutoCommandControls();
            this._bindCommandPanel();
        },

        _bindAutoCommandControls() {
            const settings = this.settingsManager;
            const toggle = byId('autoCommandEnabled');
            const content = byId('autoCommandContent');
            const applyToggle = (on) => {
                if (content) {
                    content.classList.toggle('disabled', !on);
                }
            };
            if (toggle && settings) {
                toggle.checked = settings.get('autoCommandEnabled') === true;
                applyToggle(toggle.checked);
                toggle.addEventListener('change', () => {
                    settings.set('autoCommandEnabled', toggle.checked);
                    applyToggle(toggle.checked);
                });
            }
            for (const key of ['commandOnNewSession', 'commandOnFeedbackSubmit']) {
                const field = byId(key);
                if (field && settings) {
                    field.value = settings.get(key) || '';
                    field.addEventListener('change', () => settings.set(key, field.value));
                }
            }
            const tests = [
                ['testNewSessionCommand', 'commandOnNewSession', '🆕 [測試] '],
                ['testFeedbackCommand', 'commandOnFeedbackSubmit', '✅ [測試] '],
            ];
            for (const [buttonId, fieldId, prefix] of tests) {
                const button = byId(buttonId);
                if (button) {
                    button.addEventListener('click', () => {
                        const field = byId(fieldId);
                        this.testCommand(field ? field.value : '', prefix);
                    });
                }
            }
        },

        _bindCommandPanel() {
            const input = byId('commandInput');
            const button = byId('runCommandBtn');
            if (button) {
                button.addEventListener('click', () => this.runCommand());
            }
            if (input) {
                input.addEventListener('keydown', (event) => {
                    if (event.key === 'Enter') {
                        event.preventDefault();
                        this.runCommand();
                    }
                });
            }
        },
    };

    /**
     * Puts the operations on a controller prototype and wraps its
     * `submitFeedbackInternal`, when it has one, so every sent answer is
     * noted (a failed send, which returns the state to waiting, is forgotten).
     */
    function install(proto) {
        if (!proto) {
            return false;
        }
        for (const [name, fn] of Object.entries(methods)) {
            proto[name] = fn;
        }
        const original = proto.submitFeedbackInternal;
        if (typeof original === 'function' && !original.__notesOwnSubmission) {
            const wrapped = function (...args) {
                this.noteOwnSubmission();
                const settle = () => {
                    if (feedbackState(this) === FEEDBACK_WAITING) {
                        this.forgetOwnSubmission();
                    }
                };
                let result;
                try {
                    result = original.apply(this, args);
                } catch (error) {
                    this.forgetOwnSubmission();
                    throw error;
                }
                if (result && typeof result.then === 'function') {
                    return result.then(
                        (value) => {
                            settle();
                            return value;
                        },
                        (error) => {
                            this.forgetOwnSubmission();
                            throw error;
                        }
                    );
                }
                settle();
                return result;
            };
            wrapped.__notesOwnSubmission = true;
            proto.submitFeedbackInternal = wrapped;
        }
        return true;
    }

    Brisel.AutoSubmitManager = AutoSubmitManager;
    Brisel.AutoSubmit = { AutoSubmitManager, methods, install };

    if (typeof Brisel.FeedbackApp === 'function') {
        install(Brisel.FeedbackApp.prototype);
    }
})();
