/**
 * Shared helpers of the page scripts (`Brisel.Utils`): toast messages,
 * constants, sizes, ids, cloning, throttling and the clipboard.
 *
 * Members are added to an existing `Brisel.Utils` (the shared helpers of
 * `utils/base.js`, and the DOM, time and status helpers, load first and hang
 * themselves on it), so earlier references stay valid. This script also runs
 * on the waiting page, after `utils/base.js`, so it owns the helpers the DOM
 * helpers share with it (selector lookup, throttle).
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const Utils = (Brisel.Utils = Brisel.Utils || {});

    const MESSAGE_DURATION_MS = 3000;
    const FADE_MS = 300;

    const CONSTANTS = Object.freeze({
        WS_CONNECTING: 0,
        WS_OPEN: 1,
        WS_CLOSING: 2,
        WS_CLOSED: 3,
        FEEDBACK_WAITING: 'waiting_for_feedback',
        FEEDBACK_SUBMITTED: 'feedback_submitted',
        FEEDBACK_PROCESSING: 'processing',
        FEEDBACK_ENDED: 'request_ended',
        DEFAULT_HEARTBEAT_FREQUENCY: 60000,
        DEFAULT_TAB_HEARTBEAT_FREQUENCY: 10000,
        DEFAULT_RECONNECT_DELAY: 1000,
        MAX_RECONNECT_ATTEMPTS: 5,
        TAB_EXPIRED_THRESHOLD: 60000,
        MESSAGE_SUCCESS: 'success',
        MESSAGE_ERROR: 'error',
        MESSAGE_WARNING: 'warning',
        MESSAGE_INFO: 'info',
    });

    // English texts of the message codes, for pages without translations.
    const FALLBACK_MESSAGES = Object.freeze({
        'system.connectionEstablished': 'WebSocket connection established',
        'system.connectionLost': 'WebSocket connection lost',
        'system.connectionReconnecting': 'Reconnecting...',
        'system.connectionReconnected': 'Reconnected',
        'system.connectionFailed': 'Connection failed',
        'system.websocketError': 'WebSocket error',
        'system.websocketReady': 'WebSocket ready',
        'system.memoryPressure': 'Memory pressure cleanup',
        'system.shutdown': 'System shutdown',
        'system.processKilled': 'Process killed',
        'system.heartbeatStopped': 'Heartbeat stopped',
        'session.noActiveSession': 'No active session',
        'session.created': 'New session created',
        'session.updated': 'Session updated',
        'session.expired': 'Session expired',
        'session.timeout': 'Session timed out',
        'session.cleaned': 'Session cleaned',
        'session.feedbackSubmitted': 'Feedback submitted successfully',
        'session.userMessageRecorded': 'User message recorded',
        'session.historySaved': 'Session history saved',
        'session.historyLoaded': 'Session history loaded',
        'settings.saved': 'Settings saved',
        'settings.loaded': 'Settings loaded',
        'settings.cleared': 'Settings cleared',
        'settings.saveFailed': 'Save failed',
        'settings.loadFailed': 'Load failed',
        'settings.clearFailed': 'Clear failed',
        'settings.setFailed': 'Set failed',
        'settings.logLevelUpdated': 'Log level updated',
        'settings.invalidLogLevel': 'Invalid log level',
        'error.generic': 'An error occurred',
        'error.userMessageFailed': 'Failed to add user message',
        'error.getSessionsFailed': 'Failed to get sessions',
        'error.getLogLevelFailed': 'Failed to get log level',
        'error.command': 'Command execution error',
        'error.resourceCleanup': 'Resource cleanup error',
        'error.processing': 'Processing error',
        'notification.autoplayBlocked': 'Browser blocked autoplay, click page to enable sound',
    });

    const TOAST_BACKGROUNDS = {
        error: 'var(--error-color, #f44336)',
        warning: 'var(--warning-color, #ff9800)',
        success: 'var(--success-color, #4CAF50)',
    };

    const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB'];
    const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

    function translator() {
        const manager = window.i18nManager;
        return manager && typeof manager.t === 'function' ? manager : null;
    }

    function logWarn(...args) {
        if (Brisel.logger && typeof Brisel.logger.warn === 'function') {
            Brisel.logger.warn(...args);
        } else if (typeof console !== 'undefined') {
            console.warn(...args);
        }
    }

    function getFallbackMessage(code, params) {
        let text = Object.prototype.hasOwnProperty.call(FALLBACK_MESSAGES, code) ? FALLBACK_MESSAGES[code] : 'System message';
        if (params && typeof params === 'object') {
            for (const name of Object.keys(params)) {
                const marker = '{{' + name + '}}';
                const at = text.indexOf(marker);
                if (at !== -1) {
                    text = text.slice(0, at) + String(params[name]) + text.slice(at + marker.length);
                }
            }
        }
        return text;
    }

    function messageText(message) {
        if (message === null || message === undefined) {
            return '';
        }
        if (typeof message === 'object') {
            if (message.code) {
                const manager = translator();
                if (manager) {
                    const text = manager.t(message.code, message.params || {});
                    if (text && text !== message.code) {
                        return text;
                    }
                }
                return getFallbackMessage(message.code, message.params);
            }
            if (typeof message.message === 'string') {
                return message.message;
            }
        }
        return String(message);
    }

    /**
     * Shows a toast at the top right for `duration` ms. `message` is a text,
     * or a message object with `code` (translated with `params`) and
     * optionally `severity`, which then decides the toast's type.
     */
    function showMessage(message, type, duration) {
        let kind = type || CONSTANTS.MESSAGE_INFO;
        if (message && typeof message === 'object' && message.code) {
            kind = message.severity || type || CONSTANTS.MESSAGE_INFO;
        }
        const text = messageText(message);
        const shownFor = typeof duration === 'number' && duration >= 0 ? duration : MESSAGE_DURATION_MS;

        if (typeof document === 'undefined' || !document.body) {
            logWarn('[' + kind + '] ' + text);
            return null;
        }

        const toast = document.createElement('div');
        toast.className = 'message message-' + kind;
        toast.setAttribute('role', kind === CONSTANTS.MESSAGE_ERROR ? 'alert' : 'status');
        const style = toast.style;
        style.position = 'fixed';
        style.top = '80px';
        style.right = '20px';
        style.zIndex = '1001';
        style.padding = '12px 20px';
        style.color = '#ffffff';
        style.borderRadius = '6px';
        style.boxShadow = '0 4px 12px rgba(0, 0, 0, 0.3)';
        style.maxWidth = '300px';
        style.wordWrap = 'break-word';
        style.overflowWrap = 'break-word';
        style.opacity = '1';
        style.transition = 'opacity 0.3s ease';
        style.background = TOAST_BACKGROUNDS[kind] || TOAST_BACKGROUNDS.success;
        toast.textContent = text;
        document.body.appendChild(toast);

        setTimeout(() => {
            toast.style.opacity = '0';
            setTimeout(() => {
                if (toast.parentNode) {
                    toast.parentNode.removeChild(toast);
                }
            }, FADE_MS);
        }, shownFor);
        return toast;
    }

    function formatFileSize(bytes) {
        const size = Number(bytes);
        if (!Number.isFinite(size) || size <= 0) {
            return '0 Bytes';
        }
        const index = Math.min(SIZE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(size) / Math.log(1024))));
        const value = parseFloat((size / Math.pow(1024, index)).toFixed(2));
        return value + ' ' + SIZE_UNITS[index];
    }

    function generateId(prefix = 'id') {
        let suffix = '';
        for (let i = 0; i < 9; i++) {
            suffix += ID_ALPHABET[Math.floor(Math.random() * ID_ALPHABET.length)];
        }
        return prefix + '_' + Date.now() + '_' + suffix;
    }

    function deepClone(value, seen) {
        if (value === null || typeof value !== 'object') {
            return value;
        }
        if (Object.prototype.toString.call(value) === '[object Date]') {
            return new Date(value.getTime());
        }
        const visited = seen || new WeakMap();
        if (visited.has(value)) {
            return visited.get(value);
        }
        if (Array.isArray(value)) {
            const copy = [];
            visited.set(value, copy);
            for (const item of value) {
                copy.push(deepClone(item, visited));
            }
            return copy;
        }
        const copy = {};
        visited.set(value, copy);
        for (const key of Object.keys(value)) {
            copy[key] = deepClone(value[key], visited);
        }
        return copy;
    }

    /** Leading throttle: runs at once, then ignores calls for `limit` ms. */
    function throttle(fn, limit) {
        let blocked = false;
        return function throttled(...args) {
            if (blocked) {
                return undefined;
            }
            blocked = true;
            setTimeout(() => {
                blocked = false;
            }, limit);
            return fn.apply(this, args);
        };
    }

    function safeJsonParse(text, fallback = null) {
        try {
            return JSON.parse(text);
        } catch (error) {
            return fallback;
        }
    }

    function safeQuerySelector(selector, root) {
        const scope = root || (typeof document !== 'undefined' ? document : null);
        if (!scope || typeof selector !== 'string' || typeof scope.querySelector !== 'function') {
            return null;
        }
        try {
            return scope.querySelector(selector);
        } catch (error) {
            logWarn('无效的选择器:', selector);
            return null;
        }
    }

    function elementExists(selector) {
        return safeQuerySelector(selector) !== null;
    }

    /**
     * Shortens a long path to its last `keep` segments, written with
     * backslashes after "...\".
     */
    function truncatePathFromRight(path, keep = 2, limit = 40) {
        if (typeof path !== 'string') {
            return { truncated: path === null || path === undefined ? '' : String(path), isTruncated: false };
        }
        if (path.length <= limit) {
            return { truncated: path, isTruncated: false };
        }
        const converted = path.replace(/\//g, '\\');
        const segments = converted.split('\\').filter((segment) => segment !== '');
        if (segments.length > keep) {
            return { truncated: '...\\' + segments.slice(-keep).join('\\'), isTruncated: true };
        }
        return { truncated: converted, isTruncated: false };
    }

    function fallbackCopyToClipboard(text) {
        if (typeof document === 'undefined' || !document.body) {
            return false;
        }
        const area = document.createElement('textarea');
        area.value = text === null || text === undefined ? '' : String(text);
        area.setAttribute('readonly', '');
        area.style.position = 'fixed';
        area.style.top = '0';
        area.style.left = '-9999px';
        area.style.opacity = '0';
        document.body.appendChild(area);
        let copied = false;
        try {
            area.focus();
            area.select();
            copied = typeof document.execCommand === 'function' && document.execCommand('copy') === true;
        } catch (error) {
            copied = false;
        } finally {
            if (area.parentNode) {
                area.parentNode.removeChild(area);
            }
        }
        return copied;
    }

    async function copyToClipboard(text, successText, errorText) {
        const value = text === null || text === undefined ? '' : String(text);
        let copied = false;
        const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : null;
        if (clipboard && typeof clipboard.writeText === 'function') {
            try {
                await clipboard.writeText(value);
                copied = true;
            } catch (error) {
                copied = false;
            }
        }
        if (!copied) {
            copied = fallbackCopyToClipboard(value);
        }
        const manager = translator();
        if (copied) {
            showMessage(successText || (manager ? manager.t('utils.copySuccess', '已複製到剪貼板') : '已複製到剪貼板'), CONSTANTS.MESSAGE_SUCCESS);
        } else {
            showMessage(errorText || (manager ? manager.t('utils.copyError', '複製失敗') : '複製失敗'), CONSTANTS.MESSAGE_ERROR);
        }
        return copied;
    }

    function isWebSocketSupported() {
        return typeof window.WebSocket === 'function' || typeof window.WebSocket === 'object';
    }

    Object.assign(Utils, {
        CONSTANTS,
        showMessage,
        getFallbackMessage,
        formatFileSize,
        generateId,
        deepClone,
        throttle,
        safeJsonParse,
        elementExists,
        truncatePathFromRight,
        copyToClipboard,
        fallbackCopyToClipboard,
        safeQuerySelector,
        isWebSocketSupported,
    });
})();
