/**
 * Session detector of the waiting page (`Brisel.AutoRefreshManager`).
 *
 * The waiting page is shown while the server has no feedback session. It
 * asks GET /api/session-status every 2 s and, once a session exists, loads
 * the feedback page from its own origin. The status chip at the top right
 * says whether the server answers. Started only on the waiting page (the
 * page with `#waitingContainer`); the feedback page never starts it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr } = Brisel.Utils;

    const STATUS_PATH = '/api/session-status';
    const DEFAULT_INTERVAL_MS = 2000;

    class AutoRefreshManager {
        constructor(options = {}) {
            this.interval = options.interval || DEFAULT_INTERVAL_MS;
            this.indicator = options.indicator || document.getElementById('connectionIndicator');
            this.text = options.text || document.getElementById('connectionText');
            this.timer = null;
            this.running = false;
            this.found = false;
        }

        start() {
            if (this.running) {
                return;
            }
            this.running = true;
            this._schedule();
        }

        stop() {
            this.running = false;
            if (this.timer !== null) {
                clearTimeout(this.timer);
                this.timer = null;
            }
        }

        _schedule() {
            if (!this.running) {
                return;
            }
            this.timer = setTimeout(() => {
                this.timer = null;
                this.check();
            }, this.interval);
        }

        /** One question to the server; the next one follows 2 s after its answer. */
        async check() {
            let data = null;
            try {
                const response = await fetch(Brisel.Utils.originUrl(STATUS_PATH), { cache: 'no-store' });
                if (response.ok) {
                    data = await response.json();
                } else if (response.status === 403) {
                    // Another server on this port, with a key of its own.
                    this.stop();
                    Brisel.Utils.showKeyRefused();
                    return;
                }
            } catch (error) {
                data = null;
            }
            if (!this.running) {
                return;
            }
            if (!data || typeof data !== 'object') {
                this._show('error', tr('autoRefresh.error', '失败'));
                this._schedule();
                return;
            }
            if (data.has_session === true) {
                this.found = true;
                this.stop();
                this._show('connected', tr('autoRefresh.detected', '已检测'));
                window.location.replace(Brisel.Utils.originUrl('/'));
                return;
            }
            this._show('connected', tr('autoRefresh.enabled', '检测中'));
            this._schedule();
        }

        _show(status, text) {
            if (this.indicator) {
                this.indicator.className = 'connection-indicator ' + status;
            }
            if (this.text) {
                this.text.textContent = text;
            }
        }
    }

    Brisel.AutoRefreshManager = AutoRefreshManager;

    function startOnWaitingPage() {
        if (!document.getElementById('waitingContainer') || Brisel.autoRefresh) {
            return;
        }
        Brisel.autoRefresh = new AutoRefreshManager();
        Brisel.autoRefresh.start();
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', startOnWaitingPage);
    } else {
        startOnWaitingPage();
    }
})();
