/**
 * Feedback page controller (`Brisel.FeedbackApp`, the page's `window.feedbackApp`).
 *
 * Builds every manager of the page once, keeps the feedback state machine
 * (waiting -> processing -> submitted -> waiting for the next request),
 * sends the user's answer over the page's WebSocket, reacts to the server's
 * pushes, keeps the document title, and asks the viewer window to minimise
 * after an answer and to come back when the next request arrives.
 *
 * Optional managers (settings, sessions, prompts, sounds, notifications,
 * text-box height, auto-submit) are looked up when the page starts; a
 * missing one is skipped and every call into it is guarded.
 *
 * This file holds the controller's construction, start-up, settings and
 * feedback state; its other operations come from the scripts under
 * js/modules/app/, loaded before it, which leave them in
 * `Brisel.FeedbackAppParts` (managers.js: building the optional
 * managers; submit.js: the answer and the draft;
 * messages.js: the socket, the server's pushes and the after-submit poll;
 * host.js: the viewer window, the title, sounds and notifications). They
 * go onto the prototype here, once.
 *
 * Auto-submit and page commands live in their own script
 * (`js/modules/auto-submit.js`, with its parts under
 * js/modules/auto-submit/), which puts its operations on this
 * prototype through `Brisel.AutoSubmit.install`; whichever of the two
 * scripts loads last does the installing. Until it is present every such
 * operation is a no-op.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});

    const { byId, debounce, createLogger, errorText, fetchCurrentSession } = Brisel.Utils;
    const { FEEDBACK_WAITING: WAITING, FEEDBACK_SUBMITTED: SUBMITTED, FEEDBACK_ENDED: ENDED } = Brisel.Utils.CONSTANTS;

    // The operation scripts under js/modules/app/, in the order they go onto the prototype.
    const PARTS = ['managers', 'submit', 'messages', 'host'];

    const DISPATCH_DEBOUNCE_MS = 50;
    const ACTIVITY_DEBOUNCE_MS = 5000;
    const STARTUP_AUTO_SUBMIT_MS = 500;
    const STARTUP_SOUND_MS = 800;
    const STARTUP_SUMMARY_MS = 200;

    // Operations of the auto-submit and command script; no-ops until it is installed.
    const AUTO_SUBMIT_OPERATIONS = [
        'setupAutoSubmit',
        'bindAutoSubmitControls',
        'handleCommandMessage',
        'checkAndStartAutoSubmit',
        'handleAutoSubmitStateChange',
        'performAutoSubmit',
        'pauseAutoSubmit',
        'updateAutoSubmitStatus',
        'updateCountdownDisplay',
        'updateCountdownPauseState',
        'showCountdownDisplay',
        'hideCountdownDisplay',
        'executeAutoCommandOnNewSession',
        'executeAutoCommandOnFeedbackSubmit',
        'runCommand',
        'appendCommandOutput',
        'enableCommandInput',
        'testCommand',
    ];

    class FeedbackApp {
        constructor(sessionId) {
            this.sessionId = sessionId;
            this.currentSessionId = null;

            this.settingsManager = null;
            this.uiManager = null;
            this.connectionMonitor = null;
            this.sessionManager = null;
            this.webSocketManager = null;
            this.imageHandler = null;
            this.promptManager = null;
            this.promptModal = null;
            this.promptSettingsUI = null;
            this.promptInputButtons = null;
            this.audioManager = null;
            this.audioSettingsUI = null;
            this.notificationManager = null;
            this.notificationSettings = null;
            this.textareaHeightManager = null;
            this.autoSubmitManager = null;
            this.tabManager = null;

            this.isInitialized = false;
            this.pendingSubmission = null;
            this._standaloneResetTimer = null;
            this._flushing = false;

            this.logger = createLogger('FeedbackApp');
            // Session the server reported as answered: a page on it shows the submitted state.
            this._serverAnsweredSessionId = null;
            // This page sent the answer that the next acknowledgement confirms.
            this._submittedHere = false;
            // The answer out on the socket, waiting for the server's reply
            // ({id, sessionId, sent}); the id of the last one a call took.
            this._pendingSubmit = null;
            this._confirmedSubmissionId = null;
            // The request this page answered itself, and why the request on
            // show ended without this page's answer.
            this._answeredHereId = null;
            this._endedReason = null;
            // Bumped on every state change, so a late reply cannot undo a newer change.
            this._stateEpoch = 0;
            this._timers = new Set();
            this._documentListeners = [];
            // The session a held answer was written for: it goes to that request or to none.
            this._heldForSessionId = null;
            // The box holds an answer that was never sent: a new request does not clear it.
            this._unsentAnswer = false;
            // What this page sent last ({feedback, images: data URLs}): a box that holds
            // exactly that is emptied for the next request, anything else is a draft.
            this._lastSent = null;
            // What the current connection said about the server's session:
            // undefined before it said anything, null for none, else the id.
            this._connectionSession = undefined;

            this._debouncedDispatch = debounce((message) => this._handleMessage(message), DISPATCH_DEBOUNCE_MS);
            // Activity restarts the session-timeout countdown only while an answer is awaited:
            // after an answer a timeout would replace it.
            this._debouncedActivity = debounce(() => {
                if (this.webSocketManager && this._state() === WAITING) {
                    this.webSocketManager.resetSessionTimeout();
                }
            }, ACTIVITY_DEBOUNCE_MS);
        }

        // ---- Start-up ----

        // ---- Start-up ----
        async init() {
            if (window.i18nManager && typeof window.i18nManager.init === 'function') {
                try {
                    await window.i18nManager.init();
                } catch (error) {
                    this.logger.warn('翻译初始化失败:', errorText(error));
                }
            }

            this._buildSettingsManager();
            const loaded = await this.settingsManager.loadSettings();
            const settings = loaded && typeof loaded === 'object' ? loaded : {};

            this._buildCoreManagers(settings);
            await this._step('prompts', () => this._buildPromptManagers());
            await this._step('audio', () => this._buildAudioManagers());
            await this._step('notifications', () => this._buildNotificationManagers());
            await this._step('auto-submit', () => {
                const manager = this.setupAutoSubmit();
                this.autoSubmitManager = this.autoSubmitManager || manager || null;
            });
            await this._step('textarea-height', () => this._buildTextareaHeightManager());

            if (typeof this.settingsManager.applyToUI === 'function') {
                this.settingsManager.applyToUI();
            }
            this.uiManager.initTabs();
            this.uiManager.updateUIState();
            this.imageHandler.init();
            await this._restoreDraft();
            this._updateLengthNotice();

            this._later(() => this.checkAndStartAutoSubmit(), STARTUP_AUTO_SUBMIT_MS);
            this._later(() => {
                if (this.audioManager && typeof this.audioManager.playStartupNotification === 'function') {
                    this.audioManager.playStartupNotification();
                }
            }, STARTUP_SOUND_MS);

            // A page opened on an answered session starts in the submitted state.
            await this._checkAnsweredSession();

            if (this._setting('sessionTimeoutEnabled') === true && this._state() !== SUBMITTED) {
                this.webSocketManager.updateSessionTimeoutSettings({
                    enabled: true,
                    seconds: this._setting('sessionTimeoutSeconds'),
                });
            }

            this.webSocketManager.connect();

            this._later(() => {
                const markdown = this.uiManager.getSummaryMarkdown();
                if (markdown && markdown.trim()) {
                    this.uiManager.updateAISummaryContent(markdown);
                }
            }, STARTUP_SUMMARY_MS);

            this._wireEvents();

            this._onBeforeUnload = () => this.cleanup();
            window.addEventListener('beforeunload', this._onBeforeUnload);
            this.isInitialized = true;
        }

        async _step(name, fn) {
            try {
                await fn();
            } catch (error) {
                this.logger.warn('初始化 ' + name + ' 失败:', errorText(error));
            }
        }

        _buildCoreManagers(settings) {
            const layoutMode = settings.layoutMode || 'combined-horizontal';
            this.uiManager = new Brisel.UIManager({
                layoutMode,
                onTabChange: () => this._reinitializeImages(),
                onLayoutModeChange: () => this._reinitializeImages(),
            });
            this.connectionMonitor = new Brisel.ConnectionMonitor({
                onStatusChange: (status, text) => this.logger.debug('连接状态:', status, text),
                onQualityChange: (quality, average) => this.logger.debug('连接质量:', quality, average),
            });
            if (typeof Brisel.SessionManager === 'function') {
                try {
                    this.sessionManager = new Brisel.SessionManager({ settingsManager: this.settingsManager });
                } catch (error) {
                    this.logger.warn('会话管理器创建失败:', errorText(error));
                    this.sessionManager = null;
                }
            }
            this.webSocketManager = new Brisel.WebSocketManager({
                tabManager: null,
                connectionMonitor: this.connectionMonitor,
                onOpen: () => this._onSocketOpen(),
                onMessage: (message) => this.handleWebSocketMessage(message),
                onClose: (event) => this._onSocketClose(event),
                onConnectionStatusChange: (status, text, i18n) => this._onConnectionStatusChange(status, text, i18n),
            });
            this.imageHandler = new Brisel.ImageHandler({
                imageSizeLimit: settings.imageSizeLimit,
                enableBase64Detail: settings.enableBase64Detail,
                layoutMode,
                onSettingsChange: () => this._saveImageSettings(),
                onImagesChange: (records) => this._keepDraftImages(records),
            });
        }

        _wireEvents() {
            const submitBtn = byId('submitBtn');
            if (submitBtn) {
                submitBtn.addEventListener('click', () => this.submitFeedback());
            }
            this._listen(document, 'keydown', (event) => {
                if (!(event.ctrlKey || event.metaKey)) {
                    return;
                }
                if (event.key === 'Enter') {
                    event.preventDefault();
                    this.submitFeedback();
                } else if (event.key === 'i' || event.key === 'I') {
                    event.preventDefault();
                    this.focusInput();
                }
            });
            const box = byId('combinedFeedbackText');
            this._listen(box, 'input', () => {
                this._keepDraftText();
                this._updateLengthNotice();
            });
            const copyBtn = byId('copyUserFeedback');
            if (copyBtn) {
                copyBtn.addEventListener('click', () => this.copyUserFeedback());
            }

            // The countdown's pause button, the command panel and the automatic-command fields.
            try {
                this.bindAutoSubmitControls();
            } catch (error) {
                this.logger.warn('绑定自动提交控件失败:', errorText(error));
            }

            const autoClose = byId('autoCloseToggle');
            if (autoClose) {
                const stored = this._setting('autoClose');
                if (stored !== null && stored !== undefined) {
                    autoClose.checked = Boolean(stored);
                }
                autoClose.addEventListener('change', () => this._saveSetting('autoClose', autoClose.checked));
            }

            if (typeof this.settingsManager.setupEventListeners === 'function') {
                this.settingsManager.setupEventListeners();
            }

            const activity = () => this._debouncedActivity();
            ['click', 'keypress', 'mousemove', 'touchstart', 'scroll'].forEach((type) => {
                this._listen(document, type, activity, { passive: true });
            });
        }

        _listen(target, type, handler, options) {
            if (target && typeof target.addEventListener === 'function') {
                target.addEventListener(type, handler, options);
                this._documentListeners.push([target, type, handler, options]);
            }
        }

        _later(fn, ms) {
            const handle = setTimeout(() => {
                this._timers.delete(handle);
                try {
                    fn();
                } catch (error) {
                    this.logger.error('定时任务失败:', errorText(error));
                }
            }, ms);
            this._timers.add(handle);
            return handle;
        }

        // ---- Settings ----

        // ---- Settings ----
        _setting(key, fallback) {
            const manager = this.settingsManager;
            if (manager && typeof manager.get === 'function') {
                return manager.get(key, fallback);
            }
            return fallback;
        }

        _saveSetting(key, value) {
            const manager = this.settingsManager;
            if (manager && typeof manager.set === 'function') {
                manager.set(key, value);
            }
        }

        _onSettingsChange(settings) {
            if (!settings) {
                return;
            }
            if (this.imageHandler) {
                this.imageHandler.updateSettings(settings);
            }
            if (settings.layoutMode && this.uiManager) {
                this.uiManager.applyLayoutMode(settings.layoutMode);
            }
        }

        _onLanguageChange() {
            if (this.uiManager) {
                this.uiManager.updateUIState();
                this.uiManager.updateStatusIndicator();
            }
            // The pager and the load card, drawn by the page's own script.
            if (typeof window.redrawPageTexts === 'function') {
                window.redrawPageTexts();
            }
        }

        _saveImageSettings() {
            const manager = this.settingsManager;
            if (!manager || !this.imageHandler) {
                return;
            }
            const values = {
                imageSizeLimit: this.imageHandler.imageSizeLimit,
                enableBase64Detail: this.imageHandler.enableBase64Detail,
            };
            if (typeof manager.setMultiple === 'function') {
                manager.setMultiple(values);
            }
        }

        _reinitializeImages() {
            if (this.imageHandler && this.uiManager) {
                this.imageHandler.reinitialize(this.uiManager.layoutMode);
            }
        }

        // ---- Feedback state ----

        // ---- Feedback state ----
        _state() {
            return this.uiManager ? this.uiManager.getFeedbackState() : WAITING;
        }

        _setState(state) {
            this._stateEpoch += 1;
            if (this.uiManager) {
                this.uiManager.setFeedbackState(state, this.currentSessionId);
            }
        }

        _stopAutoSubmitCountdown() {
            const manager = this.autoSubmitManager;
            if (manager && manager.isEnabled && typeof manager.stop === 'function') {
                manager.stop();
            }
        }

        /**
         * The server holds an answer for the current session: nothing more
         * can be sent to it. Only the page that sent it shows it as sent; on
         * any other the request has ended (`endedReason`, when the server
         * named why, else answered elsewhere) and its box stays open.
         */
        _enterAnsweredState(endedReason) {
            if (endedReason || !this._answeredHere(this._serverAnsweredSessionId || this.currentSessionId)) {
                this._requestEnded(endedReason || 'answered');
                return;
            }
            if (this._state() !== SUBMITTED) {
                this._setState(SUBMITTED);
            }
            this._stopAutoSubmitCountdown();
            if (this.webSocketManager) {
                this.webSocketManager.stopSessionTimeout();
            }
            if (this._standaloneResetTimer === null) {
                this._startAfterSubmitPoll();
            }
        }

        /**
         * The server holds no request: nothing can be answered until the next
         * one arrives. The page shows the waiting state; nothing is sent.
         */
        _enterNoRequestState() {
            this._connectionSession = null;
            this._serverAnsweredSessionId = null;
            this._stopAfterSubmitPoll();
            this._stopAutoSubmitCountdown();
            if (this.webSocketManager) {
                this.webSocketManager.stopSessionTimeout();
            }
            // A request that ended keeps saying so until the next one comes.
            if (this._state() !== WAITING && this._state() !== ENDED) {
                this._setState(WAITING);
            }
        }

        /** The current-session route's reply; throws on a failed request. */
        async _fetchCurrentSession() {
            return (await fetchCurrentSession()).data;
        }

        /** Asks the server whether its current session already holds an answer. */
        async _checkAnsweredSession() {
            const epoch = this._stateEpoch;
            let data;
            try {
                data = await this._fetchCurrentSession();
            } catch (error) {
                this.logger.debug('读取当前会话失败:', errorText(error));
                return false;
            }
            if (!this._loadSession) {
                // The first reply of this load also draws the load card.
                this._loadSession = { data, taken: false };
            }
            if (!data || data.has_session !== true) {
                return false;
            }
            if (data.feedback_completed === true) {
                this._serverAnsweredSessionId = data.session_id || null;
                if (epoch === this._stateEpoch || this._state() === WAITING) {
                    this._enterAnsweredState(data.ended_reason);
                }
                return true;
            }
            if (data.session_id && data.session_id === this._serverAnsweredSessionId) {
                this._serverAnsweredSessionId = null;
            }
            return false;
        }

        /**
         * The current session as the start-up asked for it, once: the load
         * card's first drawing takes it instead of asking again. Null once
         * taken, or before the start-up asked.
         */
        takeLoadSession() {
            const load = this._loadSession;
            if (!load || load.taken) {
                return null;
            }
            load.taken = true;
            return load.data;
        }

        // ---- Auto-submit and commands ----
        _autoSubmitCall(name, args) {
            const ext = Brisel.AutoSubmit;
            const methods = ext && ext.methods;
            const impl = methods && typeof methods[name] === 'function' ? methods[name] : null;
            if (!impl) {
                return undefined;
            }
            try {
                return impl.apply(this, args);
            } catch (error) {
                this.logger.error('自动提交操作 ' + name + ' 失败:', errorText(error));
                return undefined;
            }
        }

        /** Whether the auto-submit script provides the operation. */
        _hasAutoSubmitOperation(name) {
            const own = this[name];
            if (typeof own === 'function' && !own.isPlaceholder) {
                return true;
            }
            const methods = Brisel.AutoSubmit && Brisel.AutoSubmit.methods;
            return !!(methods && typeof methods[name] === 'function');
        }

        // ---- Tear-down ----
        cleanup() {
            const steps = [
                () => {
                    const manager = this.autoSubmitManager;
                    if (manager && typeof manager.stop === 'function') {
                        manager.stop();
                    }
                },
                () => this._stopAfterSubmitPoll(),
                () => {
                    this._timers.forEach((handle) => clearTimeout(handle));
                    this._timers.clear();
                    if (this._debouncedDispatch.cancel) this._debouncedDispatch.cancel();
                    if (this._debouncedActivity.cancel) this._debouncedActivity.cancel();
                },
                () => this.webSocketManager && this.webSocketManager.close(),
                () => this.connectionMonitor && this.connectionMonitor.cleanup(),
                () => this.sessionManager && typeof this.sessionManager.cleanup === 'function' && this.sessionManager.cleanup(),
                () => this.imageHandler && this.imageHandler.cleanup(),
                () => this.textareaHeightManager && typeof this.textareaHeightManager.destroy === 'function'
                    && this.textareaHeightManager.destroy(),
                () => {
                    this._documentListeners.forEach(([target, type, handler, options]) => target.removeEventListener(type, handler, options));
                    this._documentListeners = [];
                    if (this._onBeforeUnload) {
                        window.removeEventListener('beforeunload', this._onBeforeUnload);
                    }
                },
            ];
            for (const step of steps) {
                try {
                    step();
                } catch (error) {
                    this.logger.warn('清理失败:', errorText(error));
                }
            }
        }
    }

    AUTO_SUBMIT_OPERATIONS.forEach((name) => {
        const placeholder = function (...args) {
            return this._autoSubmitCall(name, args);
        };
        placeholder.isPlaceholder = true;
        FeedbackApp.prototype[name] = placeholder;
    });

    // The operations of js/modules/app/. The waiting page loads this script
    // without them and never builds a controller.
    const parts = Brisel.FeedbackAppParts || {};
    PARTS.forEach((name) => Object.assign(FeedbackApp.prototype, parts[name] || {}));

    FeedbackApp.AUTO_SUBMIT_OPERATIONS = AUTO_SUBMIT_OPERATIONS.slice();
    Brisel.FeedbackApp = FeedbackApp;

    // The auto-submit script loaded first: it could not install itself yet.
    if (Brisel.AutoSubmit && typeof Brisel.AutoSubmit.install === 'function') {
        try {
            Brisel.AutoSubmit.install(FeedbackApp.prototype);
        } catch (error) {
            createLogger('FeedbackApp').error('安装自动提交操作失败:', errorText(error));
        }
    }
})();
