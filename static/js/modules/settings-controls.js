/**
 * The Settings tab's controls (`Brisel.SettingsManager`'s drawing and
 * bindings, added to its prototype): every control is drawn from the
 * settings object (`applyToUI`) and bound once (`setupEventListeners`), so a
 * change of a control is one `set` of its key. Loaded right after
 * `settings-manager.js`; a control missing from the page is skipped.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, toast, errorText, setSwitch } = Brisel.Utils;

    const SESSION_TIMEOUT_MIN = 300;
    const SESSION_TIMEOUT_MAX = 86400;

    const PRIVACY_LEVELS = ['full', 'basic', 'disabled'];

    function translator() {
        const manager = window.i18nManager;
        return manager && typeof manager.t === 'function' ? manager : null;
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

    const methods = {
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
        },

        applyAutoSubmitSettingsToUI() {
            const s = this.currentSettings;
            const toggle = byId('autoSubmitToggle');
            if (toggle) {
                setSwitch(toggle, s.autoSubmitEnabled === true);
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
        },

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
        },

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
        },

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
        },

        _bindAutoSubmitControls() {
            const toggle = byId('autoSubmitToggle');
            on(toggle, 'click', () => this._asUser(() => {
                try {
                    const next = !(this.get('autoSubmitEnabled') === true);
                    if (next && !this.get('autoSubmitPromptId')) {
                        toast(tr('settingsUI.autoCommitNoPrompt', '請先選擇一個提示詞作為自動提交內容'), 'warning');
                        return;
                    }
                    this.set('autoSubmitEnabled', next);
                    setSwitch(toggle, next);
                    this.updateAutoSubmitStatusDisplay();
                    this.triggerAutoSubmitStateChange(next);
                } catch (error) {
                    toast(errorText(error), 'error');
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
                        toast(errorText(error), 'error');
                    }
                    return;
                }
                this.setMultiple({ autoSubmitPromptId: null, autoSubmitEnabled: false });
                if (prompts && typeof prompts.clearAutoSubmitPrompt === 'function') {
                    try {
                        prompts.clearAutoSubmitPrompt();
                    } catch (error) {
                        this.logger.warn('清除自动提交提示词失败:', errorText(error));
                    }
                }
                this.triggerAutoSubmitStateChange(false);
                this.applyAutoSubmitSettingsToUI();
            }));
        },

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
        },
    };

    if (typeof Brisel.SettingsManager === 'function') {
        Object.assign(Brisel.SettingsManager.prototype, methods);
    }
})();
