/**
 * Registry of the page's open browser tabs (`Brisel.TabManager`).
 *
 * Each tab gets an id, keeps an entry {timestamp, url, active} in local
 * storage under `brisel_tabs` (entries not refreshed for a minute count as
 * closed) and the time of the last activity under `brisel_last_activity`,
 * refreshes its entry every 10 s and removes it when the page unloads.
 * The feedback page does not construct it at present.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { apiUrl } = Brisel.Utils;

    const TABS_KEY = 'brisel_tabs';
    const LAST_ACTIVITY_KEY = 'brisel_last_activity';
    const REGISTER_PATH = '/api/register-tab';
    const DEFAULT_HEARTBEAT_MS = 10000;
    const DEFAULT_EXPIRY_MS = 60000;

    function constant(name, fallback) {
        const constants = Brisel.Utils && Brisel.Utils.CONSTANTS;
        return constants && typeof constants[name] === 'number' ? constants[name] : fallback;
    }

    function makeTabId() {
        if (Brisel.Utils && typeof Brisel.Utils.generateId === 'function') {
            return Brisel.Utils.generateId('tab');
        }
        return 'tab_' + Date.now() + '_' + Math.random().toString(36).slice(2, 11).padEnd(9, '0');
    }

    function storage() {
        try {
            return window.localStorage || null;
        } catch (e) {
            return null;
        }
    }

    function logger() {
        return Brisel.logger || console;
    }

    class TabManager {
        constructor(options = {}) {
            this.tabId = options.tabId || makeTabId();
            this.heartbeatFrequency = options.heartbeatFrequency || constant('DEFAULT_TAB_HEARTBEAT_FREQUENCY', DEFAULT_HEARTBEAT_MS);
            this.expiredThreshold = options.expiredThreshold || constant('TAB_EXPIRED_THRESHOLD', DEFAULT_EXPIRY_MS);
            this.heartbeatInterval = null;
            this.isInitialized = false;
            this._onUnload = () => this.unregisterTab();
        }

        init() {
            if (this.isInitialized) {
                return this;
            }
            this.isInitialized = true;
            this.registerTab();
            this.heartbeatInterval = setInterval(() => this.updateHeartbeat(), this.heartbeatFrequency);
            window.addEventListener('beforeunload', this._onUnload);
            this.registerWithServer();
            return this;
        }

        readTabs() {
            const store = storage();
            if (!store) {
                return {};
            }
            let tabs;
            try {
                tabs = JSON.parse(store.getItem(TABS_KEY) || '{}');
            } catch (e) {
                tabs = {};
            }
            if (!tabs || typeof tabs !== 'object' || Array.isArray(tabs)) {
                return {};
            }
            const now = Date.now();
            const alive = {};
            for (const [id, entry] of Object.entries(tabs)) {
                if (entry && typeof entry.timestamp === 'number' && now - entry.timestamp <= this.expiredThreshold) {
                    alive[id] = entry;
                }
            }
            return alive;
        }

        writeTabs(tabs) {
            const store = storage();
            if (!store) {
                return;
            }
            try {
                store.setItem(TABS_KEY, JSON.stringify(tabs));
                store.setItem(LAST_ACTIVITY_KEY, String(Date.now()));
            } catch (e) {
                logger().warn('无法写入标签页记录:', e && e.message ? e.message : String(e));
            }
        }

        registerTab() {
            const tabs = this.readTabs();
            tabs[this.tabId] = {
                timestamp: Date.now(),
                url: window.location ? window.location.href : '',
                active: typeof document === 'undefined' || !document.hidden,
            };
            this.writeTabs(tabs);
        }

        updateHeartbeat() {
            this.registerTab();
        }

        unregisterTab() {
            const tabs = this.readTabs();
            delete tabs[this.tabId];
            this.writeTabs(tabs);
        }

        getActiveTabs() {
            return this.readTabs();
        }

        getTabCount() {
            return Object.keys(this.readTabs()).length;
        }

        isOnlyTab() {
            const ids = Object.keys(this.readTabs());
            return ids.length === 0 || (ids.length === 1 && ids[0] === this.tabId);
        }

        registerWithServer() {
            if (typeof fetch !== 'function') {
                return Promise.resolve(false);
            }
            return fetch(apiUrl(REGISTER_PATH), {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ tabId: this.tabId }),
            })
                .then((response) => {
                    if (!response.ok) {
                        logger().debug('标签页注册未被服务器接受:', response.status);
                    }
                    return response.ok;
                })
                .catch((error) => {
                    logger().debug('标签页注册失败:', error && error.message ? error.message : String(error));
                    return false;
                });
        }

        destroy() {
            if (this.heartbeatInterval !== null) {
                clearInterval(this.heartbeatInterval);
                this.heartbeatInterval = null;
            }
            window.removeEventListener('beforeunload', this._onUnload);
            this.unregisterTab();
            this.isInitialized = false;
        }
    }

    Brisel.TabManager = TabManager;
})();
