/**
 * Page settings (`Brisel.SettingsManager`).
 *
 * All preferences of the feedback page live in one object that is loaded
 * once through GET /api/load-settings and written back whole through
 * POST /api/save-settings after every change. This manager owns that object,
 * draws the Settings tab's controls from it and binds them.
 *
 * When the load fails or finds no stored settings, the page runs on the
 * defaults and writes nothing (not even the changes other modules make by
 * themselves while the page starts) until the user changes a setting: a
 * failed read must never overwrite the user's file with defaults.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, apiUrl, byId } = Brisel.Utils;

    const LOAD_PATH = '/api/load-settings';
    const SAVE_PATH = '/api/save-settings';

    // A change counts as the user's when it happens this long after a real
    // input event (a drag of the text box is saved 500 ms after it ends).
    const USER_CHANGE_WINDOW_MS = 2000;
    const USER_INPUT_EVENTS = ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'keydown', 'touchstart', 'touchend', 'change', 'input', 'drop'];
    const LANGUAGE_REDRAW_MS = 100;
    const SAVE_TIMEOUT_MS = 15000;

    const AUTO_SUBMIT_MIN = 1;
    const AUTO_SUBMIT_MAX = 86400;
    const AUTO_SUBMIT_FALLBACK = 30;
    const SESSION_TIMEOUT_MIN = 300;
    const SESSION_TIMEOUT_MAX = 86400;

    const PRIVACY_LEVELS = ['full', 'basic', 'disabled'];

    function translator() {
        const manager = window.i18nManager;
        return manager && typeof manager.t === 'function' ? manager : null;
    }

    function makeLogger() {
        if (typeof Brisel.Logger === 'function') {
            return new Brisel.Logger({ moduleName: 'SettingsManager' });
        }
        const out = typeof console !== 'undefined' ? console : null;
        const write = (method) => (...args) => {
            if (out && typeof out[method] === 'function') {
                out[method]('[SettingsManager]', ...args);
            }
        };
        return { error: write('error'), warn: write('warn'), info: write('info'), debug: write('debug') };
    }

    function deepClone(value) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.deepClone === 'function') {
            return utils.deepClone(value);
        }
        return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
    }

    function isPlainObject(value) {
        return value !== null && typeof value === 'object' && !Array.isArray(value);
    }

    function showMessage(text, type) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.showMessage === 'function') {
            utils.showMessage(text, type);
        }
    }

    function pageApp() {
        return window.feedbackApp || Brisel.app || null;
    }

    function all(selector) {
        if (typeof document === 'undefined' || typeof document.querySelectorAll !== 'function') {
            return [];
        }
        try {
            return Array.from(document.querySelectorAll(selector));
        } catch (error) {
            return [];
        }
    }

    function now() {
        return Date.now();
    }

    function buildDefaults() {
        const manager = window.i18nManager;
        const language = manager && typeof manager.getCurrentLanguage === 'function' ? manager.getCurrentLanguage() : 'zh-CN';
        return {
            layoutMode: 'combined-horizontal',
            autoClose: true,
            language,
            imageSizeLimit: 0,
            enableBase64Detail: false,
            sessionPanelCollapsed: false,
            autoSubmitEnabled: false,
            autoSubmitTimeout: 30,
            autoSubmitPromptId: null,
            audioNotificationEnabled: false,
            audioNotificationVolume: 50,
            selectedAudioId: 'default-beep',
            customAudios: [],
            sessionHistoryRetentionHours: 72,
            userMessageRecordingEnabled: true,
            userMessagePrivacyLevel: 'full',
            combinedFeedbackTextHeight: 150,
            sessionTimeoutEnabled: false,
            sessionTimeoutSeconds: 3600,
            autoCommandEnabled: true,
            commandOnNewSession: '',
            commandOnFeedbackSubmit: '',
        };
    }

    class SettingsManager {
        constructor(options = {}) {
            this.logger = makeLogger();
            this.defaultSettings = buildDefaults();
            this.currentSettings = deepClone(this.defaultSettings);
            this.onSettingsChange = typeof options.onSettingsChange === 'function' ? options.onSettingsChange : null;
            this.onLanguageChange = typeof options.onLanguageChange === 'function' ? options.onLanguageChange : null;
            this.onAutoSubmitStateChange = typeof options.onAutoSubmitStateChange === 'function' ? options.onAutoSubmitStateChange : null;

            // Whether the current object came from the stored file, and
            // whether the user has changed a setting since the page loaded.
            this.loadedFromServer = false;
            this.userChanged = false;
            // The load did not give an answer (error status, network, unreadable body).
            this.loadFailed = false;

            this._saveChain = Promise.resolve();
            this._lastUserInputAt = -Infinity;
            this._userActionDepth = 0;
            this._listenersBound = false;
            this._watchUserInput();
        }

        /** Loads the stored settings once; resolves with the current object, never rejects. */
        async loadSettings() {
            let stored = null;
            try {
                const response = await fetch(apiUrl(LOAD_PATH));
                if (response.status === 200) {
                    stored = await response.json();
                } else {
                    this.logger.warn('加载设置失败: HTTP ' + response.status);
                }
            } catch (error) {
                this.logger.warn('加载设置失败:', error && error.message ? error.message : String(error));
                stored = null;
            }
            // An empty object is the answer for no settings file: the defaults are then known.
            this.loadFailed = !isPlainObject(stored);

            if (isPlainObject(stored) && Object.keys(stored).length > 0) {
                this.currentSettings = Object.assign(deepClone(this.defaultSettings), deepClone(stored));
                this.loadedFromServer = true;
            } else {
                this.currentSettings = deepClone(this.defaultSettings);
                this.loadedFromServer = false;
                this.logger.info('没有已保存的设置，使用默认值；在用户修改设置之前不写入');
            }

            this._switchTranslationLanguage(this.currentSettings.language);
            return this.currentSettings;
        }

        /**
         * True when the values in force are known: the server answered the
         * load (an empty answer means the defaults), or the user set one.
         * Only a failed load leaves them unknown.
         */
        settingsKnown() {
            return !this.loadFailed || this.userChanged;
        }

        /** True when saves reach the server: the settings were loaded, or the user changed one. */
        isPersistent() {
            return this.loadedFromServer || this.userChanged;
        }

        get(key, fallback) {
            if (Object.prototype.hasOwnProperty.call(this.currentSettings, key)) {
                return this.currentSettings[key];
            }
            if (arguments.length > 1 && fallback !== undefined) {
                return fallback;
            }
            return this.defaultSettings[key];
        }

        set(key, value) {
            const previousLanguage = this.currentSettings.language;
            this.currentSettings[key] = value;
            this._changed(previousLanguage);
            return this;
        }

        setMultiple(values) {
            const previousLanguage = this.currentSettings.language;
            if (isPlainObject(values)) {
                Object.assign(this.currentSettings, values);
            }
            this._changed(previousLanguage);
            return this;
        }

        saveSettings(partial) {
            const previousLanguage = this.currentSettings.language;
            if (isPlainObject(partial)) {
                Object.assign(this.currentSettings, partial);
            }
            this._changed(previousLanguage);
            return this.currentSettings;
        }

        resetSettings() {
            this.currentSettings = deepClone(this.defaultSettings);
            this._persist();
            this.applyToUI();
            return this.currentSettings;
        }

        getAllSettings() {
            return deepClone(this.currentSettings);
        }

        getAutoSubmitSettings() {
            return {
                enabled: this.get('autoSubmitEnabled') === true,
                timeout: this.get('autoSubmitTimeout'),
                promptId: this.get('autoSubmitPromptId'),
            };
        }

        validateAutoSubmitSettings(enabled, timeout, promptId) {
            const errors = [];
            const seconds = parseInt(timeout, 10);
            if (Number.isNaN(seconds) || seconds < AUTO_SUBMIT_MIN) {
                errors.push('自動提交時間必須大於等於 1 秒');
            } else if (seconds > AUTO_SUBMIT_MAX) {
                errors.push('自動提交時間不能超過 24 小時');
            }
            if (enabled && !promptId) {
                errors.push('啟用自動提交時必須選擇一個提示詞');
            }
            return errors;
        }

        /**
         * Stores the three auto-submit values after checking them; invalid
         * input is shown as an error and the field goes back to the stored
         * time. Returns whether the values were stored.
         */
        setAutoSubmitSettings(enabled, timeout, promptId) {
            const errors = this.validateAutoSubmitSettings(enabled, timeout, promptId);
            if (errors.length > 0) {
                showMessage(errors.join('; '), 'error');
                const field = byId('autoSubmitTimeout');
                if (field) {
                    field.value = String(this.get('autoSubmitTimeout'));
                }
                return false;
            }
            const seconds = parseInt(timeout, 10);
            this.set('autoSubmitEnabled', Boolean(enabled));
            this.set('autoSubmitTimeout', Number.isNaN(seconds) ? AUTO_SUBMIT_FALLBACK : seconds);
            // A switched-off auto-submit keeps its chosen prompt, so turning
            // it on again later needs no new choice.
            this.set('autoSubmitPromptId', promptId ? promptId : null);
            this.updateAutoSubmitStatusDisplay();
            return true;
        }

        triggerAutoSubmitStateChange(enabled) {
            if (this.onAutoSubmitStateChange) {
                try {
                    this.onAutoSubmitStateChange(enabled, this.getAutoSubmitSettings());
                } catch (error) {
                    this.logger.error('自动提交状态回调失败:', error && error.message ? error.message : String(error));
                }
            }
        }

        applyToUI() {
            const s = this.currentSettings;

            all('input[name="layoutMode"]').forEach((radio) => {
                radio.checked = radio.value === s.layoutMode;
                markLayoutOption(radio);
            });
            if (typeof document !== 'undefined' && document.body && s.layoutMode) {
                const layoutClass = 'layout-' + s.layoutMode;
                if (document.body.className !== layoutClass) {
                    document.body.className = layoutClass;
                }
            }

            const autoClose = byId('autoCloseToggle');
            if (autoClose) {
                autoClose.checked = s.autoClose === true;
                autoClose.classList.toggle('active', s.autoClose === true);
            }

            this._switchTranslationLanguage(s.language);
            const languageSelect = byId('settingsLanguageSelect');
            if (languageSelect) {
                languageSelect.value = s.language;
            }
            all('.language-option').forEach((option) => {
                option.classList.toggle('active', option.getAttribute('data-lang') === s.language);
            });

            all('[id$="ImageSizeLimit"]').forEach((el) => {
                el.value = String(s.imageSizeLimit);
            });
            all('[id$="EnableBase64Detail"]').forEach((el) => {
                el.checked = s.enableBase64Detail === true;
            });

            this.applyAutoSubmitSettingsToUI();

            const retention = byId('sessionHistoryRetentionHours');
            if (retention) {
                retention.value = String(s.sessionHistoryRetentionHours);
            }
            const recording = byId('userMessageRecordingToggle');
            if (recording) {
                recording.checked = s.userMessageRecordingEnabled !== false;
            }
            const privacy = byId('userMessagePrivacyLevel');
            if (privacy) {
                privacy.value = s.userMessagePrivacyLevel;
            }
            this.updatePrivacyLevelDescription(s.userMessagePrivacyLevel);

            const timeoutEnabled = byId('sessionTimeoutEnabled');
            if (timeoutEnabled) {
                timeoutEnabled.checked = s.sessionTimeoutEnabled === true;
            }
            const timeoutSeconds = byId('sessionTimeoutSeconds');
            if (timeoutSeconds) {
                timeoutSeconds.value = String(s.sessionTimeoutSeconds);
            }
        }

        applyAutoSubmitSettingsToUI() {
            const s = this.currentSettings;
            const toggle = byId('autoSubmitToggle');
            if (toggle) {
                toggle.classList.toggle('active', s.autoSubmitEnabled === true);
            }
            const timeout = byId('autoSubmitTimeout');
            if (timeout) {
                timeout.value = String(s.autoSubmitTimeout);
            }
            const select = byId('autoSubmitPromptSelect');
            if (select) {
                select.value = s.autoSubmitPromptId ? String(s.autoSubmitPromptId) : '';
            }
            this.updateAutoSubmitStatusDisplay();
        }

        /** Draws `#autoSubmitStatus`: enabled only with the switch on and a prompt chosen. */
        updateAutoSubmitStatusDisplay() {
            const button = byId('autoSubmitStatus');
            if (!button) {
                return;
            }
            const enabled = this.get('autoSubmitEnabled') === true && Boolean(this.get('autoSubmitPromptId'));
            const icon = button.querySelector ? button.querySelector('span') : null;
            const text = button.querySelector ? button.querySelector('.button-text') : null;
            if (enabled) {
                if (icon) {
                    icon.innerHTML = '<svg class="icon"><use href="#icon-timer"></use></svg>';
                }
                if (text) {
                    text.textContent = tr('autoSubmit.enabled', '已啟用') + ' (' + this.get('autoSubmitTimeout') + '秒)';
                }
                button.className = 'auto-submit-status-btn enabled';
            } else {
                if (icon) {
                    icon.innerHTML = '<svg class="icon"><use href="#icon-pause"></use></svg>';
                }
                if (text) {
                    text.textContent = tr('autoSubmit.disabled', '已停用');
                }
                button.className = 'auto-submit-status-btn disabled';
            }
        }

        updatePrivacyLevelDescription(level) {
            if (!translator()) {
                return;
            }
            const element = byId('userMessagePrivacyDescription');
            if (!element) {
                return;
            }
            const known = PRIVACY_LEVELS.includes(level) ? level : 'full';
            const key = 'sessionHistory.userMessages.privacyDescription.' + known;
            element.setAttribute('data-i18n', key);
            const text = translator().t(key);
            if (text && text !== key) {
                element.textContent = text;
            }
        }

        /** Binds the Settings tab's controls; a second call does nothing. */
        setupEventListeners() {
            if (this._listenersBound) {
                return;
            }
            this._listenersBound = true;

            all('input[name="layoutMode"]').forEach((radio) => {
                on(radio, 'change', () => this._asUser(() => {
                    if (!radio.checked) {
                        return;
                    }
                    this.set('layoutMode', radio.value);
                    all('input[name="layoutMode"]').forEach(markLayoutOption);
                }));
            });

            const autoClose = byId('autoCloseToggle');
            on(autoClose, 'click', () => this._asUser(() => {
                const value = !(this.get('autoClose') === true);
                this.set('autoClose', value);
                autoClose.classList.toggle('active', value);
                autoClose.checked = value;
            }));

            const languageSelect = byId('settingsLanguageSelect');
            on(languageSelect, 'change', () => this._asUser(() => this.set('language', languageSelect.value)));
            all('.language-option').forEach((option) => {
                on(option, 'click', () => this._asUser(() => {
                    const lang = option.getAttribute('data-lang');
                    if (lang) {
                        this.set('language', lang);
                        all('.language-option').forEach((o) => o.classList.toggle('active', o.getAttribute('data-lang') === lang));
                    }
                }));
            });

            const sizeLimit = byId('settingsImageSizeLimit');
            on(sizeLimit, 'change', () => this._asUser(() => {
                const bytes = parseInt(sizeLimit.value, 10);
                this.set('imageSizeLimit', Number.isNaN(bytes) ? 0 : bytes);
            }));
            const base64 = byId('settingsEnableBase64Detail');
            on(base64, 'change', () => this._asUser(() => this.set('enableBase64Detail', base64.checked === true)));

            this._bindAutoSubmitControls();

            const retention = byId('sessionHistoryRetentionHours');
            on(retention, 'change', () => this._asUser(() => {
                const hours = parseInt(retention.value, 10);
                this.set('sessionHistoryRetentionHours', Number.isNaN(hours) ? this.defaultSettings.sessionHistoryRetentionHours : hours);
                const data = sessionDataManager();
                if (data && typeof data.cleanupExpiredSessions === 'function') {
                    data.cleanupExpiredSessions();
                }
            }));

            on(byId('exportSessionHistoryBtn'), 'click', () => callSessionManager('exportSessionHistory'));
            on(byId('clearSessionHistoryBtn'), 'click', () => callSessionManager('clearSessionHistory'));
            on(byId('clearUserMessagesBtn'), 'click', () => {
                const question = tr('sessionHistory.userMessages.confirmClearAll', '確定要清空所有會話的用戶訊息記錄嗎？此操作無法復原。');
                if (!confirmWith(question)) {
                    return;
                }
                const data = sessionDataManager();
                if (data && typeof data.clearAllUserMessages === 'function' && data.clearAllUserMessages() === true) {
                    alertWith(tr('sessionHistory.userMessages.clearSuccess', '用戶訊息記錄已清空'));
                }
            });

            const recording = byId('userMessageRecordingToggle');
            on(recording, 'change', () => this._asUser(() => this.set('userMessageRecordingEnabled', recording.checked === true)));
            const privacy = byId('userMessagePrivacyLevel');
            on(privacy, 'change', () => this._asUser(() => {
                this.set('userMessagePrivacyLevel', privacy.value);
                this.updatePrivacyLevelDescription(privacy.value);
            }));

            const timeoutEnabled = byId('sessionTimeoutEnabled');
            on(timeoutEnabled, 'change', () => this._asUser(() => {
                this.set('sessionTimeoutEnabled', timeoutEnabled.checked === true);
                this._sendTimeoutSettings();
            }));
            const timeoutSeconds = byId('sessionTimeoutSeconds');
            on(timeoutSeconds, 'change', () => this._asUser(() => {
                const value = parseInt(timeoutSeconds.value, 10);
                let seconds = value;
                if (Number.isNaN(value) || value < SESSION_TIMEOUT_MIN) {
                    seconds = SESSION_TIMEOUT_MIN;
                } else if (value > SESSION_TIMEOUT_MAX) {
                    seconds = SESSION_TIMEOUT_MAX;
                }
                if (seconds !== value) {
                    timeoutSeconds.value = String(seconds);
                }
                this.set('sessionTimeoutSeconds', seconds);
                this._sendTimeoutSettings();
            }));

            on(byId('resetSettingsBtn'), 'click', () => {
                if (!confirmWith('確定要重置所有設定嗎？')) {
                    return;
                }
                this._asUser(() => this.resetSettings());
            });
        }

        _bindAutoSubmitControls() {
            const toggle = byId('autoSubmitToggle');
            on(toggle, 'click', () => this._asUser(() => {
                try {
                    const next = !(this.get('autoSubmitEnabled') === true);
                    if (next && !this.get('autoSubmitPromptId')) {
                        showMessage(tr('settingsUI.autoCommitNoPrompt', '請先選擇一個提示詞作為自動提交內容'), 'warning');
                        return;
                    }
                    this.set('autoSubmitEnabled', next);
                    toggle.classList.toggle('active', next);
                    this.updateAutoSubmitStatusDisplay();
                    this.triggerAutoSubmitStateChange(next);
                } catch (error) {
                    showMessage(error && error.message ? error.message : String(error), 'error');
                }
            }));

            const timeout = byId('autoSubmitTimeout');
            on(timeout, 'change', () => this._asUser(() => {
                this.setAutoSubmitSettings(this.get('autoSubmitEnabled') === true, timeout.value, this.get('autoSubmitPromptId'));
            }));

            const select = byId('autoSubmitPromptSelect');
            on(select, 'change', () => this._asUser(() => {
                const app = pageApp();
                const prompts = app && app.promptManager ? app.promptManager : null;
                const id = select.value;
                if (id) {
                    try {
                        this.set('autoSubmitPromptId', id);
                        if (prompts && typeof prompts.setAutoSubmitPrompt === 'function') {
                            prompts.setAutoSubmitPrompt(id);
                        }
                        this.triggerAutoSubmitStateChange(this.get('autoSubmitEnabled') === true);
                        this.applyAutoSubmitSettingsToUI();
                    } catch (error) {
                        this.set('autoSubmitPromptId', null);
                        select.value = '';
                        showMessage(error && error.message ? error.message : String(error), 'error');
                    }
                    return;
                }
                this.setMultiple({ autoSubmitPromptId: null, autoSubmitEnabled: false });
                if (prompts && typeof prompts.clearAutoSubmitPrompt === 'function') {
                    try {
                        prompts.clearAutoSubmitPrompt();
                    } catch (error) {
                        this.logger.warn('清除自动提交提示词失败:', error && error.message ? error.message : String(error));
                    }
                }
                this.triggerAutoSubmitStateChange(false);
                this.applyAutoSubmitSettingsToUI();
            }));
        }

        _sendTimeoutSettings() {
            const app = pageApp();
            const socket = app && app.webSocketManager;
            if (!socket || typeof socket.send !== 'function') {
                return;
            }
            socket.send({
                type: 'update_timeout_settings',
                settings: { enabled: this.get('sessionTimeoutEnabled') === true, seconds: this.get('sessionTimeoutSeconds') },
            });
        }

        /** Runs `fn` as a change the user made (used by the control bindings). */
        _asUser(fn) {
            this._userActionDepth += 1;
            try {
                return fn();
            } finally {
                this._userActionDepth -= 1;
            }
        }

        _watchUserInput() {
            if (typeof document === 'undefined' || typeof document.addEventListener !== 'function') {
                return;
            }
            const note = (event) => {
                if (event && event.isTrusted === false) {
                    return;
                }
                this._lastUserInputAt = now();
            };
            for (const type of USER_INPUT_EVENTS) {
                document.addEventListener(type, note, { capture: true, passive: true });
            }
        }

        _isUserDriven() {
            return this._userActionDepth > 0 || now() - this._lastUserInputAt <= USER_CHANGE_WINDOW_MS;
        }

        _changed(previousLanguage) {
            this._persist();
            const language = this.currentSettings.language;
            if (language !== previousLanguage) {
                this._languageChanged(language);
            }
        }

        _persist() {
            if (!this.loadedFromServer && !this.userChanged && this._isUserDriven()) {
                this.userChanged = true;
            }
            if (this.isPersistent()) {
                this._post(JSON.stringify(this.currentSettings));
            } else {
                this.logger.debug('设置未从服务器加载，本次修改不写入');
            }
            if (this.onSettingsChange) {
                try {
                    this.onSettingsChange(this.getAllSettings());
                } catch (error) {
                    this.logger.error('设置变更回调失败:', error && error.message ? error.message : String(error));
                }
            }
        }

        /**
         * Sends one save. Saves go out one after another, each carrying the
         * object as it was at its change, so the file always ends with the
         * latest state; the caller never waits.
         */
        _post(body) {
            const send = () => this._send(body);
            this._saveChain = this._saveChain.then(send, send);
            return this._saveChain;
        }

        async _send(body) {
            let timer = null;
            const init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body };
            if (typeof AbortController === 'function') {
                const abort = new AbortController();
                init.signal = abort.signal;
                timer = setTimeout(() => abort.abort(), SAVE_TIMEOUT_MS);
            }
            try {
                const response = await fetch(apiUrl(SAVE_PATH), init);
                let reply = null;
                try {
                    reply = await response.json();
                } catch (error) {
                    reply = null;
                }
                if (reply && reply.status === 'success') {
                    const text = reply.messageCode ? tr(reply.messageCode, reply.messageCode) : 'success';
                    this.logger.debug('设置已保存:', text);
                } else {
                    this.logger.warn('保存设置失败:', reply ? JSON.stringify(reply) : 'HTTP ' + response.status);
                }
            } catch (error) {
                this.logger.warn('保存设置失败:', error && error.message ? error.message : String(error));
            } finally {
                if (timer !== null) {
                    clearTimeout(timer);
                }
            }
        }

        _switchTranslationLanguage(language) {
            const manager = window.i18nManager;
            if (!manager || typeof manager.setLanguage !== 'function' || !language) {
                return;
            }
            const current = typeof manager.getCurrentLanguage === 'function' ? manager.getCurrentLanguage() : null;
            if (current !== language) {
                manager.setLanguage(language);
            }
        }

        _languageChanged(language) {
            this._switchTranslationLanguage(language);
            setTimeout(() => this.updatePrivacyLevelDescription(this.get('userMessagePrivacyLevel')), LANGUAGE_REDRAW_MS);
            if (this.onLanguageChange) {
                try {
                    this.onLanguageChange(language);
                } catch (error) {
                    this.logger.error('语言变更回调失败:', error && error.message ? error.message : String(error));
                }
            }
        }
    }

    function on(element, type, handler) {
        if (element && typeof element.addEventListener === 'function') {
            element.addEventListener(type, handler);
        }
    }

    function markLayoutOption(radio) {
        const option = radio && typeof radio.closest === 'function' ? radio.closest('.layout-option') : null;
        if (option) {
            option.classList.toggle('selected', radio.checked === true);
        }
    }

    function confirmWith(question) {
        return typeof window.confirm === 'function' ? window.confirm(question) === true : false;
    }

    function alertWith(text) {
        if (typeof window.alert === 'function') {
            window.alert(text);
        }
    }

    function sessionDataManager() {
        const app = pageApp();
        const manager = app && app.sessionManager;
        return manager && manager.dataManager ? manager.dataManager : null;
    }

    function callSessionManager(method) {
        const cls = Brisel.SessionManager;
        if (cls && typeof cls[method] === 'function') {
            cls[method]();
        }
    }

    Brisel.SettingsManager = SettingsManager;
})();
