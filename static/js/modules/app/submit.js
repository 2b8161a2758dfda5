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
 *
 * Its operations go onto the controller's prototype when js/app.js loads
 * (`Brisel.FeedbackAppParts`), so this script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, toast, errorText } = Brisel.Utils;
    const { FEEDBACK_WAITING: WAITING, FEEDBACK_PROCESSING: PROCESSING, FEEDBACK_SUBMITTED: SUBMITTED } = Brisel.Utils.CONSTANTS;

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
                if (this._connectionSession === null) {
                    // The server has no request: whatever is sent now reaches no agent.
                    this._holdAnswer(data);
                    this._toastNotSentNoRequest();
                    return;
                }
                this.submitFeedbackInternal(data);
                return;
            }
            if (state === SUBMITTED) {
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
            toast(tr('feedback.notSentNoRequest', '目前沒有等待回饋的請求，回饋未發送，內容已保留在輸入框中'), 'warning');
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
                toast(tr('feedback.notSentRequestChanged', '請求已變更，之前的回饋未發送，內容已保留在輸入框中'), 'warning');
                return;
            }
            this._flushPendingSubmission();
        },

        /**
         * Sends the answer first and does the page's own bookkeeping (state,
         * countdowns, the session record, the draft) after it: none of it
         * stands between the press and the message. An answer not sent
         * changes nothing and is not recorded.
         */
        submitFeedbackInternal(data) {
            const toggle = byId('autoCloseToggle');
            const autoClose = !toggle || toggle.checked === true;
            let sent = false;
            try {
                sent = this.webSocketManager.send({
                    type: 'submit_feedback',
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
            this._submittedHere = true;
            this._unsentAnswer = false;
            this._lastSent = { feedback: data.feedback, images: data.images.map((image) => image.data) };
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
            // Sent: a reload has nothing to bring back.
            this._dropDraft();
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
                return false;
            }
            const data = this._collectFeedbackData();
            if (this._hasContent(data) && !this._wasSent(data)) {
                // Typed for the request that went away: it is the user's, and stays for this one.
                this._unsentAnswer = true;
                this._keepDraft();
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
            if (store && this._state() === WAITING) {
                store.saveImages(this._draftSessionId(), records);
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
        _restoreDraft() {
            const store = Brisel.DraftStore;
            const draft = store ? store.load() : null;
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
            this._dropDraft();
            if (this.uiManager) {
                this.uiManager.resetFeedbackForm(true);
            }
            if (this.imageHandler) {
                this.imageHandler.clearImages();
            }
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
