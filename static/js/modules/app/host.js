/**
 * What the feedback page controller (`Brisel.FeedbackApp`, js/app.js)
 * asks of the page's host and surroundings: the viewer window's minimise
 * and restore (`window.ipc.postMessage`), the document title, the summary
 * pager's reload, the notification sound and the desktop notification.
 * Each is skipped where its host or manager is missing, and a failure is
 * only logged.
 *
 * Its operations go onto the controller's prototype when js/app.js loads
 * (`Brisel.FeedbackAppParts`), so this script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { errorText } = Brisel.Utils;

    /** The last segment of a project folder, split at "/" and "\\". */
    function lastSegment(path) {
        const parts = String(path || '').split(/[\\/]/).filter((p) => p !== '');
        return parts.length ? parts[parts.length - 1] : '';
    }

    const methods = {
        _setDocumentTitle(projectDirectory) {
            if (!projectDirectory || typeof document === 'undefined') {
                return;
            }
            document.title = 'MCP AI Tovik - ' + lastSegment(projectDirectory);
        },

        _refreshSummaryHistory() {
            if (typeof window.refreshSummaryHistory === 'function') {
                try {
                    const result = window.refreshSummaryHistory();
                    if (result && typeof result.catch === 'function') {
                        result.catch(() => {});
                    }
                } catch (error) {
                    this.logger.warn('刷新摘要历史失败:', errorText(error));
                }
            }
        },

        _playNotification() {
            if (this.audioManager && typeof this.audioManager.playNotification === 'function') {
                try {
                    const result = this.audioManager.playNotification();
                    if (result && typeof result.catch === 'function') {
                        result.catch(() => {});
                    }
                } catch (error) {
                    this.logger.warn('播放提示音失败:', errorText(error));
                }
            }
        },

        /**
         * A new request while the user is on another tab: the view goes back
         * to the work area, unless a field there is being edited; then the
         * work area's tab is marked until it is opened.
         */
        _showNewRequest() {
            const ui = this.uiManager;
            if (!ui || typeof ui.getCurrentTab !== 'function' || ui.getCurrentTab() === 'combined') {
                return;
            }
            const active = typeof document !== 'undefined' ? document.activeElement : null;
            const editing = !!active && typeof active.matches === 'function'
                && active.matches('input:not([type="checkbox"]):not([type="radio"]):not([type="button"]), textarea, select, [contenteditable="true"]');
            if (!editing) {
                ui.switchTab('combined');
                return;
            }
            const badge = document.getElementById('newRequestBadge');
            if (badge) {
                badge.hidden = false;
            }
        },

        _notifyNewSession(sessionId, project) {
            this._showNewRequest();
            if (this.notificationManager && typeof this.notificationManager.notifyNewSession === 'function') {
                try {
                    const result = this.notificationManager.notifyNewSession(sessionId, project);
                    if (result && typeof result.catch === 'function') {
                        result.catch(() => {});
                    }
                } catch (error) {
                    this.logger.warn('桌面通知失败:', errorText(error));
                }
            }
        },

        // ---- Window bridge ----
        _postToHost(message) {
            const ipc = window.ipc;
            if (ipc && typeof ipc.postMessage === 'function') {
                try {
                    ipc.postMessage(message);
                    return true;
                } catch (error) {
                    this.logger.warn('窗口消息发送失败:', errorText(error));
                }
            }
            return false;
        },

        _minimizeWindow() {
            return this._postToHost('minimize');
        },

        _restoreWindow() {
            return this._postToHost('restore');
        },
    };

    const parts = (Brisel.FeedbackAppParts = Brisel.FeedbackAppParts || {});
    parts.host = methods;
})();
