/**
 * Session data of the feedback page (`Brisel.Session.DataManager`).
 *
 * Owns the current session, the history of finished sessions (newest
 * first, at most 10), the messages the user sent in them (under the privacy
 * setting), the retention clean-up, the statistics and the export.
 *
 * The history lives in the server's session_history.json: every load reads
 * it from GET /api/load-session-history, and the session the server reports
 * through GET /api/all-sessions is the current session. Nothing here ever
 * writes a list that was not read first: while the stored history is
 * unknown (its load failed), changes are kept in memory and written,
 * merged with the stored list, once a load succeeds. A load itself writes
 * only when the retention clean-up really dropped a record.
 *
 * The scripts beside it, loaded before it, hold the record helpers
 * (session-records.js, `Brisel.Session.Records`) and the loading and
 * saving (session-store.js), whose operations go onto this class's
 * prototype here (`Brisel.Session.DataManagerParts`).
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { errorText } = Brisel.Utils;
    const Session = (Brisel.Session = Brisel.Session || {});
    const {
        MAX_HISTORY,
        log,
        deepClone,
        isPlainObject,
        isCompletedStatus,
        nowSeconds,
        toSeconds,
        recordTime,
        messagesOf,
        mergeMessages,
        withoutEmpty,
        buildUserMessage,
    } = Session.Records;

    // The operation scripts beside this one, in the order they go onto the prototype.
    const PARTS = ['store'];

    const DEFAULT_RETENTION_HOURS = 72;
    const UNKNOWN_PROJECT = '未知';
    const NO_SUMMARY = '暫無摘要';

    function textOf(selector) {
        if (typeof document === 'undefined' || typeof document.querySelector !== 'function') {
            return '';
        }
        try {
            const element = document.querySelector(selector);
            return element && typeof element.textContent === 'string' ? element.textContent.trim() : '';
        } catch (error) {
            return '';
        }
    }

    function utcDate() {
        return new Date().toISOString().slice(0, 10);
    }

    function todayStart() {
        const midnight = new Date();
        midnight.setHours(0, 0, 0, 0);
        return Math.floor(midnight.getTime() / 1000);
    }

    function durationOf(record) {
        const duration = Number(record.duration);
        if (record.duration !== undefined && record.duration !== null && Number.isFinite(duration)) {
            return duration;
        }
        const created = toSeconds(record.created_at);
        const completed = toSeconds(record.completed_at);
        return created !== null && completed !== null ? completed - created : null;
    }

    class DataManager {
        constructor(options = {}) {
            this.settingsManager = options.settingsManager || null;
            this.onSessionChange = typeof options.onSessionChange === 'function' ? options.onSessionChange : null;
            this.onHistoryChange = typeof options.onHistoryChange === 'function' ? options.onHistoryChange : null;
            this.onStatsChange = typeof options.onStatsChange === 'function' ? options.onStatsChange : null;
            this.onDataChanged = typeof options.onDataChanged === 'function' ? options.onDataChanged : null;

            this.currentSession = null;
            this.sessionHistory = [];
            this.lastStatusUpdate = null;
            this.sessionStats = { todayCount: 0, averageDuration: 0 };
            this.maxHistorySize = MAX_HISTORY;

            // Whether the stored list has been read; changes made before
            // that wait in memory (`_pendingSave`) instead of replacing it.
            this._historyKnown = false;
            this._pendingSave = false;
            this._changeCount = 0;
            this._saveChain = Promise.resolve();
            this._loadChain = Promise.resolve();
            this._disposed = false;

            // Settles when the first load has finished.
            this.ready = this.loadFromServer();
        }

        // ---- Retention --------------------------------------------------

        _retentionSeconds() {
            const settings = this.settingsManager;
            const raw = settings && typeof settings.get === 'function' ? settings.get('sessionHistoryRetentionHours', DEFAULT_RETENTION_HOURS) : DEFAULT_RETENTION_HOURS;
            const hours = Number(raw);
            return (Number.isFinite(hours) && hours > 0 ? hours : DEFAULT_RETENTION_HOURS) * 3600;
        }

        isSessionExpired(record) {
            if (!isPlainObject(record)) {
                return true;
            }
            const time = recordTime(record);
            const age = nowSeconds() - (time === null ? 0 : time);
            return age > this._retentionSeconds();
        }

        /** Drops records older than the retention; saves when one was dropped. Returns the count. */
        cleanupExpiredSessions() {
            const kept = this.sessionHistory.filter((record) => !this.isSessionExpired(record));
            const dropped = this.sessionHistory.length - kept.length;
            if (dropped > 0) {
                this.sessionHistory = kept;
                this._saveHistory(true);
                this._updateStats();
                this._emit(this.onHistoryChange, this.getSessionHistory());
            }
            return dropped;
        }

        // ---- Current session --------------------------------------------

        updateCurrentSession(info) {
            if (!isPlainObject(info)) {
                return this.currentSession;
            }
            const now = nowSeconds();
            const current = this.currentSession;
            const sameSession = current && (!info.session_id || info.session_id === current.session_id);

            if (sameSession) {
                const merged = Object.assign({}, current, withoutEmpty(info));
                const created = toSeconds(info.created_at);
                merged.created_at = created === null ? current.created_at : created;
                merged.status = info.status || current.status;
                merged.user_messages = Array.isArray(info.user_messages) ? mergeMessages(messagesOf(current), info.user_messages) : messagesOf(current);
                this.currentSession = merged;
            } else {
                if (current && current.session_id) {
                    const finished = deepClone(current);
                    finished.completed_at = now;
                    const created = toSeconds(finished.created_at);
                    if (created !== null && (finished.duration === undefined || finished.duration === null)) {
                        finished.duration = Math.max(0, Math.round(now - created));
                    }
                    // A session the user answered stays in the history even
                    // when no finished status reached the page.
                    if (!isCompletedStatus(finished.status) && messagesOf(finished).length > 0) {
                        finished.status = 'feedback_submitted';
                    }
                    this.addSessionToHistory(finished);
                }
                const fromStatus = this.lastStatusUpdate ? toSeconds(this.lastStatusUpdate.created_at) : null;
                const created = toSeconds(info.created_at);
                const record = Object.assign({}, withoutEmpty(info));
                record.created_at = created !== null ? created : fromStatus !== null ? fromStatus : now;
                record.status = info.status || 'waiting';
                record.user_messages = Array.isArray(info.user_messages) ? deepClone(info.user_messages) : [];
                this.currentSession = record;
            }
            this._emit(this.onSessionChange, this.getCurrentSession());
            return this.currentSession;
        }

        updateStatusInfo(statusInfo) {
            if (!isPlainObject(statusInfo)) {
                return;
            }
            this.lastStatusUpdate = statusInfo;
            const hasCreated = statusInfo.created_at !== undefined && statusInfo.created_at !== null;
            if (!statusInfo.session_id && !hasCreated) {
                return;
            }
            const current = this.currentSession;
            const sessionId = statusInfo.session_id || (current && current.session_id) || null;
            const sameSession = Boolean(current && sessionId && current.session_id === sessionId);
            const record = {
                session_id: sessionId,
                status: statusInfo.status,
                created_at: statusInfo.created_at,
                project_directory: statusInfo.project_directory || this._projectDirectory() || undefined,
                summary: statusInfo.summary || this._pageSummary(),
            };

            if (!isCompletedStatus(record.status)) {
                this.updateCurrentSession(withoutEmpty(record));
                return;
            }

            const now = nowSeconds();
            const lastInteraction = sameSession ? toSeconds(current.last_user_interaction) : null;
            const ownEnd = toSeconds(statusInfo.completed_at);
            record.completed_at = lastInteraction !== null ? lastInteraction : ownEnd !== null ? ownEnd : now;
            let created = toSeconds(record.created_at);
            if (created === null && sameSession) {
                created = toSeconds(current.created_at);
            }
            record.created_at = created;
            if (created !== null) {
                record.duration = Math.max(0, Math.round(record.completed_at - created));
            }
            if (sameSession) {
                record.user_messages = deepClone(messagesOf(current));
            }
            const entry = withoutEmpty(record);
            this.addSessionToHistory(entry);
            if (sameSession) {
                this.currentSession = Object.assign({}, current, entry);
                this._emit(this.onSessionChange, this.getCurrentSession());
            }
        }

        getCurrentSession() {
            return this.currentSession ? deepClone(this.currentSession) : null;
        }

        clearCurrentSession() {
            this.currentSession = null;
            this._emit(this.onSessionChange, null);
        }

        // ---- History ----------------------------------------------------

        addSessionToHistory(record) {
            if (!isPlainObject(record) || !isCompletedStatus(record.status)) {
                return false;
            }
            const entry = deepClone(record);
            entry.saved_at = nowSeconds();
            if (!Array.isArray(entry.user_messages)) {
                entry.user_messages = [];
            }
            const index = entry.session_id ? this.sessionHistory.findIndex((r) => r.session_id === entry.session_id) : -1;
            if (index >= 0) {
                entry.user_messages = mergeMessages(messagesOf(this.sessionHistory[index]), entry.user_messages);
                this.sessionHistory[index] = entry;
            } else {
                this.sessionHistory.unshift(entry);
            }
            if (this.sessionHistory.length > MAX_HISTORY) {
                this.sessionHistory.length = MAX_HISTORY;
            }
            this._saveHistory(true);
            this._updateStats();
            this._emit(this.onHistoryChange, this.getSessionHistory());
            return true;
        }

        getSessionHistory() {
            return deepClone(this.sessionHistory);
        }

        findSessionById(id) {
            if (!id) {
                return null;
            }
            if (this.currentSession && this.currentSession.session_id === id) {
                return deepClone(this.currentSession);
            }
            const record = this.sessionHistory.find((r) => r.session_id === id);
            return record ? deepClone(record) : null;
        }

        getStats() {
            return Object.assign({}, this.sessionStats);
        }

        /** Empties the history and writes the empty list (the user asked for it). */
        clearHistory() {
            this.sessionHistory = [];
            this._changeCount += 1;
            this._pendingSave = false;
            this._historyKnown = true;
            const body = { sessions: [], lastCleanup: Date.now(), project: this._projectDirectory() || '' };
            this._queue(() => this._postHistory(body, true));
            this._updateStats();
            this._emit(this.onHistoryChange, this.getSessionHistory());
        }

        // ---- User messages ----------------------------------------------

        _recordingLevel() {
            const settings = this.settingsManager;
            if (!settings || typeof settings.get !== 'function') {
                return 'full';
            }
            if (settings.get('userMessageRecordingEnabled', true) === false) {
                return null;
            }
            const level = settings.get('userMessagePrivacyLevel', 'full');
            return level === 'disabled' ? null : level;
        }

        /**
         * The page controller knows the session it shows; a message belongs
         * to that session even when no load has reported it yet.
         */
        _followPageSession() {
            const app = window.feedbackApp || Brisel.app || null;
            const pageId = app && typeof app.currentSessionId === 'string' ? app.currentSessionId : '';
            if (!pageId || (this.currentSession && this.currentSession.session_id === pageId)) {
                return;
            }
            this.updateCurrentSession(withoutEmpty({
                session_id: pageId,
                status: 'active',
                project_directory: this._projectDirectory() || undefined,
                summary: this._pageSummary(),
            }));
        }

        addUserMessage(data) {
            const level = this._recordingLevel();
            if (!level) {
                return false;
            }
            this._followPageSession();
            const current = this.currentSession;
            if (!current || !current.session_id) {
                return false;
            }
            const message = buildUserMessage(data, level);
            current.user_messages = messagesOf(current).concat([message]);
            current.last_user_interaction = nowSeconds();

            this._postUserMessage(message);
            this._saveHistory(false);
            this._emit(this.onSessionChange, this.getCurrentSession());
            return true;
        }

        clearAllUserMessages() {
            if (this.currentSession) {
                this.currentSession.user_messages = [];
            }
            for (const record of this.sessionHistory) {
                record.user_messages = [];
            }
            this._saveHistory(true);
            this._emit(this.onHistoryChange, this.getSessionHistory());
            return true;
        }

        clearSessionUserMessages(id) {
            const record = this.sessionHistory.find((r) => r.session_id === id);
            if (!record || messagesOf(record).length === 0) {
                return false;
            }
            record.user_messages = [];
            if (this.currentSession && this.currentSession.session_id === id) {
                this.currentSession.user_messages = [];
            }
            this._saveHistory(true);
            this._emit(this.onHistoryChange, this.getSessionHistory());
            return true;
        }
        // ---- Export -----------------------------------------------------

        _exportEntry(record) {
            const entry = {
                session_id: record.session_id,
                created_at: record.created_at,
                completed_at: record.completed_at,
                duration: record.duration,
                status: record.status,
                project_directory: record.project_directory,
                ai_summary: record.summary || record.ai_summary,
                saved_at: record.saved_at,
            };
            const messages = messagesOf(record);
            if (messages.length > 0 && this._recordingLevel() !== null) {
                entry.user_messages = deepClone(messages);
                entry.user_message_count = messages.length;
            }
            return entry;
        }

        /** Offers the whole history as a JSON download; returns the file name. */
        exportSessionHistory() {
            const sessions = this._sessionsForSave();
            const data = {
                exportedAt: new Date().toISOString(),
                sessionCount: sessions.length,
                sessions: sessions.map((record) => this._exportEntry(record)),
            };
            const name = 'session-history-' + utcDate() + '.json';
            this._download(name, JSON.stringify(data, null, 2));
            return name;
        }

        /** Offers one session as a JSON download; returns the file name, or null for an unknown id. */
        exportSingleSession(id) {
            const record = this.findSessionById(id);
            if (!record) {
                return null;
            }
            const data = { exportedAt: new Date().toISOString(), session: this._exportEntry(record) };
            const name = 'session-' + String(record.session_id).slice(0, 8) + '-' + utcDate() + '.json';
            this._download(name, JSON.stringify(data, null, 2));
            return name;
        }

        _download(name, text) {
            try {
                const blob = new Blob([text], { type: 'application/json' });
                const url = URL.createObjectURL(blob);
                const link = document.createElement('a');
                link.href = url;
                link.download = name;
                link.style.display = 'none';
                document.body.appendChild(link);
                link.click();
                if (link.parentNode) {
                    link.parentNode.removeChild(link);
                }
                setTimeout(() => URL.revokeObjectURL(url), 1000);
            } catch (error) {
                log().warn('下载文件失败:', errorText(error));
            }
        }

        // ---- Statistics -------------------------------------------------

        _updateStats() {
            const start = todayStart();
            const today = this.sessionHistory.filter((record) => {
                const created = toSeconds(record.created_at);
                return created !== null && created >= start && created < start + 86400;
            });
            const durations = today.map(durationOf).filter((d) => d !== null && d > 0 && d < 86400);
            const average = durations.length ? Math.round(durations.reduce((a, b) => a + b, 0) / durations.length) : 0;
            const stats = { todayCount: today.length, averageDuration: average };
            if (stats.todayCount !== this.sessionStats.todayCount || stats.averageDuration !== this.sessionStats.averageDuration) {
                this.sessionStats = stats;
                this._emit(this.onStatsChange, this.getStats());
            }
        }

        // ---- Page facts -------------------------------------------------

        /** The project directory the page shows, or '' when it is unknown. */
        _projectDirectory() {
            const candidates = [
                textOf('.session-project').replace(/^(專案|项目|項目|Project)\s*[:：]\s*/, ''),
                textOf('.project-info').replace(/^(專案目錄|项目目录|專案目录|Project directory)\s*[:：]\s*/, ''),
                projectPathAttribute(),
                this.currentSession && typeof this.currentSession.project_directory === 'string' ? this.currentSession.project_directory : '',
            ];
            for (const candidate of candidates) {
                const value = typeof candidate === 'string' ? candidate.trim() : '';
                if (value && value !== UNKNOWN_PROJECT && value !== './') {
                    return value;
                }
            }
            return '';
        }

        _pageSummary() {
            const card = textOf('.session-summary');
            if (card && !/載入中|加载中|Loading/.test(card)) {
                const text = card.replace(/^AI\s*(摘要|Summary)\s*[:：]\s*/, '').trim();
                if (text) {
                    return text;
                }
            }
            const content = textOf('#combinedSummaryContent');
            if (content) {
                return content;
            }
            if (this.currentSession && this.currentSession.summary) {
                return this.currentSession.summary;
            }
            return NO_SUMMARY;
        }

        _emit(callback, value) {
            if (typeof callback !== 'function') {
                return;
            }
            try {
                callback(value);
            } catch (error) {
                log().error('会话回调失败:', errorText(error));
            }
        }

        cleanup() {
            this._disposed = true;
            this.sessionHistory = [];
            this.currentSession = null;
            this.lastStatusUpdate = null;
        }
    }

    function projectPathAttribute() {
        if (typeof document === 'undefined' || typeof document.getElementById !== 'function') {
            return '';
        }
        const element = document.getElementById('projectPathDisplay');
        const value = element && typeof element.getAttribute === 'function' ? element.getAttribute('data-full-path') : '';
        return typeof value === 'string' ? value : '';
    }

    const parts = Session.DataManagerParts || {};
    PARTS.forEach((name) => Object.assign(DataManager.prototype, parts[name] || {}));

    Session.DataManager = DataManager;
    Session.mergeMessages = mergeMessages;
})();
