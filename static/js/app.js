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
 * Auto-submit and page commands live in their own script
 * (`js/modules/auto-submit.js`), which puts its operations on this
 * prototype through `Brisel.AutoSubmit.install`; whichever of the two
 * scripts loads last does the installing. Until it is present every such
 * operation is a no-op.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});

    const WAITING = 'waiting_for_feedback';
    const PROCESSING = 'processing';
    const SUBMITTED = 'feedback_submitted';

    const ACK_CODES = ['session.feedbackSubmitted', 'feedback.submitted', 'FEEDBACK_SUBMITTED', 201];
    const IMMEDIATE_TYPES = ['command_output', 'command_complete', 'command_error', 'notification', 'session_updated',
        'new_session_created', 'connection_established'];

    const DISPATCH_DEBOUNCE_MS = 50;
    const ACTIVITY_DEBOUNCE_MS = 5000;
    const AFTER_SUBMIT_POLL_MS = 1500;
    const MINIMIZE_DELAY_MS = 500;
    const NEW_SESSION_DELAY_MS = 500;
    const STARTUP_AUTO_SUBMIT_MS = 500;
    const STARTUP_SOUND_MS = 800;
    const STARTUP_SUMMARY_MS = 200;
    const UNKNOWN_PROJECT = '未知專案';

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

    // ---- Small helpers ----

    function tr(key, fallback, params) {
        const manager = window.i18nManager;
        if (manager && typeof manager.t === 'function') {
            const text = manager.t(key, params || (fallback === undefined ? {} : fallback));
            if (text !== undefined && text !== null && text !== '' && text !== key) {
                return text;
            }
            if (fallback === undefined) {
                return text;
            }
        }
        return fallback === undefined ? key : fallback;
    }

    function toast(message, type) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.showMessage === 'function') {
            utils.showMessage(message, type, 3000);
        }
    }

    function byId(id) {
        return typeof document !== 'undefined' && document.getElementById ? document.getElementById(id) : null;
    }

    function apiUrl(path) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.buildApiUrl === 'function') {
            return utils.buildApiUrl(path);
        }
        const manager = window.i18nManager;
        const lang = manager && manager.currentLanguage ? manager.currentLanguage : 'zh-TW';
        return window.location.origin + path + '?lang=' + encodeURIComponent(lang);
    }

    function debounce(fn, wait) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.debounce === 'function') {
            return utils.debounce(fn, wait);
        }
        let timer = null;
        const debounced = function (...args) {
            if (timer !== null) {
                clearTimeout(timer);
            }
            timer = setTimeout(() => {
                timer = null;
                fn.apply(this, args);
            }, wait);
        };
        debounced.cancel = () => {
            if (timer !== null) {
                clearTimeout(timer);
                timer = null;
            }
        };
        return debounced;
    }

    function createLogger() {
        if (Brisel.Logger) {
            try {
                return new Brisel.Logger({ moduleName: 'FeedbackApp' });
            } catch (e) {
                // fall through to the console
            }
        }
        return console;
    }

    function errorText(error) {
        return error && error.message ? error.message : String(error);
    }

    /** The last segment of a project folder, split at "/" and "\". */
    function lastSegment(path) {
        const parts = String(path || '').split(/[\\/]/).filter((p) => p !== '');
        return parts.length ? parts[parts.length - 1] : '';
    }

    async function fetchCurrentSession() {
        const response = await fetch(apiUrl('/api/current-session'));
        if (!response.ok) {
            throw new Error('HTTP ' + response.status);
        }
        return response.json();
    }

    /**
     * Settings stand-in for a page without the settings manager: defaults
     * in memory, nothing saved.
     */
    function memorySettings() {
        const values = {
            layoutMode: 'combined-horizontal',
            autoClose: true,
            imageSizeLimit: 0,
            enableBase64Detail: false,
            autoSubmitEnabled: false,
            autoSubmitTimeout: 30,
            autoSubmitPromptId: null,
            sessionTimeoutEnabled: false,
            sessionTimeoutSeconds: 3600,
            autoCommandEnabled: true,
            commandOnNewSession: '',
            commandOnFeedbackSubmit: '',
        };
        return {
            currentSettings: values,
            loadSettings: async () => values,
            get: (key, fallback) => (Object.prototype.hasOwnProperty.call(values, key) ? values[key] : fallback),
            set(key, value) {
                values[key] = value;
                return this;
            },
            setMultiple(object) {
                Object.assign(values, object);
                return this;
            },
            getAutoSubmitSettings: () => ({
                enabled: values.autoSubmitEnabled,
                timeout: values.autoSubmitTimeout,
                promptId: values.autoSubmitPromptId,
            }),
            applyToUI() {},
            setupEventListeners() {},
        };
    }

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

            this.logger = createLogger();
            // Session the server reported as answered: a page on it shows the submitted state.
            this._serverAnsweredSessionId = null;
            // This page sent the answer that the next acknowledgement confirms.
            this._submittedHere = false;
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
            this._restoreDraft();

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

        _buildSettingsManager() {
            const callbacks = {
                onSettingsChange: (settings) => this._onSettingsChange(settings),
                onLanguageChange: (language) => this._onLanguageChange(language),
                onAutoSubmitStateChange: (enabled, settings) => this.handleAutoSubmitStateChange(enabled, settings),
            };
            if (typeof Brisel.SettingsManager === 'function') {
                try {
                    this.settingsManager = new Brisel.SettingsManager(callbacks);
                    return;
                } catch (error) {
                    this.logger.warn('设置管理器创建失败:', errorText(error));
                }
            } else {
                this.logger.warn('设置管理器不可用，使用默认设置');
            }
            this.settingsManager = memorySettings();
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

        async _buildPromptManagers() {
            const Prompt = Brisel.Prompt;
            if (!Prompt || typeof Prompt.PromptManager !== 'function') {
                return;
            }
            this.promptManager = new Prompt.PromptManager({ settingsManager: this.settingsManager });
            await this.promptManager.init();
            if (typeof Prompt.PromptModal === 'function') {
                this.promptModal = new Prompt.PromptModal();
            }
            if (typeof Prompt.PromptSettingsUI === 'function') {
                this.promptSettingsUI = new Prompt.PromptSettingsUI({
                    promptManager: this.promptManager,
                    promptModal: this.promptModal,
                    settingsManager: this.settingsManager,
                });
                await this.promptSettingsUI.init('#promptManagementContainer');
            }
            if (typeof Prompt.PromptInputButtons === 'function') {
                this.promptInputButtons = new Prompt.PromptInputButtons({
                    promptManager: this.promptManager,
                    promptModal: this.promptModal,
                });
                await this.promptInputButtons.init(['#combinedFeedbackText']);
            }
        }

        async _buildAudioManagers() {
            if (typeof Brisel.AudioManager !== 'function') {
                return;
            }
            this.audioManager = new Brisel.AudioManager({ settingsManager: this.settingsManager });
            await this.audioManager.initialize();
            if (typeof Brisel.AudioSettingsUI === 'function') {
                this.audioSettingsUI = new Brisel.AudioSettingsUI({
                    container: byId('audioManagementContainer'),
                    audioManager: this.audioManager,
                    t: (key, fallback) => tr(key, fallback),
                });
                await this.audioSettingsUI.initialize();
            }
        }

        async _buildNotificationManagers() {
            if (typeof Brisel.NotificationManager !== 'function') {
                return;
            }
            const t = (key, fallback) => tr(key, fallback);
            this.notificationManager = new Brisel.NotificationManager({ t });
            await this.notificationManager.initialize();
            const container = byId('notificationSettingsContainer');
            if (typeof Brisel.NotificationSettings === 'function' && container) {
                this.notificationSettings = new Brisel.NotificationSettings({
                    container,
                    notificationManager: this.notificationManager,
                    t,
                });
                await this.notificationSettings.initialize();
            }
        }

        _buildTextareaHeightManager() {
            if (typeof Brisel.TextareaHeightManager !== 'function') {
                return;
            }
            this.textareaHeightManager = new Brisel.TextareaHeightManager({
                settingsManager: this.settingsManager,
                debounceDelay: 500,
            });
            this.textareaHeightManager.initialize();
            this.textareaHeightManager.registerTextarea('combinedFeedbackText', 'combinedFeedbackTextHeight');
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
            this._listen(box, 'input', () => this._keepDraftText());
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

        /** The server holds an answer for the current session: nothing more can be sent to it. */
        _enterAnsweredState() {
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
            if (this._state() !== WAITING) {
                this._setState(WAITING);
            }
        }

        /** Asks the server whether its current session already holds an answer. */
        async _checkAnsweredSession() {
            const epoch = this._stateEpoch;
            let data;
            try {
                data = await fetchCurrentSession();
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
                    this._enterAnsweredState();
                }
                return true;
            }
            if (data.session_id && data.session_id === this._serverAnsweredSessionId) {
                this._serverAnsweredSessionId = null;
            }
            return false;
        }

        // ---- Submitting ----

        _collectFeedbackData() {
            const box = byId('combinedFeedbackText');
            const text = box && typeof box.value === 'string' ? box.value.trim() : '';
            const records = this.imageHandler ? this.imageHandler.getImages() : [];
            // The server reads name, data, size and mime_type of each image.
            const images = records.map((record) => Object.assign({}, record, { mime_type: record.type || '' }));
            return {
                feedback: text,
                images,
                settings: {
                    image_size_limit: this.imageHandler ? this.imageHandler.imageSizeLimit : 0,
                    enable_base64_detail: this.imageHandler ? Boolean(this.imageHandler.enableBase64Detail) : false,
                },
            };
        }

        _hasContent(data) {
            return data.feedback !== '' || data.images.length > 0;
        }

        submitFeedback() {
            if (typeof window.isViewingSummaryHistory === 'function' && window.isViewingSummaryHistory()) {
                // The screen shows an archived exchange: nothing on it is an answer to the
                // current request. The press brings back the current summary and the draft,
                // and says that nothing was sent.
                window.leaveSummaryHistory();
                toast(tr('feedback.backToCurrentRequest', '已回到当前请求，反馈未发送。请确认摘要和输入内容后再次提交'), 'info');
                return;
            }
            const ws = this.webSocketManager;
            const ready = !!ws && ws.isReady();
            const state = this._state();

            if (ready && state === WAITING) {
                const data = this._collectFeedbackData();
                if (!this._hasContent(data)) {
                    toast(tr('feedback.provideTextOrImage', '請提供文字或上傳圖片'), 'warning');
                    return;
                }
                if (this._connectionSession === null) {
                    // The server has no request: whatever is sent now reaches no agent.
                    this._holdAnswer(data);
                    this._toastNotSentNoRequest();
                    return;
                }
                this.submitFeedbackInternal(data);
                return;
            }
            if (state === SUBMITTED) {
                toast(tr('feedback.alreadySubmitted', '回饋已提交，請等待下次 MCP 調用'), 'warning');
            } else if (state === PROCESSING) {
                toast(tr('feedback.processingFeedback', '正在處理中，請稍候'), 'warning');
            } else if (ready) {
                toast(tr('feedback.invalidState', '當前狀態不允許提交') + ': ' + state, 'warning');
            } else {
                const data = this._collectFeedbackData();
                if (!this._hasContent(data)) {
                    toast(tr('feedback.provideTextOrImage', '請提供文字或上傳圖片'), 'warning');
                    return;
                }
                this._holdAnswer(data);
                if (ws && typeof ws.isGivenUp === 'function' && ws.isGivenUp()) {
                    // No try is scheduled soon: say what brings the answer out.
                    toast(tr('feedback.heldUntilReconnect', '連接已中斷，回饋將在連接恢復後自動提交...'), 'info');
                } else {
                    toast(tr('feedback.connectingMessage', 'WebSocket 連接中，回饋將在連接就緒後自動提交...'), 'info');
                }
            }
        }

        /** Keeps an answer for the session it was written for; only the latest is kept. */
        _holdAnswer(data) {
            this.pendingSubmission = data;
            this._heldForSessionId = this.currentSessionId || this.sessionId || null;
            this._unsentAnswer = true;
        }

        _toastNotSentNoRequest() {
            toast(tr('feedback.notSentNoRequest', '目前沒有等待回饋的請求，回饋未發送，內容已保留在輸入框中'), 'warning');
        }

        /**
         * The connection told the page which request the server has (`info`
         * null: none). A held answer goes only to the request it was written
         * for; for another request it is dropped unsent and its text and
         * images stay in the box.
         */
        _settleHeldAnswer(info) {
            if (!this.pendingSubmission) {
                return;
            }
            const id = info && info.session_id ? info.session_id : null;
            if (!id) {
                this._toastNotSentNoRequest();
                return;
            }
            if (id !== this._heldForSessionId) {
                this.pendingSubmission = null;
                this._heldForSessionId = null;
                toast(tr('feedback.notSentRequestChanged', '請求已變更，之前的回饋未發送，內容已保留在輸入框中'), 'warning');
                return;
            }
            this._flushPendingSubmission();
        }

        submitFeedbackInternal(data) {
            try {
                const dataManager = this.sessionManager && this.sessionManager.dataManager;
                if (dataManager && typeof dataManager.addUserMessage === 'function') {
                    const auto = !!(this.autoSubmitManager && this.autoSubmitManager.isEnabled);
                    dataManager.addUserMessage({
                        content: data.feedback || '',
                        images: data.images || [],
                        submission_method: auto ? 'auto' : 'manual',
                    });
                }
            } catch (error) {
                this.logger.warn('记录用户消息失败:', errorText(error));
            }

            this._setState(PROCESSING);
            this._stopAutoSubmitCountdown();
            this.webSocketManager.stopSessionTimeout();

            const toggle = byId('autoCloseToggle');
            const autoClose = !toggle || toggle.checked === true;
            let sent = false;
            try {
                sent = this.webSocketManager.send({
                    type: 'submit_feedback',
                    feedback: data.feedback,
                    images: data.images,
                    settings: data.settings,
                    auto_close: autoClose,
                });
            } catch (error) {
                this.logger.error('发送反馈失败:', errorText(error));
                sent = false;
            }
            if (!sent) {
                toast(tr('feedback.sendFailed', '發送失敗，請重試'), 'error');
                this._setState(WAITING);
                return false;
            }
            this._submittedHere = true;
            this._unsentAnswer = false;
            this._lastSent = { feedback: data.feedback, images: data.images.map((image) => image.data) };
            // Sent: a reload has nothing to bring back.
            this._dropDraft();
            return true;
        }

        async _flushPendingSubmission() {
            if (!this.pendingSubmission || this._flushing) {
                return;
            }
            this._flushing = true;
            try {
                // The session may have been answered while this page was away.
                await this._checkAnsweredSession();
            } finally {
                this._flushing = false;
            }
            const data = this.pendingSubmission;
            if (!data) {
                return;
            }
            if (this._connectionSession !== this._heldForSessionId) {
                // The request changed while the check was out; that message settles it.
                return;
            }
            this.pendingSubmission = null;
            this._heldForSessionId = null;
            const state = this._state();
            if (state === WAITING) {
                this.submitFeedbackInternal(data);
            } else if (state === SUBMITTED) {
                toast(tr('feedback.alreadySubmitted', '回饋已提交，請等待下次 MCP 調用'), 'warning');
            }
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

        // ---- Socket callbacks ----

        _onSocketOpen() {
            // A held answer waits for the connection to say which request the
            // server has (its first session message): a restarted server has
            // another one, or none.
            this._connectionSession = undefined;
            const first = !this._socketOpenedBefore;
            this._socketOpenedBefore = true;
            // The first connection follows the start-up's own check.
            if (!this.pendingSubmission && !first) {
                this._checkAnsweredSession();
            }
        }

        _onSocketClose() {
            if (this._state() === PROCESSING) {
                // The answer may not have arrived: it is a draft again until it is sent.
                this._setState(WAITING);
                this._keepDraft();
            }
        }

        _onConnectionStatusChange(status, text, i18n) {
            if (this.uiManager) {
                this.uiManager.updateConnectionStatus(status, text);
            }
            if (this.connectionMonitor) {
                this.connectionMonitor.updateConnectionStatus(status, text, i18n);
            }
        }

        // ---- Messages ----

        handleWebSocketMessage(message) {
            if (!message || typeof message !== 'object') {
                return;
            }
            if (IMMEDIATE_TYPES.indexOf(message.type) !== -1) {
                this._handleMessage(message);
            } else {
                this._debouncedDispatch(message);
            }
        }

        _handleMessage(message) {
            try {
                switch (message.type) {
                    case 'connection_established':
                        break;
                    case 'command_output':
                    case 'command_complete':
                    case 'command_error':
                        if (this._hasAutoSubmitOperation('handleCommandMessage')) {
                            this.handleCommandMessage(message);
                        } else {
                            this._handleCommandMessage(message);
                        }
                        break;
                    case 'feedback_received':
                        this.handleFeedbackReceived(message);
                        break;
                    case 'status_update':
                        this._handleStatusUpdate(message.status_info);
                        break;
                    case 'session_updated':
                        if (message.messageCode) {
                            toast(tr(message.messageCode, this._fallbackMessage(message.messageCode, message.params), message.params), 'success');
                        }
                        this._handleSessionUpdated(message);
                        break;
                    case 'new_session_created':
                        this._handleNewSession(message);
                        break;
                    case 'desktop_close_request':
                        toast(message.message || '正在關閉桌面應用程式...', 'info');
                        window.close();
                        break;
                    case 'notification':
                        if (ACK_CODES.indexOf(message.code) !== -1) {
                            this.handleFeedbackReceived(message);
                        }
                        break;
                    default:
                        break;
                }
            } catch (error) {
                this.logger.error('处理消息失败 (' + message.type + '):', errorText(error));
            }
        }

        _fallbackMessage(code, params) {
            const utils = Brisel.Utils;
            return utils && typeof utils.getFallbackMessage === 'function' ? utils.getFallbackMessage(code, params) : code;
        }

        /**
         * A command's result. `command_output` is the server's one reply to a
         * finished command: its output, its standard error and its exit code.
         */
        _handleCommandMessage(message) {
            if (message.type === 'command_error') {
                this.appendCommandOutput('\n[錯誤: ' + message.error + ']\n');
                this.enableCommandInput();
                return;
            }
            if (message.type === 'command_complete') {
                this.appendCommandOutput('\n[命令完成，退出碼: ' + message.exit_code + ']\n');
                this.enableCommandInput();
                return;
            }
            let text = '';
            if (typeof message.output === 'string') {
                text += message.output;
            }
            if (typeof message.stdout === 'string') {
                text += message.stdout;
            }
            if (typeof message.stderr === 'string' && message.stderr !== '') {
                if (text !== '' && !text.endsWith('\n')) {
                    text += '\n';
                }
                text += '[stderr] ' + message.stderr;
            }
            if (text !== '') {
                this.appendCommandOutput(text);
            }
            if (message.completed !== false) {
                const code = message.exit_code === undefined ? '?' : message.exit_code;
                this.appendCommandOutput('\n[命令完成，退出碼: ' + code + ']\n');
                this.enableCommandInput();
            }
        }

        handleFeedbackReceived(message) {
            const ownSubmission = this._submittedHere;
            this._submittedHere = false;
            this._serverAnsweredSessionId = this.currentSessionId;

            this._setState(SUBMITTED);
            this.uiManager.setLastSubmissionTime(Date.now());
            this.uiManager.updateStatusIndicator();
            this._stopAutoSubmitCountdown();
            // An answer stored by another page ends this page's countdown as well.
            this.webSocketManager.stopSessionTimeout();

            let text;
            if (message && message.messageCode) {
                text = tr(message.messageCode, this._fallbackMessage(message.messageCode, message.params), message.params);
            } else {
                text = (message && message.message) || tr('feedback.submitSuccess', '回饋提交成功！');
            }
            toast(text, 'success');

            const toggle = byId('autoCloseToggle');
            if (!toggle || toggle.checked) {
                this._later(() => this._minimizeWindow(), MINIMIZE_DELAY_MS);
            }
            this._showSubmittedBanner();

            if (ownSubmission) {
                this.executeAutoCommandOnFeedbackSubmit();
            }
            this._loadHistoryFromServer();
            this._startAfterSubmitPoll();
        }

        _showSubmittedBanner() {
            if (typeof document === 'undefined' || !document.querySelectorAll) {
                return;
            }
            const text = tr('feedback.submittedWaiting', '已送出反饋，等待下次 MCP 調用...');
            document.querySelectorAll('.ai-summary-content').forEach((el) => {
                this._writeBanner(el, text, 'var(--success-color)', 'icon-check-circle');
            });
        }

        _writeBanner(el, text, background, icon) {
            while (el.firstChild) {
                el.removeChild(el.firstChild);
            }
            const banner = document.createElement('div');
            banner.style.padding = '16px';
            banner.style.background = background;
            banner.style.color = 'white';
            banner.style.borderRadius = '6px';
            banner.style.textAlign = 'center';
            if (icon) {
                const svgNs = 'http://www.w3.org/2000/svg';
                if (typeof document.createElementNS === 'function') {
                    const svg = document.createElementNS(svgNs, 'svg');
                    svg.setAttribute('class', 'icon');
                    const use = document.createElementNS(svgNs, 'use');
                    use.setAttribute('href', '#' + icon);
                    svg.appendChild(use);
                    banner.appendChild(svg);
                    banner.appendChild(document.createTextNode(' '));
                }
            }
            const span = document.createElement('span');
            span.textContent = text;
            banner.appendChild(span);
            el.appendChild(banner);
        }

        _loadHistoryFromServer() {
            try {
                const dataManager = this.sessionManager && this.sessionManager.dataManager;
                if (dataManager && typeof dataManager.loadFromServer === 'function') {
                    const result = dataManager.loadFromServer();
                    if (result && typeof result.catch === 'function') {
                        result.catch((error) => this.logger.warn('加载会话历史失败:', errorText(error)));
                    }
                }
            } catch (error) {
                this.logger.warn('加载会话历史失败:', errorText(error));
            }
        }

        // ---- After-submit poll ----

        _startAfterSubmitPoll() {
            this._stopAfterSubmitPoll();
            const timer = setInterval(() => this._pollOnce(timer), AFTER_SUBMIT_POLL_MS);
            this._standaloneResetTimer = timer;
        }

        _stopAfterSubmitPoll() {
            if (this._standaloneResetTimer !== null) {
                clearInterval(this._standaloneResetTimer);
                this._standaloneResetTimer = null;
            }
        }

        async _pollOnce(timer) {
            let data;
            try {
                data = await fetchCurrentSession();
            } catch (error) {
                return;
            }
            if (this._standaloneResetTimer !== timer || !data || data.has_session !== true || data.feedback_completed !== false) {
                return;
            }
            const state = this._state();
            const newId = data.session_id !== this.currentSessionId;
            if (!(state === SUBMITTED || (newId && state === PROCESSING))) {
                return;
            }
            this._stopAfterSubmitPoll();
            if (newId && this.currentSessionId !== null) {
                // The poll can see a new request before its session message does.
                this.executeAutoCommandOnNewSession(data);
            }
            this.currentSessionId = data.session_id || null;
            this._serverAnsweredSessionId = null;
            this._setState(WAITING);
            this._clearForNextRequest();
            this.uiManager.updateAISummaryContent(data.summary || '');
            this._setDocumentTitle(data.project_directory);
            // Back in front only for a new request, not for the page's own session reopened.
            if (newId) {
                this._restoreWindow();
            }
            this._refreshSummaryHistory();
        }

        // ---- Session updates ----

        _handleSessionUpdated(message) {
            const action = message.action;
            if (action === 'session_sync') {
                this._handleSessionSync(message);
            } else if (action === 'new_session_created') {
                this._handleNewSession(message);
            } else {
                this._handleOtherSessionUpdate(message);
            }
            this._settleHeldAnswer(message.session_info || null);
        }

        /**
         * Empties the form for the next request, unless it holds an answer
         * that was never sent. Leaves the summary history first, so the
         * draft it keeps is back in the box.
         */
        _clearForNextRequest() {
            if (typeof window.leaveSummaryHistory === 'function') {
                try {
                    window.leaveSummaryHistory();
                } catch (error) {
                    this.logger.warn('离开摘要历史失败:', errorText(error));
                }
            }
            if (this._unsentAnswer) {
                this._keepDraft();
                return false;
            }
            const data = this._collectFeedbackData();
            if (this._hasContent(data) && !this._wasSent(data)) {
                // Typed for the request that went away: it is the user's, and stays for this one.
                this._unsentAnswer = true;
                this._keepDraft();
                toast(tr('feedback.draftKept', '新的请求已到达，未发送的内容已保留在输入框中'), 'info');
                return false;
            }
            this.clearFeedback();
            return true;
        }

        /** Whether `data` is what this page sent last (its text and the same pictures). */
        _wasSent(data) {
            const sent = this._lastSent;
            if (!sent || sent.feedback !== data.feedback || sent.images.length !== data.images.length) {
                return false;
            }
            return data.images.every((image, i) => image.data === sent.images[i]);
        }

        // ---- Draft kept across reloads ----

        _draftSessionId() {
            return this.currentSessionId || this.sessionId || null;
        }

        _keepDraftText() {
            const store = Brisel.DraftStore;
            const box = byId('combinedFeedbackText');
            if (!store || !box || box.readOnly || this._isViewingHistory()) {
                return;
            }
            store.saveText(this._draftSessionId(), box.value);
        }

        _keepDraftImages(records) {
            const store = Brisel.DraftStore;
            if (store && this._state() === WAITING) {
                store.saveImages(this._draftSessionId(), records);
            }
        }

        /** Writes the whole draft (text and pictures) under the current request. */
        _keepDraft() {
            this._keepDraftText();
            if (this.imageHandler) {
                this._keepDraftImages(this.imageHandler.getImages());
            }
        }

        _dropDraft() {
            if (Brisel.DraftStore) {
                Brisel.DraftStore.drop();
            }
        }

        _isViewingHistory() {
            return typeof window.isViewingSummaryHistory === 'function' && window.isViewingSummaryHistory();
        }

        /** Puts a draft kept by an earlier load of the page back into the box. */
        _restoreDraft() {
            const store = Brisel.DraftStore;
            const draft = store ? store.load() : null;
            if (!draft) {
                return;
            }
            const box = byId('combinedFeedbackText');
            if (box && box.value === '' && draft.text) {
                box.value = draft.text;
            }
            if (draft.images.length > 0 && this.imageHandler && this.imageHandler.getImages().length === 0) {
                this.imageHandler.restoreImages(draft.images);
            }
            if (draft.sessionId && draft.sessionId !== this._draftSessionId()) {
                // Written for an earlier request: kept as the answer-to-be of this one.
                this._unsentAnswer = true;
                this._keepDraft();
                toast(tr('feedback.draftKept', '新的请求已到达，未发送的内容已保留在输入框中'), 'info');
            }
        }

        _handleSessionSync(message) {
            const info = message.session_info;
            if (!info) {
                return;
            }
            this._connectionSession = info.session_id || null;
            if (info.session_id === this.currentSessionId) {
                return;
            }
            // The first sync naming the request this page was made for: its summary
            // is on screen and the summary history on its way, and what the box
            // holds (a draft brought back) is the user's answer to it.
            const ownRequest = this.currentSessionId === null && !!info.session_id && info.session_id === this.sessionId;
            this._stopAfterSubmitPoll();
            const answered = !!info.session_id && info.session_id === this._serverAnsweredSessionId;
            if (!answered && this.currentSessionId !== null) {
                // A request after the one the page started on: its command runs once per id.
                this.executeAutoCommandOnNewSession(info);
            }
            this.currentSessionId = info.session_id;
            if (!answered) {
                this._restoreWindow();
                this._playNotification();
                this._notifyNewSession(info.session_id, info.project_directory || UNKNOWN_PROJECT);
            }
            if (!ownRequest) {
                this._clearForNextRequest();
            }
            if (answered) {
                this._enterAnsweredState();
            } else {
                this._setState(WAITING);
            }
            if (ownRequest) {
                this._setDocumentTitle(info.project_directory);
            } else {
                this.refreshPageContent();
            }
            if (!answered) {
                this.checkAndStartAutoSubmit();
            }
            if (!ownRequest) {
                this._refreshSummaryHistory();
            }
        }

        _handleNewSession(message) {
            const info = message.session_info || null;
            const newId = info && info.session_id ? info.session_id : null;
            // The server reopens an answered session under the same id: that is not a new request.
            const isNewRequest = !!newId && newId !== this.currentSessionId;
            this._stopAfterSubmitPoll();
            if (newId) {
                this._connectionSession = newId;
            }
            if (isNewRequest) {
                this._restoreWindow();
                this._playNotification();
                this.executeAutoCommandOnNewSession(info);
                this._notifyNewSession(newId, (info && info.project_directory) || message.project_directory || UNKNOWN_PROJECT);
            }
            toast(message.message || tr('session.created', 'New MCP session created, page will refresh automatically'), 'success');

            this._later(() => {
                if (newId) {
                    this.currentSessionId = newId;
                }
                this._serverAnsweredSessionId = null;
                this._clearForNextRequest();
                this._setState(WAITING);
                this.refreshPageContent();
                if (this._setting('sessionTimeoutEnabled') === true) {
                    this.webSocketManager.updateSessionTimeoutSettings({
                        enabled: true,
                        seconds: this._setting('sessionTimeoutSeconds'),
                    });
                }
                if (isNewRequest) {
                    this.checkAndStartAutoSubmit();
                }
                this._refreshSummaryHistory();
            }, NEW_SESSION_DELAY_MS);
        }

        _handleOtherSessionUpdate(message) {
            const info = message.session_info;
            if (!info) {
                // The server has no request (a restarted or test server): the
                // page waits for the next one, keeping what is in the box.
                this._enterNoRequestState();
                return;
            }
            this._connectionSession = info.session_id || null;
            this._playNotification();
            toast(message.message || '會話已更新，正在局部更新內容...', 'success');

            const newId = info.session_id;
            const changed = !!this.currentSessionId && this.currentSessionId !== newId;
            if (changed && this.sessionManager && typeof this.sessionManager.getCurrentSessionData === 'function') {
                this._archiveSession(this.sessionManager.getCurrentSessionData());
            }
            if (changed) {
                this.executeAutoCommandOnNewSession(info);
            }
            this.currentSessionId = newId;
            if (this.sessionManager && typeof this.sessionManager.updateCurrentSession === 'function') {
                this.sessionManager.updateCurrentSession(info);
            }
            if (changed) {
                this._setState(WAITING);
                this._clearForNextRequest();
            } else if (this._state() !== SUBMITTED) {
                this._setState(WAITING);
            }
            this._later(() => {
                this.checkAndStartAutoSubmit();
                this._setDocumentTitle(info.project_directory);
                this.refreshPageContent();
            }, 200);
        }

        _archiveSession(record) {
            const dataManager = this.sessionManager && this.sessionManager.dataManager;
            if (!record || !dataManager || typeof dataManager.addSessionToHistory !== 'function') {
                return;
            }
            const nowSeconds = Date.now() / 1000;
            let created = record.created_at;
            let duration = 300;
            if (created !== undefined && created !== null && created !== '') {
                const createdSeconds = Number(created) > 1e12 ? Number(created) / 1000 : Number(created);
                duration = Math.max(1, Math.round(nowSeconds - createdSeconds));
            } else {
                created = nowSeconds - duration;
            }
            dataManager.addSessionToHistory({
                session_id: record.session_id,
                status: 'completed',
                created_at: created,
                completed_at: nowSeconds,
                duration,
                project_directory: record.project_directory,
                summary: record.summary,
            });
        }

        _handleStatusUpdate(info) {
            if (!info) {
                return;
            }
            if (this.sessionManager && typeof this.sessionManager.updateStatusInfo === 'function') {
                this.sessionManager.updateStatusInfo(info);
            }
            this._setDocumentTitle(info.project_directory);
            if (info.session_id) {
                this.currentSessionId = info.session_id;
            }
            this._loadHistoryFromServer();
            const banner = (text) => {
                document.querySelectorAll('.ai-summary-content').forEach((el) => this._writeBanner(el, text, 'var(--success-color)', null));
            };
            if (info.status === 'feedback_submitted') {
                banner(tr('feedback.submittedWaiting', '已送出反饋，等待下次 MCP 調用...'));
            } else if (info.status === 'waiting') {
                banner(tr('feedback.waitingForUser', '等待用戶回饋...'));
                this._later(() => this.checkAndStartAutoSubmit(), 100);
            } else if (info.status === 'completed') {
                banner(tr('feedback.completed', '會話已完成'));
            }
        }

        handleSessionUpdate(session) {
            if (session && session.session_id) {
                this.currentSessionId = session.session_id;
            }
            return this.refreshPageContent();
        }

        /** Reloads summary and state from the server's current session. */
        async refreshPageContent() {
            const epoch = this._stateEpoch;
            let data;
            try {
                data = await fetchCurrentSession();
            } catch (error) {
                this.logger.warn('刷新页面内容失败:', errorText(error));
                toast(tr('app.updateFailed', '更新內容失敗，請手動刷新頁面以查看新的 AI 工作摘要'), 'warning');
                return;
            }
            if (!data || !data.has_session || !data.session_id) {
                return;
            }
            let clear = false;
            // A state change made while the request was out wins over this reply.
            if (epoch === this._stateEpoch) {
                const state = this._state();
                if (data.feedback_completed === true) {
                    this._serverAnsweredSessionId = data.session_id;
                    this._enterAnsweredState();
                } else if (data.session_id !== this.currentSessionId) {
                    this._setState(WAITING);
                    clear = true;
                } else if (data.feedback_completed === false && state === SUBMITTED) {
                    this._serverAnsweredSessionId = null;
                    this._setState(WAITING);
                    clear = true;
                } else if (state !== SUBMITTED) {
                    this._setState(WAITING);
                }
            }
            this.uiManager.updateAISummaryContent(data.summary || '');
            this.uiManager.resetFeedbackForm(clear && !this._unsentAnswer);
            this.uiManager.updateStatusIndicator();
            this._setDocumentTitle(data.project_directory);
        }

        _setDocumentTitle(projectDirectory) {
            if (!projectDirectory || typeof document === 'undefined') {
                return;
            }
            document.title = 'MCP AI Tovik - ' + lastSegment(projectDirectory);
        }

        _refreshSummaryHistory() {
            if (typeof window.refreshSummaryHistory === 'function') {
                try {
                    const result = window.refreshSummaryHistory();
                    if (result && typeof result.catch === 'function') {
                        result.catch(() => {});
                    }
                } catch (error) {
                    this.logger.warn('刷新摘要历史失败:', errorText(error));
                }
            }
        }

        _playNotification() {
            if (this.audioManager && typeof this.audioManager.playNotification === 'function') {
                try {
                    const result = this.audioManager.playNotification();
                    if (result && typeof result.catch === 'function') {
                        result.catch(() => {});
                    }
                } catch (error) {
                    this.logger.warn('播放提示音失败:', errorText(error));
                }
            }
        }

        _notifyNewSession(sessionId, project) {
            if (this.notificationManager && typeof this.notificationManager.notifyNewSession === 'function') {
                try {
                    const result = this.notificationManager.notifyNewSession(sessionId, project);
                    if (result && typeof result.catch === 'function') {
                        result.catch(() => {});
                    }
                } catch (error) {
                    this.logger.warn('桌面通知失败:', errorText(error));
                }
            }
        }

        // ---- Window bridge ----

        _postToHost(message) {
            const ipc = window.ipc;
            if (ipc && typeof ipc.postMessage === 'function') {
                try {
                    ipc.postMessage(message);
                    return true;
                } catch (error) {
                    this.logger.warn('窗口消息发送失败:', errorText(error));
                }
            }
            return false;
        }

        _minimizeWindow() {
            return this._postToHost('minimize');
        }

        _restoreWindow() {
            return this._postToHost('restore');
        }

        // ---- Form ----

        clearFeedback() {
            this._unsentAnswer = false;
            this._dropDraft();
            if (this.uiManager) {
                this.uiManager.resetFeedbackForm(true);
            }
            if (this.imageHandler) {
                this.imageHandler.clearImages();
            }
        }

        cancelFeedback() {
            this.clearFeedback();
        }

        focusInput() {
            if (this.uiManager && this.uiManager.getCurrentTab() !== 'combined') {
                this.uiManager.switchTab('combined');
            }
            const box = byId('combinedFeedbackText');
            if (box) {
                box.focus();
                if (typeof box.scrollIntoView === 'function') {
                    box.scrollIntoView({ behavior: 'smooth', block: 'center' });
                }
            }
        }

        async copyUserFeedback() {
            const box = byId('combinedFeedbackText');
            const text = box && typeof box.value === 'string' ? box.value : '';
            if (!text.trim()) {
                toast(tr('feedback.noContent', '沒有可複製的內容'), 'warning');
                return false;
            }
            const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : null;
            if (clipboard && typeof clipboard.writeText === 'function') {
                try {
                    await clipboard.writeText(text);
                    toast(tr('feedback.copySuccess', '內容已複製到剪貼板'), 'success');
                    return true;
                } catch (error) {
                    this.logger.debug('剪贴板 API 失败，改用备用方式:', errorText(error));
                }
            }
            const utils = Brisel.Utils;
            const copied = !!(utils && typeof utils.fallbackCopyToClipboard === 'function' && utils.fallbackCopyToClipboard(text));
            if (copied) {
                toast(tr('feedback.copySuccess', '內容已複製到剪貼板'), 'success');
            } else {
                toast(tr('feedback.copyFailed', '複製失敗'), 'error');
            }
            return copied;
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

    FeedbackApp.AUTO_SUBMIT_OPERATIONS = AUTO_SUBMIT_OPERATIONS.slice();
    Brisel.FeedbackApp = FeedbackApp;

    // The auto-submit script loaded first: it could not install itself yet.
    if (Brisel.AutoSubmit && typeof Brisel.AutoSubmit.install === 'function') {
        try {
            Brisel.AutoSubmit.install(FeedbackApp.prototype);
        } catch (error) {
            createLogger().error('安装自动提交操作失败:', errorText(error));
        }
    }
})();
