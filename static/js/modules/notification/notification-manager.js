/**
 * Desktop notifications of the feedback page (`Brisel.NotificationManager`)
 * through the browser's Notification API. The switch and the trigger mode
 * live in the browser's local storage of the page's origin, so every browser
 * and the viewer window keep their own.
 *
 * Trigger modes: "always"; "background" and "tabSwitch" (the page is
 * hidden); "focusLost" (hidden, or the window lost focus; the default).
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});

    const KEY_ENABLED = 'notificationsEnabled';
    const KEY_MODE = 'notificationTriggerMode';
    const MODES = ['focusLost', 'tabSwitch', 'background', 'always'];
    const DEFAULT_MODE = 'focusLost';
    const AUTO_CLOSE_MS = 5000;
    const PATH_LIMIT = 50;
    const ICON_PATH = '/static/icon-192.png';

    function storage() {
        try {
            return window.localStorage || null;
        } catch (error) {
            return null;
        }
    }

    function readStored(key) {
        const store = storage();
        if (!store) {
            return null;
        }
        try {
            return store.getItem(key);
        } catch (error) {
            return null;
        }
    }

    function writeStored(key, value) {
        const store = storage();
        if (!store) {
            return;
        }
        try {
            store.setItem(key, value);
        } catch (error) {
            (Brisel.logger || console).warn('無法保存通知設定:', error && error.message ? error.message : String(error));
        }
    }

    function iconUrl() {
        let origin = '';
        try {
            origin = window.location && window.location.origin && window.location.origin !== 'null' ? window.location.origin : '';
        } catch (error) {
            origin = '';
        }
        return origin + ICON_PATH;
    }

    function shortPath(path) {
        const text = String(path);
        return text.length > PATH_LIMIT ? '...' + text.slice(-(PATH_LIMIT - 3)) : text;
    }

    class NotificationManager {
        constructor(options = {}) {
            this.t = typeof options.t === 'function' ? options.t : null;
            this.enabled = readStored(KEY_ENABLED) === 'true';
            const mode = readStored(KEY_MODE);
            this.triggerMode = MODES.includes(mode) ? mode : DEFAULT_MODE;
            this.permission = this.isSupported() ? window.Notification.permission : 'default';
            this.hasFocus = true;
            this.lastSessionId = null;
            this._onFocus = () => {
                this.hasFocus = true;
            };
            this._onBlur = () => {
                this.hasFocus = false;
            };
        }

        text(key, fallback) {
            const translate = this.t || (window.i18nManager && typeof window.i18nManager.t === 'function'
                ? (k, f) => window.i18nManager.t(k, f)
                : null);
            if (translate) {
                const value = translate(key, fallback);
                if (typeof value === 'string' && value !== '' && value !== key) {
                    return value;
                }
            }
            return fallback;
        }

        isSupported() {
            return typeof window.Notification === 'function';
        }

        initialize() {
            if (!this.isSupported()) {
                return;
            }
            this.permission = window.Notification.permission;
            if (typeof window.addEventListener === 'function') {
                window.addEventListener('focus', this._onFocus);
                window.addEventListener('blur', this._onBlur);
            }
        }

        _refreshPermission() {
            if (this.isSupported()) {
                this.permission = window.Notification.permission;
            }
            return this.permission;
        }

        async requestPermission() {
            if (!this.isSupported()) {
                return 'denied';
            }
            try {
                const result = await window.Notification.requestPermission();
                this.permission = result || window.Notification.permission;
            } catch (error) {
                this.permission = window.Notification.permission;
            }
            return this.permission;
        }

        /** Switches notifications on; resolves to whether it worked. */
        async enable() {
            if (!this.isSupported()) {
                return false;
            }
            let permission = this._refreshPermission();
            if (permission === 'denied') {
                return false;
            }
            if (permission === 'default') {
                permission = await this.requestPermission();
            }
            if (permission !== 'granted') {
                return false;
            }
            this.enabled = true;
            writeStored(KEY_ENABLED, 'true');
            return true;
        }

        disable() {
            this.enabled = false;
            writeStored(KEY_ENABLED, 'false');
        }

        canNotify() {
            if (!this.enabled || !this.isSupported() || this._refreshPermission() !== 'granted') {
                return false;
            }
            const hidden = typeof document !== 'undefined' && document.hidden === true;
            switch (this.triggerMode) {
                case 'always':
                    return true;
                case 'background':
                case 'tabSwitch':
                    return hidden;
                default:
                    return hidden || !this.hasFocus;
            }
        }

        _show(title, options, autoCloseMs) {
            let notification;
            try {
                notification = new window.Notification(title, options);
            } catch (error) {
                (Brisel.logger || console).warn('顯示通知失敗:', error && error.message ? error.message : String(error));
                return null;
            }
            notification.onclick = () => {
                try {
                    window.focus();
                } catch (error) {
                    // Focus is a wish, not a must.
                }
                notification.close();
            };
            if (autoCloseMs) {
                setTimeout(() => notification.close(), autoCloseMs);
            }
            return notification;
        }

        /** Announces a new session once per session id, when the mode allows. */
        notifyNewSession(sessionId, projectPath) {
            if (sessionId === this.lastSessionId) {
                return null;
            }
            if (!this.canNotify()) {
                return null;
            }
            this.lastSessionId = sessionId;
            const project = projectPath ? shortPath(projectPath) : this.text('notification.browser.unknownProject', '未知專案');
            return this._show(this.text('notification.browser.title', 'MCP AI Tovik - 新會話'), {
                body: this.text('notification.browser.ready', '準備就緒') + ': ' + project,
                icon: iconUrl(),
                badge: iconUrl(),
                tag: 'mcp-session',
                timestamp: Date.now(),
                silent: false,
            }, AUTO_CLOSE_MS);
        }

        notifyCritical(type, message) {
            if (!this.canNotify()) {
                return null;
            }
            return this._show(this.text('notification.browser.criticalTitle', 'MCP AI Tovik - 警告'), {
                body: String(message === undefined || message === null ? '' : message),
                icon: iconUrl(),
                badge: iconUrl(),
                tag: 'mcp-critical',
                requireInteraction: true,
                data: { type },
            }, 0);
        }

        setTriggerMode(mode) {
            if (!MODES.includes(mode)) {
                return false;
            }
            this.triggerMode = mode;
            writeStored(KEY_MODE, mode);
            return true;
        }

        getSettings() {
            return {
                enabled: this.enabled,
                permission: this._refreshPermission(),
                browserSupported: this.isSupported(),
                triggerMode: this.triggerMode,
            };
        }

        testNotification() {
            const alertText = (text) => {
                if (typeof window.alert === 'function') {
                    window.alert(text);
                }
            };
            if (!this.isSupported()) {
                alertText(this.text('notification.browser.notSupported', '您的瀏覽器不支援通知功能'));
                return null;
            }
            if (this._refreshPermission() !== 'granted') {
                alertText(this.text('notification.browser.permissionRequired', '請先授權通知權限'));
                return null;
            }
            const shown = this._show(this.text('notification.browser.testTitle', '測試通知'), {
                body: this.text('notification.browser.testBody', '這是一個測試通知，5秒後將自動關閉'),
                icon: iconUrl(),
                tag: 'mcp-test',
            }, AUTO_CLOSE_MS);
            if (!shown) {
                alertText('發送測試通知失敗');
            }
            return shown;
        }

        destroy() {
            if (typeof window.removeEventListener === 'function') {
                window.removeEventListener('focus', this._onFocus);
                window.removeEventListener('blur', this._onBlur);
            }
        }
    }

    NotificationManager.TRIGGER_MODES = MODES.slice();
    Brisel.NotificationManager = NotificationManager;
})();
