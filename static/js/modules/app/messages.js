/**
 * The server side of the feedback page controller (`Brisel.FeedbackApp`,
 * js/app.js): the socket's callbacks, the dispatch of the server's pushes
 * (acknowledgements, session messages, command results, status updates),
 * the after-submit poll of the current session, and the page refresh from
 * it.
 *
 * Which request the page shows follows the server: a new session id makes
 * the form ready for it (keeping a draft), the page's own session reopened
 * under the same id is not a new request, and a reply that arrives after a
 * newer state change does not undo it (the controller's state epoch).
 *
 * Its operations go onto the controller's prototype when js/app.js loads
 * (`Brisel.FeedbackAppParts`), so this script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, toast, errorText } = Brisel.Utils;
    const { FEEDBACK_WAITING: WAITING, FEEDBACK_PROCESSING: PROCESSING, FEEDBACK_SUBMITTED: SUBMITTED, FEEDBACK_ENDED: ENDED } =
        Brisel.Utils.CONSTANTS;

    const ACK_CODES = ['session.feedbackSubmitted', 'feedback.submitted', 'FEEDBACK_SUBMITTED', 201];
    const IMMEDIATE_TYPES = ['command_output', 'command_complete', 'command_error', 'notification', 'session_updated',
        'new_session_created', 'connection_established', 'submit_result'];
    const REQUEST_ENDED_CODE = 'session.requestEnded';

    const AFTER_SUBMIT_POLL_MS = 1500;
    const MINIMIZE_DELAY_MS = 500;
    const NEW_SESSION_DELAY_MS = 500;
    const OTHER_UPDATE_DELAY_MS = 200;
    const STATUS_CHECK_DELAY_MS = 100;
    const UNKNOWN_PROJECT = '未知專案';

    const methods = {
        // ---- Socket callbacks ----
        _onSocketOpen() {
            // A held answer waits for the connection to say which request the
            // server has (its first session message): a restarted server has
            // another one, or none.
            this._connectionSession = undefined;
            const first = !this._socketOpenedBefore;
            this._socketOpenedBefore = true;
            // The first connection follows the start-up's own check.
            if (!this.pendingSubmission && !first) {
                this._checkAnsweredSession();
            }
        },

        _onSocketClose() {
            if (this._state() === PROCESSING) {
                // The answer may not have arrived: it is a draft again until it is sent.
                this._pendingSubmit = null;
                this._unsentAnswer = true;
                this._setState(WAITING);
                this._keepDraft();
                this._showNotice('unconfirmed');
            }
        },

        _onConnectionStatusChange(status, text, i18n) {
            if (this.uiManager) {
                this.uiManager.updateConnectionStatus(status, text);
            }
            if (this.connectionMonitor) {
                this.connectionMonitor.updateConnectionStatus(status, text, i18n);
            }
        },

        // ---- Messages ----
        handleWebSocketMessage(message) {
            if (!message || typeof message !== 'object') {
                return;
            }
            if (IMMEDIATE_TYPES.indexOf(message.type) !== -1) {
                this._handleMessage(message);
            } else {
                this._debouncedDispatch(message);
            }
        },

        _handleMessage(message) {
            try {
                switch (message.type) {
                    case 'connection_established':
                        break;
                    case 'command_output':
                    case 'command_complete':
                    case 'command_error':
                        if (this._hasAutoSubmitOperation('handleCommandMessage')) {
                            this.handleCommandMessage(message);
                        } else {
                            this._handleCommandMessage(message);
                        }
                        break;
                    case 'feedback_received':
                        this.handleFeedbackReceived(message);
                        break;
                    case 'status_update':
                        this._handleStatusUpdate(message.status_info);
                        break;
                    case 'session_updated':
                        if (message.messageCode) {
                            toast(tr(message.messageCode, this._fallbackMessage(message.messageCode, message.params), message.params), 'success');
                        }
                        this._handleSessionUpdated(message);
                        break;
                    case 'new_session_created':
                        this._handleNewSession(message);
                        break;
                    case 'desktop_close_request':
                        toast(message.message || '正在關閉桌面應用程式...', 'info');
                        window.close();
                        break;
                    case 'submit_result':
                        this._handleSubmitResult(message);
                        break;
                    case 'notification':
                        if (ACK_CODES.indexOf(message.code) !== -1) {
                            this._handleAnswerAcknowledged(message);
                        } else if (message.code === REQUEST_ENDED_CODE && (!message.session_id || message.session_id === this.currentSessionId)) {
                            this._requestEnded(message.reason || 'ended');
                        }
                        break;
                    default:
                        break;
                }
            } catch (error) {
                this.logger.error('处理消息失败 (' + message.type + '):', errorText(error));
            }
        },

        _fallbackMessage(code, params) {
            const utils = Brisel.Utils;
            return utils && typeof utils.getFallbackMessage === 'function' ? utils.getFallbackMessage(code, params) : code;
        },

        /**
         * A command's result. `command_output` is the server's one reply to a
         * finished command: its output, its standard error and its exit code.
         */
        _handleCommandMessage(message) {
            if (message.type === 'command_error') {
                this.appendCommandOutput('\n[錯誤: ' + message.error + ']\n');
                this.enableCommandInput();
                return;
            }
            if (message.type === 'command_complete') {
                this.appendCommandOutput('\n[命令完成，退出碼: ' + message.exit_code + ']\n');
                this.enableCommandInput();
                return;
            }
            let text = '';
            if (typeof message.output === 'string') {
                text += message.output;
            }
            if (typeof message.stdout === 'string') {
                text += message.stdout;
            }
            if (typeof message.stderr === 'string' && message.stderr !== '') {
                if (text !== '' && !text.endsWith('\n')) {
                    text += '\n';
                }
                text += '[stderr] ' + message.stderr;
            }
            if (text !== '') {
                this.appendCommandOutput(text);
            }
            if (message.completed !== false) {
                const code = message.exit_code === undefined ? '?' : message.exit_code;
                this.appendCommandOutput('\n[命令完成，退出碼: ' + code + ']\n');
                this.enableCommandInput();
            }
        },

        handleFeedbackReceived(message) {
            const ownSubmission = this._submittedHere;
            this._submittedHere = false;
            this._serverAnsweredSessionId = this.currentSessionId;

            this._setState(SUBMITTED);
            this.uiManager.setLastSubmissionTime(Date.now());
            this.uiManager.updateStatusIndicator();
            this._stopAutoSubmitCountdown();
            // An answer stored by another page ends this page's countdown as well.
            this.webSocketManager.stopSessionTimeout();

            let text;
            if (message && message.messageCode) {
                text = tr(message.messageCode, this._fallbackMessage(message.messageCode, message.params), message.params);
            } else {
                text = (message && message.message) || tr('feedback.submitSuccess', '回饋提交成功！');
            }
            toast(text, 'success');

            const toggle = byId('autoCloseToggle');
            if (!toggle || toggle.checked) {
                this._later(() => this._minimizeWindow(), MINIMIZE_DELAY_MS);
            }
            this._showSubmittedBanner();

            if (ownSubmission) {
                this.executeAutoCommandOnFeedbackSubmit();
            }
            this._loadHistoryFromServer();
            this._startAfterSubmitPoll();
        },

        _showSubmittedBanner() {
            if (typeof document === 'undefined' || !document.querySelectorAll) {
                return;
            }
            const text = tr('feedback.submittedWaiting', '已送出反饋，等待下次 MCP 調用...');
            document.querySelectorAll('.ai-summary-content').forEach((el) => {
                this._writeBanner(el, text, 'var(--success-color)', 'icon-check-circle');
            });
        },

        _writeBanner(el, text, background, icon) {
            while (el.firstChild) {
                el.removeChild(el.firstChild);
            }
            const banner = document.createElement('div');
            banner.style.padding = '16px';
            banner.style.background = background;
            banner.style.color = 'white';
            banner.style.borderRadius = '6px';
            banner.style.textAlign = 'center';
            if (icon) {
                const svgNs = 'http://www.w3.org/2000/svg';
                if (typeof document.createElementNS === 'function') {
                    const svg = document.createElementNS(svgNs, 'svg');
                    svg.setAttribute('class', 'icon');
                    const use = document.createElementNS(svgNs, 'use');
                    use.setAttribute('href', '#' + icon);
                    svg.appendChild(use);
                    banner.appendChild(svg);
                    banner.appendChild(document.createTextNode(' '));
                }
            }
            const span = document.createElement('span');
            span.textContent = text;
            banner.appendChild(span);
            el.appendChild(banner);
        },

        _loadHistoryFromServer() {
            try {
                const dataManager = this.sessionManager && this.sessionManager.dataManager;
                if (dataManager && typeof dataManager.loadFromServer === 'function') {
                    const result = dataManager.loadFromServer();
                    if (result && typeof result.catch === 'function') {
                        result.catch((error) => this.logger.warn('加载会话历史失败:', errorText(error)));
                    }
                }
            } catch (error) {
                this.logger.warn('加载会话历史失败:', errorText(error));
            }
        },

        // ---- After-submit poll ----
        _startAfterSubmitPoll() {
            this._stopAfterSubmitPoll();
            const timer = setInterval(() => this._pollOnce(timer), AFTER_SUBMIT_POLL_MS);
            this._standaloneResetTimer = timer;
        },

        _stopAfterSubmitPoll() {
            if (this._standaloneResetTimer !== null) {
                clearInterval(this._standaloneResetTimer);
                this._standaloneResetTimer = null;
            }
        },

        async _pollOnce(timer) {
            let data;
            try {
                data = await this._fetchCurrentSession();
            } catch (error) {
                return;
            }
            if (this._standaloneResetTimer !== timer || !data || data.has_session !== true || data.feedback_completed !== false) {
                return;
            }
            const state = this._state();
            const newId = data.session_id !== this.currentSessionId;
            if (!(state === SUBMITTED || (newId && (state === PROCESSING || state === ENDED)))) {
                return;
            }
            this._stopAfterSubmitPoll();
            if (newId && this.currentSessionId !== null) {
                // The poll can see a new request before its session message does.
                this.executeAutoCommandOnNewSession(data);
            }
            this.currentSessionId = data.session_id || null;
            this._serverAnsweredSessionId = null;
            this._setState(WAITING);
            this._clearForNextRequest();
            this.uiManager.updateAISummaryContent(data.summary || '');
            this._setDocumentTitle(data.project_directory);
            // Back in front only for a new request, not for the page's own session reopened;
            // its countdown starts here as its session message would start it.
            if (newId) {
                this._restoreWindow();
                this.checkAndStartAutoSubmit();
            }
            this._refreshSummaryHistory();
        },

        // ---- Session updates ----
        _handleSessionUpdated(message) {
            const action = message.action;
            if (action === 'session_sync') {
                this._handleSessionSync(message);
            } else if (action === 'new_session_created') {
                this._handleNewSession(message);
            } else {
                this._handleOtherSessionUpdate(message);
            }
            this._settleHeldAnswer(message.session_info || null);
        },

        _handleSessionSync(message) {
            const info = message.session_info;
            if (!info) {
                return;
            }
            this._connectionSession = info.session_id || null;
            if (info.session_id === this.currentSessionId) {
                return;
            }
            // The first sync naming the request this page was made for: its summary
            // is on screen and the summary history on its way, and what the box
            // holds (a draft brought back) is the user's answer to it.
            const ownRequest = this.currentSessionId === null && !!info.session_id && info.session_id === this.sessionId;
            this._stopAfterSubmitPoll();
            const answered = !!info.session_id && info.session_id === this._serverAnsweredSessionId;
            if (!answered && this.currentSessionId !== null) {
                // A request after the one the page started on: its command runs once per id.
                this.executeAutoCommandOnNewSession(info);
            }
            this.currentSessionId = info.session_id;
            if (!answered) {
                this._restoreWindow();
                this._playNotification();
                this._notifyNewSession(info.session_id, info.project_directory || UNKNOWN_PROJECT);
            }
            if (!ownRequest) {
                this._clearForNextRequest();
            }
            if (answered) {
                this._enterAnsweredState();
            } else {
                this._setState(WAITING);
            }
            if (ownRequest) {
                this._setDocumentTitle(info.project_directory);
            } else {
                this.refreshPageContent();
            }
            if (!answered) {
                this.checkAndStartAutoSubmit();
            }
            if (!ownRequest) {
                this._refreshSummaryHistory();
            }
        },

        _handleNewSession(message) {
            const info = message.session_info || null;
            const newId = info && info.session_id ? info.session_id : null;
            // The server reopens an answered session under the same id: that is not a new request.
            const isNewRequest = !!newId && newId !== this.currentSessionId;
            this._stopAfterSubmitPoll();
            if (newId) {
                this._connectionSession = newId;
            }
            if (isNewRequest) {
                this._restoreWindow();
                this._playNotification();
                this.executeAutoCommandOnNewSession(info);
                this._notifyNewSession(newId, (info && info.project_directory) || message.project_directory || UNKNOWN_PROJECT);
            }
            toast(message.message || tr('session.created', 'New MCP session created, page will refresh automatically'), 'success');

            this._later(() => {
                if (newId) {
                    this.currentSessionId = newId;
                }
                this._serverAnsweredSessionId = null;
                this._clearForNextRequest();
                this._setState(WAITING);
                this.refreshPageContent();
                if (this._setting('sessionTimeoutEnabled') === true) {
                    this.webSocketManager.updateSessionTimeoutSettings({
                        enabled: true,
                        seconds: this._setting('sessionTimeoutSeconds'),
                    });
                }
                if (isNewRequest) {
                    this.checkAndStartAutoSubmit();
                }
                this._refreshSummaryHistory();
            }, NEW_SESSION_DELAY_MS);
        },

        _handleOtherSessionUpdate(message) {
            const info = message.session_info;
            if (!info) {
                // The server has no request (a restarted or test server): the
                // page waits for the next one, keeping what is in the box.
                this._enterNoRequestState();
                return;
            }
            this._connectionSession = info.session_id || null;
            this._playNotification();
            toast(message.message || '會話已更新，正在局部更新內容...', 'success');

            const newId = info.session_id;
            const changed = !!this.currentSessionId && this.currentSessionId !== newId;
            if (changed && this.sessionManager && typeof this.sessionManager.getCurrentSessionData === 'function') {
                this._archiveSession(this.sessionManager.getCurrentSessionData());
            }
            if (changed) {
                this.executeAutoCommandOnNewSession(info);
            }
            this.currentSessionId = newId;
            if (this.sessionManager && typeof this.sessionManager.updateCurrentSession === 'function') {
                this.sessionManager.updateCurrentSession(info);
            }
            if (changed) {
                this._setState(WAITING);
                this._clearForNextRequest();
            } else if (this._state() !== SUBMITTED && this._state() !== ENDED) {
                this._setState(WAITING);
            }
            this._later(() => {
                this.checkAndStartAutoSubmit();
                this._setDocumentTitle(info.project_directory);
                this.refreshPageContent();
            }, OTHER_UPDATE_DELAY_MS);
        },

        _archiveSession(record) {
            const dataManager = this.sessionManager && this.sessionManager.dataManager;
            if (!record || !dataManager || typeof dataManager.addSessionToHistory !== 'function') {
                return;
            }
            const nowSeconds = Date.now() / 1000;
            let created = record.created_at;
            let duration = 300;
            if (created !== undefined && created !== null && created !== '') {
                const createdSeconds = Number(created) > 1e12 ? Number(created) / 1000 : Number(created);
                duration = Math.max(1, Math.round(nowSeconds - createdSeconds));
            } else {
                created = nowSeconds - duration;
            }
            dataManager.addSessionToHistory({
                session_id: record.session_id,
                status: 'completed',
                created_at: created,
                completed_at: nowSeconds,
                duration,
                project_directory: record.project_directory,
                summary: record.summary,
            });
        },

        _handleStatusUpdate(info) {
            if (!info) {
                return;
            }
            if (this.sessionManager && typeof this.sessionManager.updateStatusInfo === 'function') {
                this.sessionManager.updateStatusInfo(info);
            }
            this._setDocumentTitle(info.project_directory);
            if (info.session_id) {
                this.currentSessionId = info.session_id;
            }
            this._loadHistoryFromServer();
            const banner = (text) => {
                document.querySelectorAll('.ai-summary-content').forEach((el) => this._writeBanner(el, text, 'var(--success-color)', null));
            };
            if (info.status === 'feedback_submitted') {
                banner(tr('feedback.submittedWaiting', '已送出反饋，等待下次 MCP 調用...'));
            } else if (info.status === 'waiting') {
                banner(tr('feedback.waitingForUser', '等待用戶回饋...'));
                this._later(() => this.checkAndStartAutoSubmit(), STATUS_CHECK_DELAY_MS);
            } else if (info.status === 'completed') {
                banner(tr('feedback.completed', '會話已完成'));
            }
        },

        handleSessionUpdate(session) {
            if (session && session.session_id) {
                this.currentSessionId = session.session_id;
            }
            return this.refreshPageContent();
        },

        /** Reloads summary and state from the server's current session. */
        async refreshPageContent() {
            const epoch = this._stateEpoch;
            let data;
            try {
                data = await this._fetchCurrentSession();
            } catch (error) {
                this.logger.warn('刷新页面内容失败:', errorText(error));
                toast(tr('app.updateFailed', '更新內容失敗，請手動刷新頁面以查看新的 AI 工作摘要'), 'warning');
                return;
            }
            if (!data || !data.has_session || !data.session_id) {
                return;
            }
            let clear = false;
            // A state change made while the request was out wins over this reply.
            if (epoch === this._stateEpoch) {
                const state = this._state();
                if (data.feedback_completed === true) {
                    this._serverAnsweredSessionId = data.session_id;
                    this._enterAnsweredState(data.ended_reason);
                } else if (data.session_id !== this.currentSessionId) {
                    this._setState(WAITING);
                    clear = true;
                } else if (data.feedback_completed === false && state === SUBMITTED) {
                    this._serverAnsweredSessionId = null;
                    this._setState(WAITING);
                    clear = true;
                } else if (state !== SUBMITTED && state !== ENDED) {
                    this._setState(WAITING);
                }
            }
            this.uiManager.updateAISummaryContent(data.summary || '');
            this.uiManager.resetFeedbackForm(clear && !this._unsentAnswer);
            this.uiManager.updateStatusIndicator();
            this._setDocumentTitle(data.project_directory);
        },
    };

    const parts = (Brisel.FeedbackAppParts = Brisel.FeedbackAppParts || {});
    parts.messages = methods;
})();
