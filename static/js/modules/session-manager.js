/**
 * Session history of the feedback page (`Brisel.SessionManager`).
 *
 * Builds the session data manager with its two display companions (the
 * panel renderer and the details dialog) and offers the page's actions on
 * the history: export, clear, copy and details. The class-level functions
 * forward to the page's instance (`Brisel.app.sessionManager`) for markup
 * and other modules.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, errorText, byId } = Brisel.Utils;
    const Session = (Brisel.Session = Brisel.Session || {});

    const SESSION_DEBOUNCE_MS = 100;
    const HISTORY_DEBOUNCE_MS = 150;
    const STATS_DEBOUNCE_MS = 100;
    const DATA_DEBOUNCE_MS = 200;
    const REFRESH_BUSY_MS = 1000;

    function log() {
        return Brisel.logger || console;
    }

    function toast(text, type) {
        const kind = type === 'success' ? 'success' : type === 'warning' ? 'warning' : 'error';
        const utils = Brisel.Utils;
        if (utils && typeof utils.showMessage === 'function') {
            utils.showMessage(text, kind);
        } else {
            log().warn('[' + kind + '] ' + text);
        }
    }

    function confirmWith(question) {
        return typeof window.confirm === 'function' ? window.confirm(question) === true : false;
    }

    function trailing(fn, wait) {
        let timer = null;
        const debounced = (...args) => {
            if (timer !== null) {
                clearTimeout(timer);
            }
            timer = setTimeout(() => {
                timer = null;
                fn(...args);
            }, wait);
        };
        debounced.cancel = () => {
            if (timer !== null) {
                clearTimeout(timer);
                timer = null;
            }
        };
        return debounced;
    }

    function pageApp() {
        return window.feedbackApp || Brisel.app || null;
    }

    /** Local date and time in the zh-CN form; timestamps below 1e9 (or none) mean now. */
    function zhDateTime(timestamp) {
        const number = Number(timestamp);
        let ms = Date.now();
        if (Number.isFinite(number) && number >= 1e9) {
            ms = number > 1e12 ? number : number * 1000;
        }
        return new Date(ms).toLocaleString('zh-CN');
    }

    function userContentMarkdown(messages) {
        const lines = ['# MCP AI Tovik - 用户发送内容', ''];
        messages.forEach((message, index) => {
            const m = message && typeof message === 'object' ? message : { value: message };
            lines.push('## 消息 ' + (index + 1));
            lines.push('**时间**: ' + zhDateTime(m.timestamp));
            if (m.submission_method) {
                lines.push('**提交方式**: ' + (m.submission_method === 'auto' ? '自动提交' : '手动提交'));
            }
            if (typeof m.content === 'string') {
                lines.push('**内容**: ' + m.content);
                if (Array.isArray(m.images) && m.images.length > 0) {
                    lines.push('**图片数量**: ' + m.images.length);
                }
            } else if (m.content_length !== undefined) {
                lines.push('**内容长度**: ' + m.content_length + ' 字符');
                lines.push('**图片数量**: ' + (m.image_count || 0));
                lines.push('**有内容**: ' + (m.has_content ? '是' : '否'));
            } else if (m.privacy_note) {
                lines.push('**内容**: [内容记录已停用 - 隐私设置]');
            } else {
                lines.push('**原始数据**: ' + JSON.stringify(m, null, 2));
            }
            lines.push('');
        });
        return lines.join('\n');
    }

    function entryText(entry) {
        if (typeof entry === 'string') {
            return entry;
        }
        if (entry && typeof entry === 'object' && typeof entry.content === 'string') {
            return entry.content;
        }
        return JSON.stringify(entry, null, 2);
    }

    function sessionContentMarkdown(session) {
        const value = (v) => (v === undefined || v === null || v === '' ? 'N/A' : String(v));
        const lines = [
            '# MCP AI Tovik - 当前会话内容',
            '',
            '**会话ID**: ' + value(session.session_id),
            '**项目目录**: ' + value(session.project_directory),
            '**摘要**: ' + value(session.summary),
            '**状态**: ' + value(session.status),
            '**创建时间**: ' + value(session.created_at),
            '**更新时间**: ' + value(session.updated_at),
            '',
        ];
        const messages = Array.isArray(session.user_messages) ? session.user_messages : [];
        if (messages.length > 0) {
            lines.push('## 用户消息');
            messages.forEach((message, index) => {
                lines.push('### 消息 ' + (index + 1), entryText(message), '');
            });
        }
        const responses = Array.isArray(session.ai_responses) ? session.ai_responses : [];
        if (responses.length > 0) {
            lines.push('## AI 响应');
            responses.forEach((response, index) => {
                lines.push('### 响应 ' + (index + 1), entryText(response), '');
            });
        }
        return lines.join('\n');
    }

    /**
     * Copies through the clipboard API in a secure context, else through a
     * hidden text area; throws when neither works.
     */
    async function copyToClipboard(text) {
        const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : null;
        if (clipboard && typeof clipboard.writeText === 'function' && window.isSecureContext !== false) {
            try {
                await clipboard.writeText(text);
                return;
            } catch (error) {
                // try the copy command below
            }
        }
        const area = document.createElement('textarea');
        area.value = text;
        area.setAttribute('readonly', '');
        area.style.position = 'fixed';
        area.style.left = '-9999px';
        area.style.top = '0';
        document.body.appendChild(area);
        try {
            area.focus();
            area.select();
            if (document.execCommand('copy') !== true) {
                throw new Error('copy command refused');
            }
        } finally {
            if (area.parentNode) {
                area.parentNode.removeChild(area);
            }
        }
    }

    class SessionManager {
        constructor(options = {}) {
            this.settingsManager = options.settingsManager || null;
            this.onSessionChange = typeof options.onSessionChange === 'function' ? options.onSessionChange : null;
            this.onSessionSelect = typeof options.onSessionSelect === 'function' ? options.onSessionSelect : null;
            this.isLoading = false;
            this._refreshTimer = null;

            this.uiRenderer = typeof Session.UIRenderer === 'function'
                ? new Session.UIRenderer({
                    getCurrentSession: () => (this.dataManager ? this.dataManager.getCurrentSession() : null),
                    onViewDetails: (id) => this.viewSessionDetails(id),
                    onExportSession: (id) => this.exportSingleSession(id),
                })
                : null;
            this.detailsModal = typeof Session.DetailsModal === 'function' ? new Session.DetailsModal() : null;

            this._sessionChanged = trailing((session) => {
                if (this.uiRenderer) {
                    this.uiRenderer.renderCurrentSession(session);
                }
                if (this.onSessionChange) {
                    this.onSessionChange(session);
                }
            }, SESSION_DEBOUNCE_MS);
            this._historyChanged = trailing((history) => {
                if (this.uiRenderer) {
                    this.uiRenderer.renderSessionHistory(history);
                }
            }, HISTORY_DEBOUNCE_MS);
            this._statsChanged = trailing((stats) => {
                if (this.uiRenderer) {
                    this.uiRenderer.renderStats(stats);
                }
            }, STATS_DEBOUNCE_MS);
            this._dataChanged = trailing(() => this.updateDisplay(), DATA_DEBOUNCE_MS);

            this.dataManager = new Session.DataManager({
                settingsManager: this.settingsManager,
                onSessionChange: (session) => this._sessionChanged(session),
                onHistoryChange: (history) => this._historyChanged(history),
                onStatsChange: (stats) => this._statsChanged(stats),
                onDataChanged: () => this._dataChanged(),
            });

            this._bindButtons();
        }

        _bindButtons() {
            const bind = (id, action) => {
                const button = byId(id);
                if (button && typeof button.addEventListener === 'function') {
                    button.addEventListener('click', () => action());
                }
            };
            bind('refreshSessions', () => this.refreshSessionData());
            bind('viewSessionDetails', () => this.showSessionDetails());
            bind('copyCurrentSessionContent', () => this.copyCurrentSessionContent());
            bind('copyCurrentUserContent', () => this.copyCurrentUserContent());
            bind('sessionTabExportAllBtn', () => this.exportSessionHistory());
            bind('sessionTabClearMessagesBtn', () => this.clearUserMessages());
            bind('sessionTabClearAllBtn', () => this.clearSessionHistory());
        }

        updateCurrentSession(sessionInfo) {
            return this.dataManager.updateCurrentSession(sessionInfo);
        }

        updateStatusInfo(statusInfo) {
            return this.dataManager.updateStatusInfo(statusInfo);
        }

        getCurrentSession() {
            return this.dataManager.getCurrentSession();
        }

        getSessionHistory() {
            return this.dataManager.getSessionHistory();
        }

        getStats() {
            return this.dataManager.getStats();
        }

        /** The session the page shows, from the data manager or, failing that, the page controller. */
        getCurrentSessionData() {
            const current = this.dataManager.getCurrentSession();
            if (current && current.session_id) {
                return current;
            }
            const app = pageApp();
            if (!app || !app.currentSessionId) {
                return null;
            }
            const state = app.uiManager && typeof app.uiManager.getFeedbackState === 'function' ? app.uiManager.getFeedbackState() : null;
            const statusFor = { waiting_for_feedback: 'waiting', processing: 'active', feedback_submitted: 'feedback_submitted' };
            const last = this.dataManager.lastStatusUpdate;
            return {
                session_id: app.currentSessionId,
                status: statusFor[state] || 'waiting',
                created_at: last && last.created_at !== undefined ? last.created_at : null,
                project_directory: this.dataManager._projectDirectory() || '未知',
                summary: this.dataManager._pageSummary(),
            };
        }

        showSessionDetails() {
            const session = this.getCurrentSessionData();
            if (!session) {
                toast(tr('sessionHistory.noActiveSession', '目前沒有活躍的會話數據'), 'warning');
                return;
            }
            if (this.detailsModal) {
                this.detailsModal.show(session);
            }
        }

        viewSessionDetails(sessionId) {
            const session = this.dataManager.findSessionById(sessionId);
            if (!session) {
                toast(tr('sessionHistory.sessionNotFound', '找不到會話資料'), 'error');
                return;
            }
            if (this.onSessionSelect) {
                this.onSessionSelect(session);
            }
            if (this.detailsModal) {
                this.detailsModal.show(session);
            }
        }

        exportSessionHistory() {
            try {
                const name = this.dataManager.exportSessionHistory();
                toast(tr('sessionHistory.management.exportSuccess', '會話歷史已匯出') + ': ' + name, 'success');
                return name;
            } catch (error) {
                toast(tr('sessionHistory.management.exportFailed', '匯出失敗: {error}', { error: errorText(error) }), 'error');
                return null;
            }
        }

        exportSingleSession(sessionId) {
            try {
                const name = this.dataManager.exportSingleSession(sessionId);
                if (!name) {
                    toast(tr('sessionHistory.sessionNotFound', '找不到會話資料'), 'error');
                    return null;
                }
                toast(tr('sessionHistory.management.exportSuccess', '會話歷史已匯出') + ': ' + name, 'success');
                return name;
            } catch (error) {
                toast(tr('sessionHistory.management.exportFailed', '匯出失敗: {error}', { error: errorText(error) }), 'error');
                return null;
            }
        }

        clearSessionHistory() {
            if (!confirmWith(tr('sessionHistory.management.confirmClear', '確定要清空所有會話歷史嗎？'))) {
                return false;
            }
            try {
                this.dataManager.clearHistory();
                toast(tr('sessionHistory.management.clearSuccess', '會話歷史已清空'), 'success');
                return true;
            } catch (error) {
                toast(tr('sessionHistory.management.clearFailed', '清空失敗: {error}', { error: errorText(error) }), 'error');
                return false;
            }
        }

        clearUserMessages() {
            if (!confirmWith(tr('sessionHistory.userMessages.confirmClearAll', '確定要清空所有會話的用戶訊息記錄嗎？此操作無法復原。'))) {
                return false;
            }
            let cleared = false;
            try {
                cleared = this.dataManager.clearAllUserMessages() === true;
            } catch (error) {
                cleared = false;
            }
            if (cleared) {
                toast(tr('sessionHistory.userMessages.clearSuccess', '用戶訊息記錄已清空'), 'success');
            } else {
                toast(tr('sessionHistory.management.clearFailedGeneric', '清空失敗'), 'error');
            }
            return cleared;
        }

        async copyCurrentUserContent() {
            if (!this.dataManager) {
                toast(tr('sessionHistory.currentSession.dataManagerNotInit', '數據管理器未初始化'), 'error');
                return false;
            }
            const session = this.dataManager.getCurrentSession();
            if (!session) {
                toast(tr('sessionHistory.currentSession.noData', '當前會話沒有數據'), 'warning');
                return false;
            }
            const messages = Array.isArray(session.user_messages) ? session.user_messages : [];
            if (messages.length === 0) {
                toast(tr('sessionHistory.currentSession.noUserMessages', '當前會話沒有用戶消息記錄'), 'warning');
                return false;
            }
            return this._copy(userContentMarkdown(messages), tr('sessionHistory.currentSession.userContentCopySuccess', '當前用戶內容已複製到剪貼板'));
        }

        async copyCurrentSessionContent() {
            let text;
            try {
                const session = this.getCurrentSessionData();
                if (!session) {
                    toast(tr('sessionHistory.currentSession.noData', '沒有當前會話數據'), 'error');
                    return false;
                }
                text = sessionContentMarkdown(session);
            } catch (error) {
                toast(tr('sessionHistory.currentSession.copyFailed', '複製失敗，請重試'), 'error');
                return false;
            }
            return this._copy(text, tr('sessionHistory.currentSession.copySuccess', '當前會話內容已複製到剪貼板'));
        }

        async _copy(text, successText) {
            try {
                await copyToClipboard(text);
            } catch (error) {
                toast(tr('sessionHistory.currentSession.copyFailedManual', '複製失敗，請手動複製'), 'error');
                return false;
            }
            toast(successText, 'success');
            return true;
        }

        updateDisplay() {
            if (!this.uiRenderer) {
                return;
            }
            this.uiRenderer.renderCurrentSession(this.dataManager.getCurrentSession());
            this.uiRenderer.renderSessionHistory(this.dataManager.getSessionHistory());
            this.uiRenderer.renderStats(this.dataManager.getStats());
        }

        /** Reads the data again; a second request within 1 s is ignored. */
        refreshSessionData() {
            if (this.isLoading) {
                return Promise.resolve(false);
            }
            this.isLoading = true;
            this._refreshTimer = setTimeout(() => {
                this._refreshTimer = null;
                this.isLoading = false;
            }, REFRESH_BUSY_MS);
            return this.dataManager.loadFromServer().then(() => true);
        }

        cleanup() {
            for (const debounced of [this._sessionChanged, this._historyChanged, this._statsChanged, this._dataChanged]) {
                debounced.cancel();
            }
            if (this._refreshTimer !== null) {
                clearTimeout(this._refreshTimer);
                this._refreshTimer = null;
            }
            this.dataManager.cleanup();
            if (this.uiRenderer) {
                this.uiRenderer.cleanup();
            }
            if (this.detailsModal) {
                this.detailsModal.close();
            }
        }
    }

    function pageInstance() {
        const app = Brisel.app || window.feedbackApp || null;
        return app && app.sessionManager ? app.sessionManager : null;
    }

    function forward(method, missingToast) {
        return function (...args) {
            const instance = pageInstance();
            if (!instance) {
                log().warn('会话管理器未初始化，无法执行 ' + method);
                if (missingToast) {
                    toast(missingToast, 'error');
                }
                return undefined;
            }
            return instance[method](...args);
        };
    }

    SessionManager.viewSessionDetails = forward('viewSessionDetails', '會話管理器未初始化');
    SessionManager.exportSessionHistory = forward('exportSessionHistory');
    SessionManager.exportSingleSession = forward('exportSingleSession');
    SessionManager.clearSessionHistory = forward('clearSessionHistory');

    Brisel.SessionManager = SessionManager;
})();
