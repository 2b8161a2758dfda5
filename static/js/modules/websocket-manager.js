/**
 * WebSocket client of the feedback page (`Brisel.WebSocketManager`).
 *
 * Owns the page's one socket to `/ws` on the page's own host: connects,
 * answers keep-alives, sends a heartbeat every minute, reconnects with a
 * growing delay after a lost connection, and runs the session-timeout
 * countdown shown in the top bar. Every parsed message is handed on to the
 * page controller through `onMessage` after the client's own handling.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, createLogger, toast, getCurrentLanguage } = Brisel.Utils;

    const LOGGER_NAME = 'WebSocket';

    const SOCKET_OPEN = 1;
    const SESSION_CHANGE_REASON = '會話更新';
    const NO_SESSION_CODE = 4004;
    const NORMAL_CLOSE = 1000;
    const ABNORMAL_CLOSE = 1006; // the socket ended without a close frame (also: refused before it opened)
    const MAX_BACKOFF_MS = 30000;
    const PENDING_SEND_DELAY_MS = 100;
    const SESSION_CHANGE_RECONNECT_MS = 200;
    const ONLINE_RECONNECT_MS = 1000;
    const TIMEOUT_CLOSE_MS = 3000;
    // After the quick tries are used up: one more try this often, and on focus and `online`.
    const GIVEN_UP_RETRY_MS = 30000;
    const WARNING_BELOW_SECONDS = 60;

    function constants() {
        return (Brisel.Utils && Brisel.Utils.CONSTANTS) || {};
    }

    /** ws(s)://host/ws?lang=...&token=..., on the host the page came from, with the page's key. */
    function socketUrl() {
        const loc = window.location;
        const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
        return Brisel.Utils.withToken(scheme + '//' + loc.host + '/ws?lang=' + encodeURIComponent(getCurrentLanguage()));
    }

    class WebSocketManager {
        constructor(options = {}) {
            const c = constants();
            this.logger = createLogger(LOGGER_NAME);
            this.websocket = null;
            this.isConnected = false;
            this.connectionReady = false;
            this.reconnectAttempts = 0;
            this.maxReconnectAttempts = options.maxReconnectAttempts || c.MAX_RECONNECT_ATTEMPTS || 5;
            this.baseReconnectDelay = options.reconnectDelay || c.DEFAULT_RECONNECT_DELAY || 1000;
            this.reconnectDelay = this.baseReconnectDelay;
            this.heartbeatInterval = null;
            this.heartbeatFrequency = options.heartbeatFrequency || c.DEFAULT_HEARTBEAT_FREQUENCY || 60000;
            this.onOpen = options.onOpen || null;
            this.onMessage = options.onMessage || null;
            this.onClose = options.onClose || null;
            this.onError = options.onError || null;
            this.onConnectionStatusChange = options.onConnectionStatusChange || null;
            this.tabManager = options.tabManager || null;
            this.connectionMonitor = options.connectionMonitor || null;
            this.pendingSubmission = null;
            this.sessionUpdatePending = false;
            this.networkOnline = typeof navigator !== 'undefined' && typeof navigator.onLine === 'boolean' ? navigator.onLine : true;
            this.sessionTimeoutInterval = null;
            this.sessionTimeoutRemaining = 0;
            this.sessionTimeoutSettings = { enabled: false, seconds: 3600 };
            this._reconnectTimer = null;
            this._closeWindowTimer = null;
            this._closedByPage = false;
            // The quick tries of this outage are used up (the toast said so once).
            this._givenUp = false;

            this._onOnline = () => this._handleOnline();
            this._onOffline = () => this._handleOffline();
            this._onVisibility = () => this._handleVisibilityChange();
            this._onFocus = () => this._handleFocus();
            if (typeof window.addEventListener === 'function') {
                window.addEventListener('online', this._onOnline);
                window.addEventListener('offline', this._onOffline);
                window.addEventListener('focus', this._onFocus);
            }
            if (typeof document !== 'undefined' && typeof document.addEventListener === 'function') {
                document.addEventListener('visibilitychange', this._onVisibility);
            }
        }

        /**
         * Reports a status with its text; `key` and `params` name the
         * translation the text came from, so a later re-translation of the
         * indicator shows the same words.
         */
        _status(status, text, key, params) {
            this._lastStatus = { status, text, key, params };
            if (typeof this.onConnectionStatusChange === 'function') {
                try {
                    this.onConnectionStatusChange(status, text, key ? { key, params: params || null } : null);
                } catch (error) {
                    this.logger.warn('连接状态回调失败:', error && error.message ? error.message : String(error));
                }
            }
        }

        _cancelReconnect() {
            if (this._reconnectTimer !== null) {
                clearTimeout(this._reconnectTimer);
                this._reconnectTimer = null;
            }
        }

        _scheduleConnect(delay) {
            this._cancelReconnect();
            this._reconnectTimer = setTimeout(() => {
                this._reconnectTimer = null;
                this.connect();
            }, delay);
        }

        connect() {
            if (typeof window.WebSocket !== 'function' && typeof window.WebSocket !== 'object') {
                this.logger.warn('浏览器不支持 WebSocket');
                return;
            }
            this._cancelReconnect();
            this._closedByPage = false;
            const url = socketUrl();
            this._status('connecting', tr('connectionMonitor.connecting', '連接中...'), 'connectionMonitor.connecting');

            if (this.websocket) {
                // The old socket's late events must not steer the new one.
                this._detach(this.websocket);
                try {
                    this.websocket.close();
                } catch (e) {
                    // already closing
                }
                this.websocket = null;
                this.isConnected = false;
                this.connectionReady = false;
            }

            let socket;
            try {
                socket = new window.WebSocket(url);
            } catch (error) {
                this.logger.error('创建 WebSocket 失败:', error && error.message ? error.message : String(error));
                this._status('error', tr('connectionMonitor.connectionFailed', '連接失敗'), 'connectionMonitor.connectionFailed');
                return;
            }
            this.websocket = socket;
            socket.onopen = (event) => this._handleOpen(socket, event);
            socket.onmessage = (event) => this._handleMessage(socket, event);
            socket.onerror = (event) => this._handleError(socket, event);
            socket.onclose = (event) => this._handleClose(socket, event);
        }

        _detach(socket) {
            socket.onopen = null;
            socket.onmessage = null;
            socket.onerror = null;
            socket.onclose = null;
        }

        _handleOpen(socket, event) {
            if (socket !== this.websocket) {
                return;
            }
            this.isConnected = true;
            this.connectionReady = false;
            this._status('connected', tr('connectionMonitor.connected', '已連接'), 'connectionMonitor.connected');
            this.reconnectAttempts = 0;
            this._givenUp = false;
            this.reconnectDelay = this.baseReconnectDelay;
            if (this.connectionMonitor) {
                this.connectionMonitor.startMonitoring();
            }
            this.startHeartbeat();
            this.send({ type: 'get_status' });
            if (typeof this.onOpen === 'function') {
                this.onOpen(event);
            }
        }

        _handleMessage(socket, event) {
            if (socket !== this.websocket) {
                return;
            }
            let message;
            try {
                message = JSON.parse(event.data);
            } catch (e) {
                return;
            }
            if (!message || typeof message !== 'object') {
                return;
            }
            if (this.connectionMonitor) {
                this.connectionMonitor.recordMessage();
            }
            switch (message.type) {
                case 'connection_established':
                    this.connectionReady = true;
                    if (this.pendingSubmission) {
                        setTimeout(() => {
                            if (this.pendingSubmission && this.send(this.pendingSubmission)) {
                                this.pendingSubmission = null;
                            }
                        }, PENDING_SEND_DELAY_MS);
                    }
                    if (message.messageCode) {
                        toast({ code: message.messageCode, params: message.params || {}, severity: 'success' }, 'success');
                    }
                    break;
                case 'heartbeat_response':
                    if (this.connectionMonitor) {
                        this.connectionMonitor.recordPong();
                    }
                    break;
                case 'ping':
                    this.send({ type: 'pong', timestamp: message.timestamp });
                    break;
                case 'update_timeout_settings':
                    if (message.settings) {
                        this.updateSessionTimeoutSettings(message.settings);
                    }
                    break;
                default:
                    break;
            }
            if (typeof this.onMessage === 'function') {
                this.onMessage(message);
            }
        }

        _handleError(socket, event) {
            if (socket !== this.websocket) {
                return;
            }
            this._status('error', tr('connectionMonitor.connectionError', '連接錯誤'), 'connectionMonitor.connectionError');
            if (typeof this.onError === 'function') {
                this.onError(event);
            }
        }

        _handleClose(socket, event) {
            if (socket !== this.websocket) {
                return;
            }
            const code = event ? event.code : undefined;
            const reason = event && typeof event.reason === 'string' ? event.reason : '';
            this.isConnected = false;
            this.connectionReady = false;
            this.websocket = null;
            this.stopHeartbeat();
            if (this.connectionMonitor) {
                this.connectionMonitor.stopMonitoring();
            }
            if (code === ABNORMAL_CLOSE && Brisel.Utils.checkKeyRefused) {
                // Refused before it opened: perhaps the key (see checkKeyRefused).
                Brisel.Utils.checkKeyRefused();
            }
            if (code === NO_SESSION_CODE) {
                this._status('disconnected', tr('connectionMonitor.noActiveSession', '沒有活躍會話'), 'connectionMonitor.noActiveSession');
            } else {
                this._status('disconnected', tr('connectionMonitor.disconnected', '已斷開'), 'connectionMonitor.disconnected');
                if (!this._closedByPage) {
                    this._decideReconnect(code, reason);
                }
            }
            if (typeof this.onClose === 'function') {
                this.onClose(event);
            }
        }

        _decideReconnect(code, reason) {
            if (code === NORMAL_CLOSE && reason === SESSION_CHANGE_REASON) {
                this.sessionUpdatePending = true;
                this._scheduleConnect(SESSION_CHANGE_RECONNECT_MS);
                return;
            }
            const finalClose = code === NORMAL_CLOSE && reason !== '';
            if (!this.networkOnline || finalClose) {
                return;
            }
            if (this.reconnectAttempts >= this.maxReconnectAttempts) {
                if (!this._givenUp) {
                    this._givenUp = true;
                    toast(tr('connectionMonitor.maxReconnectReached', 'WebSocket 連接失敗，請刷新頁面重試'), 'error');
                }
                // No quick tries are left; a slow one still brings a held answer out.
                this._scheduleConnect(GIVEN_UP_RETRY_MS);
                return;
            }
            this.reconnectAttempts += 1;
            this.reconnectDelay = WebSocketManager.backoffDelay(this.reconnectAttempts, this.baseReconnectDelay);
            const params = { attempt: this.reconnectAttempts };
            const text = tr('connectionMonitor.reconnecting', '重連中... (第{attempt}次)', params)
                .split('{attempt}').join(String(this.reconnectAttempts));
            this._status('reconnecting', text, 'connectionMonitor.reconnecting', params);
            this._scheduleConnect(this.reconnectDelay);
        }

        /** The quick tries of this outage are used up; only the slow retry, focus and `online` try again. */
        isGivenUp() {
            return this._givenUp && !this.isConnected;
        }

        /** Delay before try n (1-based): base * 2^(n-1) plus up to 1 s, at most 30 s. */
        static backoffDelay(attempt, base = 1000, random = Math.random) {
            return Math.min(base * Math.pow(2, attempt - 1) + random() * 1000, MAX_BACKOFF_MS);
        }

        _handleOnline() {
            this.networkOnline = true;
            if (this._closedByPage) {
                return;
            }
            const open = this.websocket && this.websocket.readyState === SOCKET_OPEN;
            if (this.isConnected && open) {
                // The socket outlived the outage: the indicator follows it again.
                this._status('connected', tr('connectionMonitor.connected', '已連接'), 'connectionMonitor.connected');
                return;
            }
            if (this.websocket && !this.isConnected && this.websocket.readyState === 0) {
                // A try is already under way.
                this._status('connecting', tr('connectionMonitor.connecting', '連接中...'), 'connectionMonitor.connecting');
                return;
            }
            this._status('disconnected', tr('connectionMonitor.disconnected', '已斷開'), 'connectionMonitor.disconnected');
            this.reconnectAttempts = 0;
            this.reconnectDelay = this.baseReconnectDelay;
            this._scheduleConnect(ONLINE_RECONNECT_MS);
        }

        _handleOffline() {
            this.networkOnline = false;
            this._status('offline', tr('connectionMonitor.offline', '網路已斷開'), 'connectionMonitor.offline');
        }

        /** The window came to the front: after the quick tries were used up, try at once. */
        _handleFocus() {
            if (this._closedByPage || !this._givenUp || this.isConnected) {
                return;
            }
            if (this.websocket && this.websocket.readyState === 0) {
                return;
            }
            this.connect();
        }

        _handleVisibilityChange() {
            if (typeof document === 'undefined' || document.hidden || this._closedByPage) {
                return;
            }
            const open = this.websocket && this.websocket.readyState === SOCKET_OPEN;
            if (!this.isConnected || !open) {
                this.reconnectAttempts = 0;
                this.reconnectDelay = this.baseReconnectDelay;
                this.connect();
            } else {
                this.send({ type: 'get_status' });
            }
        }

        send(message) {
            const socket = this.websocket;
            if (!socket || socket.readyState !== SOCKET_OPEN) {
                return false;
            }
            try {
                socket.send(JSON.stringify(message));
                return true;
            } catch (error) {
                this.logger.error('发送消息失败:', error && error.message ? error.message : String(error));
                return false;
            }
        }

        isReady() {
            return this.isConnected && this.connectionReady;
        }

        setPendingSubmission(message) {
            this.pendingSubmission = message;
        }

        requestSessionStatus() {
            return this.send({ type: 'get_status' });
        }

        startHeartbeat() {
            this.stopHeartbeat();
            this.heartbeatInterval = setInterval(() => {
                if (this.websocket && this.websocket.readyState === SOCKET_OPEN) {
                    if (this.connectionMonitor) {
                        this.connectionMonitor.recordPing();
                    }
                    this.send({
                        type: 'heartbeat',
                        tabId: this.tabManager && this.tabManager.tabId ? this.tabManager.tabId : null,
                        timestamp: Date.now(),
                    });
                }
            }, this.heartbeatFrequency);
        }

        stopHeartbeat() {
            if (this.heartbeatInterval !== null) {
                clearInterval(this.heartbeatInterval);
                this.heartbeatInterval = null;
            }
        }

        // ---- Session-timeout countdown ----

        updateSessionTimeoutSettings(settings) {
            const seconds = Number(settings && settings.seconds);
            this.sessionTimeoutSettings = {
                enabled: Boolean(settings && settings.enabled),
                seconds: Number.isFinite(seconds) ? seconds : this.sessionTimeoutSettings.seconds,
            };
            if (this.sessionTimeoutSettings.enabled) {
                this.startSessionTimeout();
            } else {
                this.stopSessionTimeout();
            }
        }

        startSessionTimeout() {
            this.stopSessionTimeout();
            if (!this.sessionTimeoutSettings.enabled) {
                return;
            }
            this.sessionTimeoutRemaining = this.sessionTimeoutSettings.seconds;
            const display = byId('sessionTimeoutDisplay');
            if (display) {
                display.style.display = '';
            }
            this._renderSessionTimeout();
            if (this.sessionTimeoutRemaining <= 0) {
                this._sessionTimedOut();
                return;
            }
            this.sessionTimeoutInterval = setInterval(() => {
                this.sessionTimeoutRemaining -= 1;
                this._renderSessionTimeout();
                if (this.sessionTimeoutRemaining <= 0) {
                    this._sessionTimedOut();
                }
            }, 1000);
        }

        _renderSessionTimeout() {
            const remaining = Math.max(0, this.sessionTimeoutRemaining);
            const timer = byId('sessionTimeoutTimer');
            if (timer) {
                timer.textContent = WebSocketManager.formatTimeout(remaining);
            }
            const display = byId('sessionTimeoutDisplay');
            if (display && remaining < WARNING_BELOW_SECONDS) {
                display.classList.add('countdown-warning');
            }
        }

        /** Whole minutes (two digits at least) and seconds: 3600 gives "60:00". */
        static formatTimeout(seconds) {
            const s = Math.max(0, Math.floor(seconds));
            return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
        }

        _sessionTimedOut() {
            if (this.sessionTimeoutInterval !== null) {
                clearInterval(this.sessionTimeoutInterval);
                this.sessionTimeoutInterval = null;
            }
            if (this.isConnected) {
                this.send({ type: 'user_timeout', timestamp: Date.now() });
            }
            toast(tr('sessionTimeout.triggered', '會話已超時，程序即將關閉'), 'warning');
            if (this._closeWindowTimer === null) {
                this._closeWindowTimer = setTimeout(() => {
                    this._closeWindowTimer = null;
                    if (typeof window.close === 'function') {
                        window.close();
                    }
                }, TIMEOUT_CLOSE_MS);
            }
        }

        stopSessionTimeout() {
            if (this.sessionTimeoutInterval !== null) {
                clearInterval(this.sessionTimeoutInterval);
                this.sessionTimeoutInterval = null;
            }
            const display = byId('sessionTimeoutDisplay');
            if (display) {
                display.style.display = 'none';
                display.classList.remove('countdown-warning');
            }
        }

        resetSessionTimeout() {
            if (this.sessionTimeoutSettings.enabled) {
                this.startSessionTimeout();
            }
        }

        close() {
            this._closedByPage = true;
            this._cancelReconnect();
            this.stopHeartbeat();
            this.stopSessionTimeout();
            const socket = this.websocket;
            this.websocket = null;
            this.isConnected = false;
            this.connectionReady = false;
            if (socket) {
                this._detach(socket);
                try {
                    socket.close();
                } catch (e) {
                    // already closed
                }
            }
            if (typeof window.removeEventListener === 'function') {
                window.removeEventListener('online', this._onOnline);
                window.removeEventListener('offline', this._onOffline);
                window.removeEventListener('focus', this._onFocus);
            }
            if (typeof document !== 'undefined' && typeof document.removeEventListener === 'function') {
                document.removeEventListener('visibilitychange', this._onVisibility);
            }
        }
    }

    Brisel.WebSocketManager = WebSocketManager;
})();
