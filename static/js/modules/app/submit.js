/**
 * The answer side of the feedback page controller (`Brisel.FeedbackApp`,
 * js/app.js): collecting the text box and the pictures, the rules that
 * decide whether an answer is sent, held for the connection or refused,
 * sending it over the page's WebSocket, the draft that survives a new
 * request and a reload (`Brisel.DraftStore`), and the form's clear, focus
 * and copy actions.
 *
 * Nothing typed is lost: an answer that was not sent stays in the box, a
 * held answer goes only to the request it was written for, and a box that
 * holds anything but what this page sent last is kept for the next request.
 * Nothing is called sent that was not taken: an answer counts as sent only
 * when the server's reply to it (`submit_result`, to this page alone) says
 * that a waiting call took it. Otherwise, and when the request ends or is
 * answered from another page, the page enters the ended state: the box
 * stays editable, its content is the draft for the next request, and the
 * answer notice says why.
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

    // Why an answer stays in the box: the notice's translation key and built-in text.
    const NOTICES = {
        timeout: ['feedback.notice.timeout', '請求已超時結束，回饋未送達，內容已保留在輸入框中，可用於下一個請求'],
        cancelled: ['feedback.notice.cancelled', '請求已被取消，回饋未送達，內容已保留在輸入框中，可用於下一個請求'],
        window_closed: ['feedback.notice.ended', '請求已結束，回饋未送達，內容已保留在輸入框中，可用於下一個請求'],
        ended: ['feedback.notice.ended', '請求已結束，回饋未送達，內容已保留在輸入框中，可用於下一個請求'],
        replaced: ['feedback.notice.replaced', '請求已被新的請求取代，回饋未送達，內容已保留在輸入框中'],
        answered: ['feedback.notice.answeredElsewhere', '此請求已在其他頁面回覆，您的內容未發送，已保留在輸入框中'],
        no_request: ['feedback.notSentNoRequest', '目前沒有等待回饋的請求，回饋未發送，內容已保留在輸入框中'],
        unconfirmed: ['feedback.notice.unconfirmed', '連接在確認前中斷，無法確認回饋是否送達，內容已保留在輸入框中'],
        held: ['feedback.notice.held', '連接已中斷，回饋尚未發送：連接恢復後，若仍是同一請求才會發送'],
        request_changed: ['feedback.notSentRequestChanged', '請求已變更，之前的回饋未發送，內容已保留在輸入框中'],
        draft_kept: ['feedback.draftKept', '新的请求已到达，未发送的内容已保留在输入框中'],
    };
    // The server's refusal reasons, as the notices name them.
    const REFUSALS = { other_request: 'replaced', answered: 'answered', no_request: 'no_request' };
    // The most characters of text the agent receives whole; of a longer text
    // it gets the beginning and the end, the middle left out.
    const AGENT_TEXT_LIMIT = 4000;
    // Where a page keeps, across its reloads, which request it answered itself.
    const ANSWERED_HERE_KEY = 'tovik.answeredHere';

    function newSubmissionId() {
        const bytes = new Uint8Array(12);
        crypto.getRandomValues(bytes);
        return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    }

    const methods = {
        // ---- Submitting ----
        _collectFeedbackData() {
            const box = byId('combinedFeedbackText');
            const text = box && typeof box.value === 'string' ? box.value.trim() : '';
            const records = this.imageHandler ? this.imageHandler.getImages() : [];
            // The server reads name, data, size and mime_type of each image.
            const images = records.map((record) => Object.assign({}, record, { mime_type: record.type || '' }));
            return {
                feedback: text,
                images,
                settings: {
                    image_size_limit: this.imageHandler ? this.imageHandler.imageSizeLimit : 0,
                    enable_base64_detail: this.imageHandler ? Boolean(this.imageHandler.enableBase64Detail) : false,
                },
            };
        },

        /**
         * Past what the agent receives whole, says so below the box, with the
         * count against the limit, while the text is written.
         */
        _updateLengthNotice() {
            const notice = byId('feedbackLengthNotice');
            const box = byId('combinedFeedbackText');
            if (!notice || !box) {
                return false;
            }
            const count = Array.from(box.value.trim()).length;
            const over = count > AGENT_TEXT_LIMIT;
            notice.hidden = !over;
            if (over) {
                const params = { count, limit: AGENT_TEXT_LIMIT };
                notice.setAttribute('data-i18n', 'feedback.tooLong');
                notice.setAttribute('data-i18n-params', JSON.stringify(params));
                notice.textContent = tr('feedback.tooLong', count + ' / ' + AGENT_TEXT_LIMIT + ' 字元：代理只會收到開頭和結尾，中間的部分會被省略', params);
            }
            return over;
        },

        _hasContent(data) {
            return data.feedback !== '' || data.images.length > 0;
        },

        submitFeedback() {
            if (typeof window.isViewingSummaryHistory === 'function' && window.isViewingSummaryHistory()) {
                // The screen shows an archived exchange: nothing on it is an answer to the
                // current request. The press brings back the current summary and the draft,
                // and says that nothing was sent.
                window.leaveSummaryHistory();
                toast(tr('feedback.backToCurrentRequest', '已回到当前请求，反馈未发送。请确认摘要和输入内容后再次提交'), 'info');
                return;
            }
            const ws = this.webSocketManager;
            const ready = !!ws && ws.isReady();
            const state = this._state();

            if (ready && state === WAITING) {
                const data = this._collectFeedbackData();
                if (!this._hasContent(data)) {
                    toast(tr('feedback.provideTextOrImage', '請提供文字或上傳圖片'), 'warning');
                    return;
                }
                if (this._updateLengthNotice()) {
                    toast(tr('feedback.tooLongSending', '文字超過代理可完整接收的長度，代理只會收到開頭和結尾'), 'warning');
                }
                if (this._connectionSession === null) {
                    // The server has no request: whatever is sent now reaches no agent.
                    this._holdAnswer(data);
                    this._toastNotSentNoRequest();
                    return;
                }
                this.submitFeedbackInternal(data);
                return;
            }
            if (state === ENDED) {
                // The request this box was written for is gone: nothing is sent, the notice says why.
                const [key, text] = NOTICES[this._endedReason] || NOTICES.ended;
                this._showNotice(this._endedReason || 'ended');
                toast(tr(key, text), 'warning');
            } else if (state === SUBMITTED) {
                toast(tr('feedback.alreadySubmitted', '回饋已提交，請等待下次 MCP 調用'), 'warning');
            } else if (state === PROCESSING) {
                toast(tr('feedback.processingFeedback', '正在處理中，請稍候'), 'warning');
            } else if (ready) {
                toast(tr('feedback.invalidState', '當前狀態不允許提交') + ': ' + state, 'warning');
            } else {
                const data = this._collectFeedbackData();
                if (!this._hasContent(data)) {
                    toast(tr('feedback.provideTextOrImage', '請提供文字或上傳圖片'), 'warning');
                    return;
                }
                this._holdAnswer(data);
                this._showNotice('held');
                if (ws && typeof ws.isGivenUp === 'function' && ws.isGivenUp()) {
                    // No try is scheduled soon: say what brings the answer out.
                    toast(tr('feedback.heldUntilReconnect', '連接已中斷，回饋將在連接恢復後自動提交...'), 'info');
                } else {
                    toast(tr('feedback.connectingMessage', 'WebSocket 連接中，回饋將在連接就緒後自動提交...'), 'info');
                }
            }
        },

        /** Keeps an answer for the session it was written for; only the latest is kept. */
        _holdAnswer(data) {
            this.pendingSubmission = data;
            this._heldForSessionId = this.currentSessionId || this.sessionId || null;
            this._unsentAnswer = true;
        },

        _toastNotSentNoRequest() {
            this._showNotice('no_request');
            toast(tr('feedback.notSentNoRequest', '目前沒有等待回饋的請求，回饋未發送，內容已保留在輸入框中'), 'warning');
        },

        /** Shows the answer notice for `reason` (a key of NOTICES). */
        _showNotice(reason) {
            const [key, text] = NOTICES[reason] || NOTICES.ended;
            if (this.uiManager && typeof this.uiManager.showAnswerNotice === 'function') {
                this.uiManager.showAnswerNotice(key, text);
            }
        },

        _clearNotice() {
            if (this.uiManager && typeof this.uiManager.clearAnswerNotice === 'function') {
                this.uiManager.clearAnswerNotice();
            }
        },

        // ---- What became of an answer ----

        /**
         * The server's reply to this page's answer. Delivered: the answer is
         * sent, and the draft goes. Refused: the request has ended (or was
         * answered elsewhere, or replaced) and the answer stays in the box.
         */
        _handleSubmitResult(message) {
            const mine = this._pendingSubmit;
            if (!mine || !message || message.submission_id !== mine.id) {
                return;
            }
            this._pendingSubmit = null;
            if (message.delivered === true) {
                this._confirmedSubmissionId = mine.id;
                this._unsentAnswer = false;
                this._lastSent = mine.sent;
                this._markAnsweredHere(mine.sessionId);
                // Sent: a reload has nothing to bring back.
                this._dropDraft();
                this._clearNotice();
                this._submittedHere = true;
                this.handleFeedbackReceived({ messageCode: 'session.feedbackSubmitted' });
                return;
            }
            const reason = message.reason === 'ended' ? message.ended_reason || 'ended' : REFUSALS[message.reason] || 'ended';
            this._requestEnded(reason);
        },

        /**
         * An acknowledgement went to every page: for the page that sent the
         * answer its own reply says the rest; any other page was not the one
         * that answered.
         */
        _handleAnswerAcknowledged(message) {
            const id = message && message.submission_id;
            if (id && ((this._pendingSubmit && id === this._pendingSubmit.id) || id === this._confirmedSubmissionId)) {
                return;
            }
            if (this._state() === SUBMITTED) {
                return;
            }
            this._serverAnsweredSessionId = this.currentSessionId;
            this._requestEnded('answered');
        },

        /**
         * The request on show went away without this page's answer (`reason`:
         * timeout, cancelled, replaced, answered, ...): input stays open,
         * what the box holds is the draft for the next request, and the
         * notice says why.
         */
        _requestEnded(reason) {
            if (this._state() === SUBMITTED) {
                return;
            }
            this._pendingSubmit = null;
            this._endedReason = reason;
            this._stopAutoSubmitCountdown();
            if (this.webSocketManager) {
                this.webSocketManager.stopSessionTimeout();
            }
            if (this._state() !== ENDED) {
                this._setState(ENDED);
            }
            this._keepDraft();
            this._showNotice(reason);
            if (this._standaloneResetTimer === null && typeof this._startAfterSubmitPoll === 'function') {
                // The next request is noticed even when its message is missed.
                this._startAfterSubmitPoll();
            }
        },

        _markAnsweredHere(sessionId) {
            this._answeredHereId = sessionId || null;
            try {
                window.sessionStorage.setItem(ANSWERED_HERE_KEY, sessionId || '');
            } catch (error) {
                // A page without storage still knows it for this load.
            }
        },

        /** Whether this page (or an earlier load of it) sent the answer the server holds for `sessionId`. */
        _answeredHere(sessionId) {
            if (!sessionId) {
                return false;
            }
            if (this._answeredHereId === sessionId) {
                return true;
            }
            try {
                return window.sessionStorage.getItem(ANSWERED_HERE_KEY) === sessionId;
            } catch (error) {
                return false;
            }
        },

        /**
         * The connection told the page which request the server has (`info`
         * null: none). A held answer goes only to the request it was written
         * for; for another request it is dropped unsent and its text and
         * images stay in the box.
         */
        _settleHeldAnswer(info) {
            if (!this.pendingSubmission) {
                return;
            }
            const id = info && info.session_id ? info.session_id : null;
            if (!id) {
                this._toastNotSentNoRequest();
                return;
            }
            if (id !== this._heldForSessionId) {
                this.pendingSubmission = null;
                this._heldForSessionId = null;
                this._showNotice('request_changed');
                toast(tr('feedback.notSentRequestChanged', '請求已變更，之前的回饋未發送，內容已保留在輸入框中'), 'warning');
                return;
            }
            this._flushPendingSubmission();
        },

        /**
         * Sends the answer first and does the page's own bookkeeping (state,
         * countdowns, the session record, the draft kept until a call takes
         * it) after it: none of it stands between the press and the
         * message. An answer not sent changes nothing and is not recorded.
         */
        submitFeedbackInternal(data) {
            const toggle = byId('autoCloseToggle');
            const autoClose = !toggle || toggle.checked === true;
            const submit = {
                id: newSubmissionId(),
                sessionId: this.currentSessionId || this._connectionSession || this.sessionId || null,
                sent: { feedback: data.feedback, images: data.images.map((image) => image.data) },
            };
            let sent = false;
            try {
                sent = this.webSocketManager.send({
                    type: 'submit_feedback',
                    session_id: submit.sessionId,
                    submission_id: submit.id,
                    feedback: data.feedback,
                    images: data.images,
                    settings: data.settings,
                    auto_close: autoClose,
                });
            } catch (error) {
                this.logger.error('发送反馈失败:', errorText(error));
                sent = false;
            }
            if (!sent) {
                toast(tr('feedback.sendFailed', '發送失敗，請重試'), 'error');
                return false;
            }
            this._setState(PROCESSING);
            this._stopAutoSubmitCountdown();
            this.webSocketManager.stopSessionTimeout();
            try {
                const dataManager = this.sessionManager && this.sessionManager.dataManager;
                if (dataManager && typeof dataManager.addUserMessage === 'function') {
                    const auto = !!(this.autoSubmitManager && this.autoSubmitManager.isEnabled);
                    dataManager.addUserMessage({
                        content: data.feedback || '',
                        images: data.images || [],
                        submission_method: auto ? 'auto' : 'manual',
                    });
                }
            } catch (error) {
                this.logger.warn('记录用户消息失败:', errorText(error));
            }
            // Out, not yet taken: the draft stays until the server's reply says a call took it.
            this._pendingSubmit = submit;
            this._keepDraft();
            return true;
        },

        async _flushPendingSubmission() {
            if (!this.pendingSubmission || this._flushing) {
                return;
            }
            this._flushing = true;
            try {
                // The session may have been answered while this page was away.
                await this._checkAnsweredSession();
            } finally {
                this._flushing = false;
            }
            const data = this.pendingSubmission;
            if (!data) {
                return;
            }
            if (this._connectionSession !== this._heldForSessionId) {
                // The request changed while the check was out; that message settles it.
                return;
            }
            this.pendingSubmission = null;
            this._heldForSessionId = null;
            const state = this._state();
            if (state === WAITING) {
                this.submitFeedbackInternal(data);
            } else if (state === SUBMITTED) {
                toast(tr('feedback.alreadySubmitted', '回饋已提交，請等待下次 MCP 調用'), 'warning');
            }
        },

        /**
         * Empties the form for the next request, unless it holds an answer
         * that was never sent. Leaves the summary history first, so the
         * draft it keeps is back in the box.
         */
        _clearForNextRequest() {
            if (typeof window.leaveSummaryHistory === 'function') {
                try {
                    window.leaveSummaryHistory();
                } catch (error) {
                    this.logger.warn('离开摘要历史失败:', errorText(error));
                }
            }
            if (this._unsentAnswer) {
                this._keepDraft();
                if (this._hasContent(this._collectFeedbackData())) {
                    this._showNotice('draft_kept');
                }
                return false;
            }
            const data = this._collectFeedbackData();
            if (this._hasContent(data) && !this._wasSent(data)) {
                // Typed for the request that went away: it is the user's, and stays for this one.
                this._unsentAnswer = true;
                this._keepDraft();
                this._showNotice('draft_kept');
                toast(tr('feedback.draftKept', '新的请求已到达，未发送的内容已保留在输入框中'), 'info');
                return false;
            }
            this.clearFeedback();
            return true;
        },

        /** Whether `data` is what this page sent last (its text and the same pictures). */
        _wasSent(data) {
            const sent = this._lastSent;
            if (!sent || sent.feedback !== data.feedback || sent.images.length !== data.images.length) {
                return false;
            }
            return data.images.every((image, i) => image.data === sent.images[i]);
        },

        // ---- Draft kept across reloads ----
        _draftSessionId() {
            return this.currentSessionId || this.sessionId || null;
        },

        _keepDraftText() {
            const store = Brisel.DraftStore;
            const box = byId('combinedFeedbackText');
            if (!store || !box || box.readOnly || this._isViewingHistory()) {
                return;
            }
            store.saveText(this._draftSessionId(), box.value);
        },

        _keepDraftImages(records) {
            const store = Brisel.DraftStore;
            const state = this._state();
            if (store && (state === WAITING || state === ENDED)) {
                const kept = store.saveImages(this._draftSessionId(), records);
                Promise.resolve(kept).then((n) => {
                    const lost = records.slice(n).map((record) => record.name);
                    if (lost.length > 0) {
                        // Named, so that nobody counts on them after a reload.
                        toast(tr('feedback.imagesNotKept', '以下圖片無法保留到重新載入之後：{{names}}', { names: lost.join('、') }), 'warning');
                    }
                });
            }
        },

        /** Writes the whole draft (text and pictures) under the current request. */
        _keepDraft() {
            this._keepDraftText();
            if (this.imageHandler) {
                this._keepDraftImages(this.imageHandler.getImages());
            }
        },

        _dropDraft() {
            if (Brisel.DraftStore) {
                Brisel.DraftStore.drop();
            }
        },

        _isViewingHistory() {
            return typeof window.isViewingSummaryHistory === 'function' && window.isViewingSummaryHistory();
        },

        /** Puts a draft kept by an earlier load of the page back into the box. */
        async _restoreDraft() {
            const store = Brisel.DraftStore;
            const draft = store ? await store.load() : null;
            if (!draft) {
                return;
            }
            const box = byId('combinedFeedbackText');
            if (box && box.value === '' && draft.text) {
                box.value = draft.text;
            }
            if (draft.images.length > 0 && this.imageHandler && this.imageHandler.getImages().length === 0) {
                this.imageHandler.restoreImages(draft.images);
            }
            if (draft.sessionId && draft.sessionId !== this._draftSessionId()) {
                // Written for an earlier request: kept as the answer-to-be of this one.
                this._unsentAnswer = true;
                this._keepDraft();
                toast(tr('feedback.draftKept', '新的请求已到达，未发送的内容已保留在输入框中'), 'info');
            }
        },

        // ---- Form ----
        clearFeedback() {
            this._unsentAnswer = false;
            this._clearNotice();
            this._dropDraft();
            if (this.uiManager) {
                this.uiManager.resetFeedbackForm(true);
            }
            if (this.imageHandler) {
                this.imageHandler.clearImages();
            }
            this._updateLengthNotice();
        },

        cancelFeedback() {
            this.clearFeedback();
        },

        focusInput() {
            if (this.uiManager && this.uiManager.getCurrentTab() !== 'combined') {
                this.uiManager.switchTab('combined');
            }
            const box = byId('combinedFeedbackText');
            if (box) {
                box.focus();
                if (typeof box.scrollIntoView === 'function') {
                    box.scrollIntoView({ behavior: 'smooth', block: 'center' });
                }
            }
        },

        async copyUserFeedback() {
            const box = byId('combinedFeedbackText');
            const text = box && typeof box.value === 'string' ? box.value : '';
            if (!text.trim()) {
                toast(tr('feedback.noContent', '沒有可複製的內容'), 'warning');
                return false;
            }
            const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : null;
            if (clipboard && typeof clipboard.writeText === 'function') {
                try {
                    await clipboard.writeText(text);
                    toast(tr('feedback.copySuccess', '內容已複製到剪貼板'), 'success');
                    return true;
                } catch (error) {
                    this.logger.debug('剪贴板 API 失败，改用备用方式:', errorText(error));
                }
            }
            const utils = Brisel.Utils;
            const copied = !!(utils && typeof utils.fallbackCopyToClipboard === 'function' && utils.fallbackCopyToClipboard(text));
            if (copied) {
                toast(tr('feedback.copySuccess', '內容已複製到剪貼板'), 'success');
            } else {
                toast(tr('feedback.copyFailed', '複製失敗'), 'error');
            }
            return copied;
        },
    };

    const parts = (Brisel.FeedbackAppParts = Brisel.FeedbackAppParts || {});
    parts.submit = methods;
})();
