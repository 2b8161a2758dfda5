/**
 * The shell commands of the feedback page: the command panel (a command
 * typed and run, its output as the server reports it) and the automatic
 * commands of the settings, run when a new request arrives and after this
 * page sent an answer (`commandOnNewSession`, `commandOnFeedbackSubmit`),
 * with their test buttons.
 *
 * A command goes to the server as a `run_command` message only while the
 * page's socket is connected; otherwise the panel says why. The new-request
 * command runs once per request id the page did not have before, and the
 * after-answer one only on the page that sent the answer (see
 * `noteOwnSubmission` in js/modules/auto-submit.js).
 *
 * Its operations go onto the controller's prototype with the auto-submit
 * operations, which js/modules/auto-submit.js gathers
 * (`Brisel.AutoSubmitParts`), so this script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, toast } = Brisel.Utils;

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

    const parts = (Brisel.AutoSubmitParts = Brisel.AutoSubmitParts || {});
    parts.commands = { methods };
})();
