/**
 * Auto-submit and page commands of the feedback page controller.
 *
 * `Brisel.AutoSubmitManager` runs the countdown that, at zero, answers with
 * the prompt marked for auto-submit. `Brisel.AutoSubmit.methods` are the
 * controller operations around it and around the page's shell commands;
 * `Brisel.AutoSubmit.install(proto)` puts them on the controller's prototype
 * (done at load when `Brisel.FeedbackApp` already exists; js/app.js does it
 * when this script loads first). The controller is expected to offer
 * `settingsManager`, `promptManager`, `uiManager`, `webSocketManager`,
 * `currentSessionId` and `submitFeedback()`.
 *
 * This script holds the decision when to count down and what to send at
 * zero; the scripts under js/modules/auto-submit/, loaded before it, leave
 * the rest in `Brisel.AutoSubmitParts` (countdown.js: the countdown and
 * its drawing; commands.js: the command panel and the automatic commands).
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

    const parts = Brisel.AutoSubmitParts || {};
    const countdown = parts.countdown || {};
    const { AutoSubmitManager } = countdown;

    const CHECK_DEBOUNCE_MS = 200;
    const FEEDBACK_WAITING = 'waiting_for_feedback';
    const TEXTAREA_ID = 'combinedFeedbackText';

    function logger() {
        return Brisel.logger || console;
    }

    function feedbackState(app) {
        const ui = app.uiManager;
        return ui && typeof ui.getFeedbackState === 'function' ? ui.getFeedbackState() : null;
    }

    const own = {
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
    };

    // Every operation the controller takes from here, its parts' included.
    const methods = Object.assign({}, countdown.methods, parts.commands && parts.commands.methods, own);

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
