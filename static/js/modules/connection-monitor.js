/**
 * Connection monitor of the feedback page (`Brisel.ConnectionMonitor`).
 *
 * Turns the WebSocket client's events into the compact connection indicator
 * of the top bar and the figures of the floating statistics panel: latency
 * (from heartbeat round trips), connection time, reconnect and message
 * counts. It draws only when told something happened; it has no timer.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, createLogger } = Brisel.Utils;

    const LOGGER_NAME = 'ConnectionMonitor';

    const MAX_LATENCY_HISTORY = 20;

    // data-i18n keys of the compact indicator's text, by status.
    const COMPACT_KEYS = {
        connected: 'connectionMonitor.connected',
        connecting: 'connectionMonitor.connecting',
        disconnected: 'connectionMonitor.disconnected',
        reconnecting: 'connectionMonitor.reconnecting',
    };

    // Signal bars lit per quality.
    const SIGNAL_BARS = { excellent: 3, good: 2, fair: 1, poor: 0, unknown: 0 };

    function pad2(n) {
        return String(n).padStart(2, '0');
    }

    function first(selector) {
        return typeof document !== 'undefined' && document.querySelector ? document.querySelector(selector) : null;
    }

    function all(selector) {
        if (typeof document === 'undefined' || !document.querySelectorAll) {
            return [];
        }
        return Array.prototype.slice.call(document.querySelectorAll(selector));
    }

    function setText(el, text) {
        if (el) {
            el.textContent = text;
        }
    }

    class ConnectionMonitor {
        constructor(options = {}) {
            this.logger = createLogger(LOGGER_NAME);
            this.isMonitoring = false;
            this.connectionStartTime = null;
            this.lastPingTime = null;
            this.latencyHistory = [];
            this.maxLatencyHistory = MAX_LATENCY_HISTORY;
            this.reconnectCount = 0;
            this.messageCount = 0;
            this.currentLatency = 0;
            this.averageLatency = 0;
            this.connectionQuality = 'unknown';
            this._latencyMeasured = false;
            this.onStatusChange = options.onStatusChange || null;
            this.onQualityChange = options.onQualityChange || null;

            this.statusIcon = first('.status-icon');
            this.statusText = first('.status-text');
            this.latencyIndicator = first('.latency-indicator');
            this.connectionTimeEl = first('.connection-time');
            this.reconnectCountEl = first('.reconnect-count');
            this.messageCountEl = byId('messageCount');
            this.latencyDisplay = byId('latencyDisplay');
            this.signalBars = all('.signal-bar');
        }

        startMonitoring() {
            if (this.isMonitoring) {
                return;
            }
            this.isMonitoring = true;
            this.connectionStartTime = Date.now();
            this.reconnectCount = 0;
            this.messageCount = 0;
            this.latencyHistory = [];
            this.updateDisplay();
        }

        stopMonitoring() {
            this.isMonitoring = false;
            this.connectionStartTime = null;
            this.lastPingTime = null;
            this.updateDisplay();
        }

        /**
         * `i18n` ({key, params}, optional) names the translation `text` came
         * from; the compact indicator keeps both, so re-applying the
         * translations later shows the same words in the current language.
         */
        updateConnectionStatus(status, text, i18n) {
            const statusUtils = (Brisel.Utils && Brisel.Utils.Status) || Brisel.StatusUtils;
            const shown = text !== undefined && text !== null && text !== ''
                ? text
                : statusUtils && typeof statusUtils.getConnectionStatusText === 'function'
                    ? statusUtils.getConnectionStatusText(status)
                    : status;

            setText(this.statusText, shown);
            if (this.statusIcon) {
                this.statusIcon.className = 'status-icon' + (status === 'connecting' || status === 'reconnecting' ? ' pulse' : '');
            }
            const indicator = first('.connection-indicator');
            if (indicator) {
                indicator.className = 'connection-indicator ' + status;
            }
            const compact = byId('connectionStatusMinimal');
            if (compact) {
                compact.className = 'connection-status-compact ' + status;
                const compactText = compact.querySelector ? compact.querySelector('.status-text') : null;
                if (compactText) {
                    const key = (i18n && i18n.key) || COMPACT_KEYS[status] || 'connectionMonitor.unknown';
                    compactText.setAttribute('data-i18n', key);
                    if (i18n && i18n.params) {
                        compactText.setAttribute('data-i18n-params', JSON.stringify(i18n.params));
                    } else {
                        compactText.removeAttribute('data-i18n-params');
                    }
                    compactText.textContent = text !== undefined && text !== null && text !== '' ? text : tr(key);
                }
            }

            if (status === 'connected') {
                if (!this.isMonitoring) {
                    this.startMonitoring();
                }
            } else if (status === 'disconnected' || status === 'error') {
                this.stopMonitoring();
            } else if (status === 'reconnecting') {
                this.reconnectCount += 1;
            }
            this.updateDisplay();
            if (typeof this.onStatusChange === 'function') {
                this.onStatusChange(status, shown);
            }
        }

        recordPing() {
            this.lastPingTime = Date.now();
        }

        recordPong() {
            if (this.lastPingTime === null) {
                return;
            }
            const latency = Math.max(0, Date.now() - this.lastPingTime);
            this.currentLatency = latency;
            this._latencyMeasured = true;
            this.latencyHistory.push(latency);
            while (this.latencyHistory.length > this.maxLatencyHistory) {
                this.latencyHistory.shift();
            }
            const sum = this.latencyHistory.reduce((a, b) => a + b, 0);
            this.averageLatency = sum / this.latencyHistory.length;
            this._updateQuality();
            this.updateDisplay();
        }

        _updateQuality() {
            const avg = this.averageLatency;
            const quality = avg < 50 ? 'excellent' : avg < 100 ? 'good' : avg < 200 ? 'fair' : 'poor';
            if (quality === this.connectionQuality) {
                return;
            }
            this.connectionQuality = quality;
            const lit = SIGNAL_BARS[quality];
            this.signalBars.forEach((bar, index) => {
                if (index < lit) {
                    bar.classList.add('active');
                } else {
                    bar.classList.remove('active');
                }
            });
            if (typeof this.onQualityChange === 'function') {
                this.onQualityChange(quality, this.averageLatency);
            }
        }

        recordMessage() {
            this.messageCount += 1;
            this.updateDisplay();
        }

        _connectionTimeText() {
            if (!this.isMonitoring || this.connectionStartTime === null) {
                return '--:--';
            }
            const seconds = Math.max(0, Math.floor((Date.now() - this.connectionStartTime) / 1000));
            return pad2(Math.floor(seconds / 60)) + ':' + pad2(seconds % 60);
        }

        updateDisplay() {
            const latency = this._latencyMeasured ? Math.round(this.currentLatency) + 'ms' : '--ms';
            setText(byId('statsLatency'), latency);
            setText(this.latencyDisplay, latency);
            setText(this.latencyIndicator, tr('connectionMonitor.latency', '延遲') + ': ' + latency);

            const time = this._connectionTimeText();
            setText(byId('statsConnectionTime'), time);
            setText(this.connectionTimeEl, tr('connectionMonitor.connectionTime', '連線時間') + ': ' + time);

            setText(byId('statsReconnectCount'), String(this.reconnectCount));
            setText(this.reconnectCountEl,
                tr('connectionMonitor.reconnectCount', '重連次數') + ': ' + this.reconnectCount + ' ' + tr('connectionMonitor.times', '次'));

            setText(byId('statsMessageCount'), String(this.messageCount));
            setText(this.messageCountEl, String(this.messageCount));

            const sessionCount = byId('sessionCount');
            if (sessionCount) {
                setText(byId('statsSessionCount'), sessionCount.textContent);
            }
            const sessionStatus = byId('sessionStatusText');
            if (sessionStatus) {
                setText(byId('statsSessionStatus'), sessionStatus.textContent);
            }
        }

        getConnectionStats() {
            return {
                isMonitoring: this.isMonitoring,
                connectionTime: this.isMonitoring && this.connectionStartTime !== null ? Date.now() - this.connectionStartTime : 0,
                currentLatency: this.currentLatency,
                averageLatency: Math.round(this.averageLatency),
                connectionQuality: this.connectionQuality,
                reconnectCount: this.reconnectCount,
                messageCount: this.messageCount,
                latencyHistory: this.latencyHistory.slice(),
            };
        }

        resetStats() {
            this.reconnectCount = 0;
            this.messageCount = 0;
            this.currentLatency = 0;
            this.averageLatency = 0;
            this.latencyHistory = [];
            this._latencyMeasured = false;
            this.connectionQuality = 'unknown';
            this.updateDisplay();
        }

        cleanup() {
            this.stopMonitoring();
            this.statusIcon = null;
            this.statusText = null;
            this.latencyIndicator = null;
            this.connectionTimeEl = null;
            this.reconnectCountEl = null;
            this.messageCountEl = null;
            this.latencyDisplay = null;
            this.signalBars = [];
        }
    }

    Brisel.ConnectionMonitor = ConnectionMonitor;
})();
