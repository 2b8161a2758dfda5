/**
 * Status vocabulary of the feedback page (`Brisel.Utils.Status`, also
 * `Brisel.StatusUtils`): texts, colours, priorities and transitions of
 * session and connection statuses, and connection quality.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    Brisel.Utils = Brisel.Utils || {};

    const UNKNOWN_COLOR = '#757575';

    // key: translation key used when a translation manager exists;
    // text: built-in text without one.
    const SESSION_STATUS = {
        waiting: { key: 'connectionMonitor.waiting', text: '等待回饋', color: '#9c27b0', priority: 6, description: '系統正在等待用戶提供回饋' },
        waiting_for_feedback: { key: 'connectionMonitor.waiting', text: '等待回饋', color: '#9c27b0', priority: 6, description: '系統正在等待用戶提供回饋' },
        active: { key: 'status.processing.title', text: '進行中', color: '#2196f3', priority: 8, description: '會話正在進行中' },
        feedback_submitted: { key: 'status.submitted.title', text: '已提交回饋', color: '#4caf50', priority: 11, description: '用戶已提交回饋' },
        completed: { key: 'status.completed.title', text: '已完成', color: '#4caf50', priority: 12, description: '會話已成功完成' },
        timeout: { key: 'session.timeout', text: '已逾時', color: '#ff5722', priority: 2, description: '會話因超時而結束' },
        error: { key: 'status.error', text: '錯誤', color: '#f44336', priority: 1, description: '會話遇到錯誤' },
        expired: { key: 'session.timeout', text: '已過期', color: '#757575', priority: 14, description: '會話已過期' },
        connecting: { key: 'connectionMonitor.connecting', text: '連接中', color: '#ff9800', priority: 4, description: '正在建立連接' },
        connected: { key: 'connectionMonitor.connected', text: '已連接', color: '#4caf50', priority: 10, description: '連接已建立' },
        disconnected: { key: 'connectionMonitor.disconnected', text: '已斷開', color: '#757575', priority: 3, description: '連接已斷開' },
        // Reconnecting has colour, priority and description but no session
        // text: its text is the connection text below.
        reconnecting: { key: null, text: null, color: '#9c27b0', priority: 5, description: '正在嘗試重新連接' },
        processing: { key: 'status.processing.title', text: '處理中', color: '#2196f3', priority: 7, description: '系統正在處理用戶的回饋' },
        ready: { key: 'connectionMonitor.connected', text: '就緒', color: '#4caf50', priority: 9, description: '系統已就緒' },
        closed: { key: 'connectionMonitor.disconnected', text: '已關閉', color: '#757575', priority: 13, description: '會話已關閉' },
    };

    const CONNECTION_STATUS = {
        connecting: { key: 'connectionMonitor.connecting', text: '連接中' },
        connected: { key: 'connectionMonitor.connected', text: '已連接' },
        disconnected: { key: 'connectionMonitor.disconnected', text: '已斷開' },
        // The connection-monitor text counts attempts; without an attempt
        // number the plain status text is used instead.
        reconnecting: { key: 'connectionMonitor.reconnecting', text: '重連中', plainKey: 'status.reconnecting' },
        error: { key: 'status.error', text: '連接錯誤' },
    };

    const STATUS_COLOR_MAP = Object.freeze(
        Object.fromEntries(Object.entries(SESSION_STATUS).map(([status, entry]) => [status, entry.color]))
    );

    const CONNECTION_QUALITY_LEVELS = Object.freeze({
        excellent: { threshold: 50, color: '#4caf50' },
        good: { threshold: 100, color: '#8bc34a' },
        fair: { threshold: 200, color: '#ff9800' },
        poor: { threshold: Infinity, color: '#f44336' },
    });

    const QUALITY_LABELS = { excellent: '優秀', good: '良好', fair: '一般', poor: '較差', unknown: '未知' };
    const SIGNAL_STRENGTH = { excellent: 3, good: 2, fair: 1 };

    const COMPLETED = ['completed', 'feedback_submitted', 'timeout', 'error', 'expired', 'closed'];
    const ACTIVE = ['waiting', 'waiting_for_feedback', 'active', 'processing', 'connected', 'ready'];
    const ERROR = ['error', 'timeout', 'disconnected'];
    const CONNECTING = ['connecting', 'reconnecting'];

    const TRANSITIONS = {
        waiting: ['active', 'processing', 'timeout', 'error', 'connected'],
        waiting_for_feedback: ['active', 'processing', 'timeout', 'error', 'feedback_submitted'],
        active: ['processing', 'feedback_submitted', 'completed', 'timeout', 'error'],
        processing: ['completed', 'feedback_submitted', 'error', 'timeout'],
        connecting: ['connected', 'error', 'disconnected', 'timeout'],
        connected: ['disconnected', 'error', 'reconnecting'],
        disconnected: ['connecting', 'reconnecting'],
        reconnecting: ['connected', 'error', 'disconnected'],
        feedback_submitted: ['completed', 'closed'],
        completed: ['closed'],
        error: ['connecting', 'waiting', 'closed'],
        timeout: ['closed', 'waiting'],
        ready: ['active', 'waiting', 'processing'],
    };

    // Every word that marks a status in a class list.
    const STATUS_WORDS = Array.from(new Set(Object.keys(SESSION_STATUS).concat(Object.keys(CONNECTION_STATUS))));

    const own = (obj, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(obj, key);

    function translator() {
        const manager = window.i18nManager;
        return manager && typeof manager.t === 'function' ? manager : null;
    }

    function translate(key, fallback, params) {
        const manager = translator();
        if (!manager || !key) {
            return fallback;
        }
        if (params && typeof params === 'object') {
            const text = manager.t(key, params);
            return text === key ? fallback : text;
        }
        return manager.t(key, fallback);
    }

    function getSessionStatusText(status) {
        const entry = own(SESSION_STATUS, status) ? SESSION_STATUS[status] : null;
        if (!entry || !entry.text) {
            return status;
        }
        return translate(entry.key, entry.text);
    }

    /** `params` may carry `attempt` for the reconnecting text. */
    function getConnectionStatusText(status, params) {
        const entry = own(CONNECTION_STATUS, status) ? CONNECTION_STATUS[status] : null;
        if (!entry) {
            return status;
        }
        const text = translate(entry.key, entry.text, params);
        if (/\{\w+\}/.test(text)) {
            // A counted text without its count: use the plain status text.
            return entry.plainKey ? translate(entry.plainKey, entry.text).replace(/\s*\{\w+\}/g, '') : text.replace(/\s*\{\w+\}/g, '');
        }
        return text;
    }

    function getStatusText(status) {
        if (!status) {
            return translate('sessionManagement.sessionDetails.unknown', '未知');
        }
        const sessionText = getSessionStatusText(status);
        if (sessionText !== status) {
            return sessionText;
        }
        const connectionText = getConnectionStatusText(status);
        if (connectionText !== status) {
            return connectionText;
        }
        return status;
    }

    function getStatusColor(status) {
        return own(STATUS_COLOR_MAP, status) ? STATUS_COLOR_MAP[status] : UNKNOWN_COLOR;
    }

    function getConnectionQualityLabel(level) {
        const builtin = own(QUALITY_LABELS, level) ? QUALITY_LABELS[level] : QUALITY_LABELS.unknown;
        return translate('connectionMonitor.quality.' + (own(QUALITY_LABELS, level) ? level : 'unknown'), builtin);
    }

    function calculateConnectionQuality(latency) {
        if (typeof latency !== 'number' || Number.isNaN(latency) || latency < 0) {
            return { level: 'unknown', label: getConnectionQualityLabel('unknown'), color: UNKNOWN_COLOR };
        }
        for (const [level, band] of Object.entries(CONNECTION_QUALITY_LEVELS)) {
            if (latency < band.threshold) {
                return { level, label: getConnectionQualityLabel(level), color: band.color };
            }
        }
        return { level: 'poor', label: getConnectionQualityLabel('poor'), color: CONNECTION_QUALITY_LEVELS.poor.color };
    }

    function getSignalStrength(level) {
        return own(SIGNAL_STRENGTH, level) ? SIGNAL_STRENGTH[level] : 0;
    }

    const isCompletedStatus = (status) => COMPLETED.includes(status);
    const isActiveStatus = (status) => ACTIVE.includes(status);
    const isErrorStatus = (status) => ERROR.includes(status);
    const isConnectingStatus = (status) => CONNECTING.includes(status);

    function getStatusPriority(status) {
        return own(SESSION_STATUS, status) ? SESSION_STATUS[status].priority : 0;
    }

    function getStatusDescription(status) {
        return own(SESSION_STATUS, status) ? SESSION_STATUS[status].description : '未知狀態';
    }

    function createStatusBadge(status, options = {}) {
        if (typeof document === 'undefined') {
            return null;
        }
        const badge = document.createElement('span');
        badge.className = options.className || 'status-badge';
        if (status) {
            badge.classList.add(status);
        }
        badge.style.color = getStatusColor(status);
        badge.textContent = getStatusText(status);
        return badge;
    }

    function updateStatusIndicator(element, status, options = {}) {
        if (!element) {
            return false;
        }
        if (options.updateText !== false) {
            element.textContent = getStatusText(status);
        }
        if (options.updateColor !== false && element.style) {
            element.style.color = getStatusColor(status);
        }
        if (options.updateClass !== false && element.classList) {
            STATUS_WORDS.forEach((word) => element.classList.remove(word));
            if (status) {
                element.classList.add(status);
            }
        }
        return true;
    }

    function formatStatusChangeLog(oldStatus, newStatus, time) {
        let when = '現在';
        if (time !== undefined && time !== null && time !== '') {
            const value = Object.prototype.toString.call(time) === '[object Date]' ? time.getTime() : Number(time);
            if (Number.isFinite(value)) {
                when = new Date(value > 1e12 ? value : value * 1000).toLocaleTimeString();
            }
        }
        return when + ': ' + getStatusText(oldStatus) + ' → ' + getStatusText(newStatus);
    }

    function isValidStatusTransition(from, to) {
        if (!own(TRANSITIONS, from)) {
            return true;
        }
        return TRANSITIONS[from].includes(to);
    }

    const Status = {
        getSessionStatusText,
        getConnectionStatusText,
        getStatusText,
        getStatusColor,
        STATUS_COLOR_MAP,
        CONNECTION_QUALITY_LEVELS,
        calculateConnectionQuality,
        getConnectionQualityLabel,
        getSignalStrength,
        isCompletedStatus,
        isActiveStatus,
        isErrorStatus,
        isConnectingStatus,
        getStatusPriority,
        createStatusBadge,
        updateStatusIndicator,
        formatStatusChangeLog,
        isValidStatusTransition,
        getStatusDescription,
    };

    Brisel.Utils.Status = Status;
    Brisel.StatusUtils = Status;
})();
