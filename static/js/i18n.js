/**
 * Translation manager of the feedback page.
 *
 * Creates the single instance `window.i18nManager` when this script runs.
 * The translations of all languages are fetched once per page load from
 * GET /api/translations; texts are looked up by dotted keys such as
 * `sessionHistory.management.title`, and every element that carries a
 * `data-i18n*` attribute is rewritten by `applyTranslations()`.
 *
 * The page always starts in simplified Chinese; only a saved `language`
 * setting switches to another language (see the settings manager).
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});

    const DEFAULT_LANGUAGE = 'zh-CN';
    const TRANSLATIONS_PATH = '/api/translations';

    // Statuses whose words, found in an element's classes, pick the text
    // written into session status badges and connection indicators.
    const BADGE_STATUSES = ['waiting', 'active', 'completed', 'error', 'connecting', 'connected', 'disconnected'];
    const INDICATOR_STATUSES = ['connecting', 'connected', 'disconnected', 'reconnecting'];

    // The manager loads before the logger; look the logger up when needed.
    let moduleLogger = null;
    function log() {
        if (!moduleLogger && Brisel.Logger) {
            try {
                moduleLogger = new Brisel.Logger({ moduleName: 'I18n' });
            } catch (e) {
                moduleLogger = null;
            }
        }
        return moduleLogger || console;
    }

    function pageOrigin() {
        try {
            const origin = window.location && window.location.origin;
            return origin && origin !== 'null' ? origin : '';
        } catch (e) {
            return '';
        }
    }

    function replaceAll(text, marker, value) {
        return text.split(marker).join(value);
    }

    /**
     * The parameters an element keeps for its translation (`data-i18n-params`,
     * a JSON object, as the connection indicator writes it "attempt"); none
     * gives an empty object.
     */
    function elementParams(el) {
        const raw = el.getAttribute('data-i18n-params');
        if (!raw) {
            return {};
        }
        try {
            const params = JSON.parse(raw);
            return params && typeof params === 'object' && !Array.isArray(params) ? params : {};
        } catch (e) {
            return {};
        }
    }

    function feedbackApp() {
        return window.feedbackApp || Brisel.app || null;
    }

    function statusUtils() {
        return (Brisel.Utils && Brisel.Utils.Status) || Brisel.StatusUtils || null;
    }

    class I18nManager {
        constructor() {
            this.currentLanguage = this.getDefaultLanguage();
            this.translations = {};
            this.loadingPromise = null;
        }

        getDefaultLanguage() {
            return DEFAULT_LANGUAGE;
        }

        async init() {
            await this.loadTranslations();
            this.applyTranslations();
            this.setupLanguageSelectors();
            setTimeout(() => this.updateDynamicContent(), 100);
        }

        loadTranslations() {
            if (this.loadingPromise) {
                return this.loadingPromise;
            }
            this.loadingPromise = this._fetchTranslations();
            return this.loadingPromise;
        }

        async _fetchTranslations() {
            try {
                if (typeof fetch !== 'function') {
                    throw new Error('fetch is not available');
                }
                const address = Brisel.Utils && Brisel.Utils.originUrl ? Brisel.Utils.originUrl(TRANSLATIONS_PATH) : pageOrigin() + TRANSLATIONS_PATH;
                const response = await fetch(address);
                if (!response.ok) {
                    throw new Error('HTTP ' + response.status);
                }
                const body = await response.json();
                if (!body || typeof body !== 'object' || Array.isArray(body)) {
                    throw new Error('translations reply is not an object');
                }
                this.translations = body;
                if (!this._hasLanguage(DEFAULT_LANGUAGE)) {
                    // Without simplified Chinese the page would show bare keys
                    // wherever no caller text is given; the built-in table stands in.
                    log().warn('翻译缺少 zh-CN，使用内置文本');
                    this.translations[DEFAULT_LANGUAGE] = this.getMinimalFallbackTranslations()[DEFAULT_LANGUAGE];
                }
                if (!this._hasLanguage(this.currentLanguage)) {
                    log().warn('没有语言 ' + this.currentLanguage + ' 的翻译，改用 ' + DEFAULT_LANGUAGE);
                    this.currentLanguage = DEFAULT_LANGUAGE;
                }
            } catch (error) {
                log().error('加载翻译失败:', error && error.message ? error.message : String(error));
                this.translations = this.getMinimalFallbackTranslations();
                this.currentLanguage = DEFAULT_LANGUAGE;
            }
            return this.translations;
        }

        _hasLanguage(code) {
            const dict = this.translations[code];
            return !!dict && typeof dict === 'object' && Object.keys(dict).length > 0;
        }

        /**
         * Looks up `key` in the current language.
         * `params` is either an object of placeholder values or a fallback text.
         * `{{name}}` markers are replaced before `{name}` markers, so a value
         * never ends up between a stray pair of braces.
         */
        t(key, params = {}) {
            const dict = this.translations[this.currentLanguage] || {};
            const value = typeof key === 'string' ? this.getNestedValue(dict, key) : null;

            if (typeof value === 'string' && value !== '') {
                if (params !== null && typeof params === 'object') {
                    let text = value;
                    for (const name of Object.keys(params)) {
                        const raw = params[name];
                        if (raw === undefined) {
                            continue;
                        }
                        const replacement = String(raw);
                        text = replaceAll(text, '{{' + name + '}}', replacement);
                        text = replaceAll(text, '{' + name + '}', replacement);
                    }
                    return text;
                }
                return value;
            }
            if (typeof params === 'string') {
                return params;
            }
            return key;
        }

        getNestedValue(obj, key) {
            if (!obj || typeof key !== 'string') {
                return null;
            }
            let current = obj;
            for (const name of key.split('.')) {
                if (current === null || typeof current !== 'object' || !Object.prototype.hasOwnProperty.call(current, name)) {
                    return null;
                }
                current = current[name];
            }
            return current === undefined ? null : current;
        }

        setLanguage(code) {
            if (!Object.prototype.hasOwnProperty.call(this.translations, code)) {
                log().warn('没有语言 ' + code + ' 的翻译，保持 ' + this.currentLanguage);
                return;
            }
            this.currentLanguage = code;
            this.applyTranslations();
            this.setupLanguageSelectors();
            if (document.documentElement) {
                document.documentElement.setAttribute('lang', code);
            }
        }

        applyTranslations() {
            if (typeof document === 'undefined' || !document.querySelectorAll) {
                return;
            }
            this._translateAttribute('data-i18n', (el, text) => {
                el.textContent = text;
            });
            this._translateAttribute('data-i18n-placeholder', (el, text) => {
                el.setAttribute('placeholder', text);
            });
            this._translateAttribute('data-i18n-title', (el, text) => {
                el.setAttribute('title', text);
            });
            this._translateAttribute('data-i18n-aria-label', (el, text) => {
                el.setAttribute('aria-label', text);
            });
            this.updateDynamicContent();
            this.updateAudioSelectTranslations();
        }

        _translateAttribute(attribute, write) {
            document.querySelectorAll('[' + attribute + ']').forEach((el) => {
                const key = el.getAttribute(attribute);
                if (!key) {
                    return;
                }
                const text = this.t(key, elementParams(el));
                if (text && text !== key) {
                    write(el, text);
                }
            });
        }

        updateDynamicContent() {
            if (typeof document === 'undefined' || !document.getElementById) {
                return;
            }
            const app = feedbackApp();
            const steps = [
                () => this._updateTerminalWelcome(app),
                () => this._updateSessionPanel(app),
                () => this._updateConnectionTexts(app),
                () => this._updatePromptButtons(app),
                () => this._updateControllerState(app),
            ];
            for (const step of steps) {
                try {
                    step();
                } catch (error) {
                    log().warn('更新动态文本失败:', error && error.message ? error.message : String(error));
                }
            }
        }

        _updateTerminalWelcome(app) {
            const output = document.getElementById('commandOutput');
            if (!output || !app || !app.isInitialized) {
                return;
            }
            const key = 'dynamic.terminalWelcome';
            const text = this.t(key);
            if (!text || text === key) {
                return;
            }
            const sessionId = app.currentSessionId || app.sessionId || 'unknown';
            output.textContent = text.replace('{sessionId}', () => String(sessionId));
        }

        _updateSessionPanel(app) {
            const manager = app && app.sessionManager;
            if (manager) {
                if (typeof manager.updateDisplay === 'function') {
                    manager.updateDisplay();
                }
                const renderer = manager.uiRenderer;
                if (renderer) {
                    if (typeof renderer.renderStats === 'function' && typeof manager.getStats === 'function') {
                        renderer.renderStats(manager.getStats());
                    }
                    if (typeof renderer.renderSessionHistory === 'function' && typeof manager.getSessionHistory === 'function') {
                        renderer.renderSessionHistory(manager.getSessionHistory());
                    }
                }
            }
            const status = statusUtils();
            if (!status) {
                return;
            }
            document.querySelectorAll('.status-badge').forEach((badge) => {
                const word = BADGE_STATUSES.find((s) => badge.classList.contains(s));
                if (word) {
                    badge.textContent = status.getStatusText(word);
                }
            });
        }

        _updateConnectionTexts(app) {
            const monitor = app && app.connectionMonitor;
            if (monitor && typeof monitor.updateDisplay === 'function') {
                monitor.updateDisplay();
            }
            const status = statusUtils();
            const text = document.querySelector('.status-text');
            if (!status || !text) {
                return;
            }
            const indicator = text.closest('.connection-indicator');
            if (!indicator) {
                return;
            }
            const word = INDICATOR_STATUSES.find((s) => indicator.classList.contains(s));
            if (word) {
                text.textContent = status.getConnectionStatusText(word);
            }
        }

        _updatePromptButtons(app) {
            const buttons = app && app.promptInputButtons;
            if (!buttons) {
                return;
            }
            if (typeof buttons.updateButtonTexts === 'function') {
                buttons.updateButtonTexts();
            }
            if (typeof buttons.updateButtonStates === 'function') {
                buttons.updateButtonStates();
            }
        }

        _updateControllerState(app) {
            if (!app || !app.isInitialized || !app.uiManager) {
                return;
            }
            if (typeof app.uiManager.updateUIState === 'function') {
                app.uiManager.updateUIState();
            }
            if (typeof app.uiManager.updateStatusIndicator === 'function') {
                app.uiManager.updateStatusIndicator();
            }
        }

        setupLanguageSelectors() {
            if (typeof document === 'undefined' || !document.getElementById) {
                return;
            }
            const select = document.getElementById('settingsLanguageSelect');
            if (select) {
                select.value = this.currentLanguage;
            }
            document.querySelectorAll('.language-option').forEach((option) => {
                option.classList.toggle('active', option.getAttribute('data-lang') === this.currentLanguage);
            });
        }

        updateAudioSelectTranslations() {
            const app = feedbackApp();
            const card = app && app.audioSettingsUI;
            if (card && typeof card.updateTranslations === 'function') {
                try {
                    card.updateTranslations();
                } catch (error) {
                    log().warn('更新音效设置翻译失败:', error && error.message ? error.message : String(error));
                }
            }
        }

        getCurrentLanguage() {
            return this.currentLanguage;
        }

        getAvailableLanguages() {
            return Object.keys(this.translations);
        }

        getMinimalFallbackTranslations() {
            return {
                'zh-CN': {
                    app: { title: 'MCP AI Tovik', projectDirectory: '项目目录' },
                    tabs: { feedback: '反馈', summary: 'AI 摘要', command: '命令', settings: '设置' },
                    buttons: { cancel: '取消', submit: '提交' },
                    settings: { language: '语言' },
                },
            };
        }
    }

    Brisel.I18nManager = I18nManager;
    window.i18nManager = new I18nManager();
})();
