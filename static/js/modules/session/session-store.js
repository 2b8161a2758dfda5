/**
 * The session history on the server, for the session data manager
 * (`Brisel.Session.DataManager`, session-data-manager.js): reading the
 * current session (GET /api/all-sessions) and the stored history (GET
 * /api/load-session-history), writing the history (POST
 * /api/save-session-history) and recording a sent message (POST
 * /api/add-user-message).
 *
 * Nothing is written that was not read first: while the stored history is
 * unknown (its load failed), changes wait in memory and are written,
 * merged with the stored list, once a load succeeds. Loads run one after
 * another, and so do saves, so the file ends with the latest list.
 *
 * Its operations go onto the data manager's prototype when
 * session-data-manager.js loads (`Brisel.Session.DataManagerParts`), so
 * this script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { apiUrl, errorText } = Brisel.Utils;
    const Session = (Brisel.Session = Brisel.Session || {});
    const { MAX_HISTORY, log, deepClone, isPlainObject, nowSeconds, recordTime, messagesOf, mergeMessages, mergeHistories } = Session.Records;

    const ALL_SESSIONS_PATH = '/api/all-sessions';
    const LOAD_HISTORY_PATH = '/api/load-session-history';
    const SAVE_HISTORY_PATH = '/api/save-session-history';
    const ADD_USER_MESSAGE_PATH = '/api/add-user-message';

    const SAVE_TIMEOUT_MS = 15000;

    const methods = {
        // ---- Loading ----------------------------------------------------

        /** Reads the current session and the stored history; loads run one after another. */
        loadFromServer() {
            const run = () => this._load();
            this._loadChain = this._loadChain.then(run, run);
            return this._loadChain;
        },

        async _load() {
            if (this._disposed) {
                return;
            }
            const live = await this._fetchLiveSession();
            if (this._disposed) {
                return;
            }
            if (live) {
                this.updateCurrentSession(live);
            }

            // The page's own saves land before the file is read back.
            await this._saveChain;
            const changesBefore = this._changeCount;
            const stored = await this._fetchStoredHistory();
            if (this._disposed) {
                return;
            }
            if (stored) {
                this._takeStoredHistory(stored, this._changeCount !== changesBefore);
            }

            if (this._historyKnown && this._retentionKnown()) {
                this.cleanupExpiredSessions();
            }
            this._updateStats();
            this._emit(this.onHistoryChange, this.getSessionHistory());
            this._emit(this.onDataChanged);
        },

        async _fetchLiveSession() {
            try {
                const response = await fetch(apiUrl(ALL_SESSIONS_PATH));
                if (response.status !== 200) {
                    log().warn('获取当前会话失败: HTTP ' + response.status);
                    return null;
                }
                const reply = await response.json();
                const sessions = reply && Array.isArray(reply.sessions) ? reply.sessions : null;
                if (!sessions) {
                    return null;
                }
                const live = sessions.find((s) => isPlainObject(s) && typeof s.session_id === 'string' && s.session_id !== '');
                return live ? deepClone(live) : null;
            } catch (error) {
                log().warn('获取当前会话失败:', errorText(error));
                return null;
            }
        },

        async _fetchStoredHistory() {
            const project = this._projectDirectory();
            try {
                const response = await fetch(apiUrl(LOAD_HISTORY_PATH, project ? { project } : undefined));
                if (response.status !== 200) {
                    log().warn('加载会话历史失败: HTTP ' + response.status);
                    return null;
                }
                const reply = await response.json();
                if (!reply || !Array.isArray(reply.sessions)) {
                    log().warn('加载会话历史失败: 回复中没有会话列表');
                    return null;
                }
                return reply.sessions;
            } catch (error) {
                log().warn('加载会话历史失败:', errorText(error));
                return null;
            }
        },

        _takeStoredHistory(list, raced) {
            const loadedAt = nowSeconds();
            const records = [];
            for (const item of list) {
                if (!isPlainObject(item)) {
                    continue;
                }
                // A record without any time would count as infinitely old;
                // it is kept, and ages from now on.
                if (recordTime(item) === null) {
                    item.saved_at = loadedAt;
                }
                records.push(item);
            }
            const mustMerge = raced || this._pendingSave;
            this.sessionHistory = (mustMerge ? mergeHistories(this.sessionHistory, records) : records).slice(0, MAX_HISTORY);
            this._historyKnown = true;
            // Messages written for the current session before a reload come back with it.
            const current = this.currentSession;
            const stored = current && current.session_id ? this.sessionHistory.find((r) => r.session_id === current.session_id) : null;
            if (stored && messagesOf(stored).length > 0) {
                current.user_messages = mergeMessages(messagesOf(stored), messagesOf(current));
            }
            if (this._pendingSave) {
                this._pendingSave = false;
                this._saveHistory(true);
            }
        },

        /** The retention is trusted unless the settings failed to load (and the user set none since). */
        _retentionKnown() {
            const settings = this.settingsManager;
            if (settings && typeof settings.settingsKnown === 'function') {
                return settings.settingsKnown();
            }
            if (!settings || typeof settings.isPersistent !== 'function') {
                return true;
            }
            return settings.isPersistent();
        },

        // ---- User messages ----------------------------------------------

        /** Tells the server of a message the user sent; a failure is only logged. */
        _postUserMessage(message) {
            fetch(apiUrl(ADD_USER_MESSAGE_PATH), {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(message),
            }).then((response) => {
                if (!response.ok) {
                    log().warn('记录用户消息失败: HTTP ' + response.status);
                }
            }, (error) => {
                log().warn('记录用户消息失败:', errorText(error));
            });
        },

        // ---- Saving -----------------------------------------------------

        /**
         * The list as it is written and exported: the history, with the
         * current session in it once the user sent a message there.
         */
        _sessionsForSave() {
            const list = deepClone(this.sessionHistory);
            const current = this.currentSession;
            if (current && current.session_id && messagesOf(current).length > 0) {
                const copy = deepClone(current);
                const index = list.findIndex((r) => r.session_id === copy.session_id);
                if (index >= 0) {
                    copy.user_messages = mergeMessages(messagesOf(list[index]), copy.user_messages);
                    if (copy.saved_at === undefined && list[index].saved_at !== undefined) {
                        copy.saved_at = list[index].saved_at;
                    }
                    list[index] = copy;
                } else {
                    list.unshift(copy);
                }
            }
            return list.slice(0, MAX_HISTORY);
        },

        _saveHistory(withProject) {
            this._changeCount += 1;
            if (!this._historyKnown) {
                this._pendingSave = true;
                log().debug('会话历史尚未读取，修改暂存于页面');
                return;
            }
            const body = { sessions: this._sessionsForSave(), lastCleanup: Date.now() };
            if (withProject) {
                body.project = this._projectDirectory() || '';
            }
            this._queue(() => this._postHistory(body, false));
        },

        /** Saves go out one after another, so the file ends with the latest list. */
        _queue(send) {
            this._saveChain = this._saveChain.then(send, send);
            return this._saveChain;
        },

        async _postHistory(body, clearing) {
            let timer = null;
            const init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
            if (typeof AbortController === 'function') {
                const abort = new AbortController();
                init.signal = abort.signal;
                timer = setTimeout(() => abort.abort(), SAVE_TIMEOUT_MS);
            }
            try {
                const response = await fetch(apiUrl(SAVE_HISTORY_PATH), init);
                if (!response.ok) {
                    log().warn('保存会话历史失败: HTTP ' + response.status);
                    return;
                }
                if (clearing) {
                    return;
                }
                const reply = await response.json().catch(() => null);
                const manager = window.i18nManager;
                if (reply && reply.messageCode) {
                    const text = manager && typeof manager.t === 'function' ? manager.t(reply.messageCode, reply.params || {}) : reply.messageCode;
                    log().debug('会话历史:', text);
                } else if (reply && reply.message) {
                    log().warn('保存会话历史:', reply.message);
                }
            } catch (error) {
                log().warn('保存会话历史失败:', errorText(error));
            } finally {
                if (timer !== null) {
                    clearTimeout(timer);
                }
            }
        },
    };

    const parts = (Session.DataManagerParts = Session.DataManagerParts || {});
    parts.store = methods;
})();
