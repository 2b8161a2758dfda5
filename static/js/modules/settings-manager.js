/**
 * Page settings (`Brisel.SettingsManager`).
 *
 * All preferences of the feedback page live in one object that is loaded
 * once through GET /api/load-settings and written back whole through
 * POST /api/save-settings after every change. This manager owns that object;
 * the Settings tab's controls are drawn from it and bound by
 * `settings-controls.js`, which loads right after this script and adds those
 * operations (`applyToUI`, `setupEventListeners` and their helpers) to it.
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

    Brisel.SettingsManager = SettingsManager;
})();
