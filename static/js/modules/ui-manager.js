/**
 * Screen side of the feedback page controller (`Brisel.UIManager`).
 *
 * Keeps the feedback state (waiting, processing, submitted, and ended: the
 * request went away unanswered by this page, whose box stays editable for
 * the next one) and draws it on the submit button, the text box and the
 * upload area, with the answer notice that says why an answer was not sent; switches tabs and
 * layouts; keeps the current request's summary and has it drawn through the
 * page's summary view (`js/modules/summary-view.js`).
 *
 * The summary is always drawn from Markdown source, never from the text of
 * what is on screen: the source is kept in `summaryMarkdown`, and a caller
 * that hands back the rendered element's own text (which has lost its
 * headings, lists and code blocks) gets the kept source drawn instead. While
 * the summary history shows an archived summary, a new current summary is
 * kept and drawn when the history is left.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, createLogger, debounce, escapeText } = Brisel.Utils;

    const LOGGER_NAME = 'UIManager';

    const WAITING = 'waiting_for_feedback';
    const PROCESSING = 'processing';
    const SUBMITTED = 'feedback_submitted';
    const ENDED = 'request_ended';

    // Per state: button text key and built-in text, button class, and whether input is open.
    const STATE_VIEW = {
        [WAITING]: { key: 'buttons.submit', text: '提交', className: 'btn btn-primary', open: true },
        [PROCESSING]: { key: 'buttons.processing', text: '處理中...', className: 'btn btn-secondary', open: false },
        [SUBMITTED]: { key: 'buttons.submitted', text: '已提交', className: 'btn btn-success', open: false },
        [ENDED]: { key: 'buttons.submit', text: '提交', className: 'btn btn-primary', open: true },
    };

    const INDICATOR_VIEW = {
        [WAITING]: { word: 'waiting', title: ['status.waiting.title', '等待回饋'], message: ['status.waiting.message', '請提供您的回饋意見'] },
        [PROCESSING]: { word: 'processing', title: ['status.processing.title', '處理中'], message: ['status.processing.message', '正在提交您的回饋...'] },
        [SUBMITTED]: { word: 'submitted', title: ['status.submitted.title', '回饋已提交'], message: ['status.submitted.message', '等待下次 MCP 調用'] },
        [ENDED]: { word: 'ended', title: ['status.ended.title', '請求已結束'], message: ['status.ended.message', '內容已保留，可用於下一個請求'] },
    };

    function all(selector) {
        if (typeof document === 'undefined' || !document.querySelectorAll) {
            return [];
        }
        return Array.prototype.slice.call(document.querySelectorAll(selector));
    }

    // The summary's renderer and drawer (js/modules/summary-view.js); absent on the waiting page.
    function summaryView() {
        return Brisel.SummaryView || null;
    }

    class UIManager {
        constructor(options = {}) {
            this.logger = createLogger(LOGGER_NAME);
            this.currentTab = 'combined';
            this.feedbackState = WAITING;
            this.layoutMode = options.layoutMode || 'combined-horizontal';
            this.lastSubmissionTime = null;
            this.onTabChange = options.onTabChange || null;
            this.onLayoutModeChange = options.onLayoutModeChange || null;

            this.connectionIndicator = byId('connectionIndicator');
            this.connectionText = byId('connectionText');
            this.tabButtons = all('.tab-button');
            this.tabContents = all('.tab-content');
            this.submitBtn = byId('submitBtn');

            this.summaryMarkdown = summaryView() ? summaryView().templateSource() : '';
            // The archived summary the history pager has on show, or null.
            this._archivedSummary = null;

            this.updateStatusIndicator = debounce(() => this._drawStatusIndicator(), 100);
        }

        // ---- Tabs and layout ----

        initTabs() {
            this.tabButtons.forEach((button) => {
                button.addEventListener('click', () => this.switchTab(button.getAttribute('data-tab')));
            });
            const initial = String(this.layoutMode).indexOf('combined') === 0 ? 'combined' : this.currentTab;
            this.switchTab(initial);
        }

        switchTab(name) {
            if (!name) {
                return;
            }
            this.currentTab = name;
            this.tabButtons.forEach((button) => {
                button.classList.toggle('active', button.getAttribute('data-tab') === name);
            });
            this.tabContents.forEach((panel) => {
                panel.classList.toggle('active', panel.id === 'tab-' + name);
            });
            if (name === 'combined') {
                this._applyCombinedClass();
                const badge = byId('newRequestBadge');
                if (badge) {
                    badge.hidden = true;
                }
            }
            if (typeof this.onTabChange === 'function') {
                this.onTabChange(name);
            }
        }

        getCurrentTab() {
            return this.currentTab;
        }

        _applyCombinedClass() {
            const panel = byId('tab-combined');
            if (!panel) {
                return;
            }
            const vertical = this.layoutMode === 'combined-vertical';
            panel.classList.toggle('combined-vertical', vertical);
            panel.classList.toggle('combined-horizontal', !vertical);
        }

        applyLayoutMode(mode) {
            if (!mode) {
                return;
            }
            const changed = mode !== this.layoutMode;
            this.layoutMode = mode;
            if (typeof document !== 'undefined' && document.body) {
                document.body.className = 'layout-' + mode;
            }
            this.updateTabVisibility();
            this._applyCombinedClass();
            if (changed && this.currentTab !== 'combined') {
                this.switchTab('combined');
            }
            if (typeof this.onLayoutModeChange === 'function') {
                this.onLayoutModeChange(mode);
            }
        }

        updateTabVisibility() {
            this.tabButtons.forEach((button) => {
                const tab = button.getAttribute('data-tab');
                if (tab === 'combined') {
                    button.style.display = 'inline-block';
                } else if (tab === 'feedback' || tab === 'summary') {
                    button.style.display = 'none';
                }
            });
        }

        // ---- Feedback state ----

        setFeedbackState(state, sessionId) {
            if (!STATE_VIEW[state]) {
                this.logger.warn('未知的反馈状态:', state);
                return;
            }
            if (state !== this.feedbackState) {
                this.logger.debug('反馈状态: ' + this.feedbackState + ' -> ' + state + (sessionId ? ' (' + sessionId + ')' : ''));
            }
            this.feedbackState = state;
            this.updateUIState();
            this.updateStatusIndicator();
        }

        getFeedbackState() {
            return this.feedbackState;
        }

        setLastSubmissionTime(ms) {
            this.lastSubmissionTime = ms;
        }

        updateUIState() {
            const view = STATE_VIEW[this.feedbackState] || STATE_VIEW[WAITING];
            const button = this.submitBtn || byId('submitBtn');
            if (button) {
                button.textContent = tr(view.key, view.text);
                button.className = view.className;
                button.disabled = !view.open;
            }
            const text = byId('combinedFeedbackText');
            if (text) {
                text.disabled = !view.open;
            }
            ['feedbackImageUploadArea', 'combinedImageUploadArea'].forEach((id) => {
                const area = byId(id);
                if (area) {
                    area.classList.toggle('disabled', !view.open);
                }
            });
        }

        _drawStatusIndicator() {
            const view = INDICATOR_VIEW[this.feedbackState] || INDICATOR_VIEW[WAITING];
            ['feedbackStatusIndicator', 'combinedFeedbackStatusIndicator'].forEach((id) => {
                const el = byId(id);
                if (!el) {
                    return;
                }
                el.className = 'feedback-status-indicator status-' + view.word;
                el.style.display = 'block';
                const title = el.querySelector('.status-title');
                const message = el.querySelector('.status-message');
                if (title) {
                    title.textContent = tr(view.title[0], view.title[1]);
                }
                if (message) {
                    let text = tr(view.message[0], view.message[1]);
                    if (this.feedbackState === SUBMITTED && this.lastSubmissionTime) {
                        text += ' (' + new Date(this.lastSubmissionTime).toLocaleTimeString() + ')';
                    }
                    message.textContent = text;
                }
            });
        }

        updateConnectionStatus(status, text) {
            const indicator = this.connectionIndicator || byId('connectionIndicator');
            if (indicator) {
                indicator.className = 'connection-indicator ' + status;
            }
            const label = this.connectionText || byId('connectionText');
            if (label && text !== undefined) {
                label.textContent = text;
            }
        }

        // ---- Summary ----

        escapeHtml(text) {
            return escapeText(text);
        }

        renderMarkdownSafely(text) {
            return summaryView() ? summaryView().render(text, this.logger) : escapeText(text);
        }

        /** The Markdown source of the summary on screen. */
        getSummaryMarkdown() {
            return this.summaryMarkdown;
        }

        /**
         * Sets the current request's summary and draws it, unless the
         * summary history has an archived one on show: then it is drawn when
         * the history is left.
         */
        updateAISummaryContent(text) {
            let source = text === null || text === undefined ? '' : String(text);
            // Handed back the screen's own text: draw the kept source instead.
            const shown = summaryView() ? summaryView().shownText() : null;
            if (shown !== null && source === shown) {
                source = this.summaryMarkdown;
            }
            this.summaryMarkdown = source;
            if (this._archivedSummary === null) {
                this._drawSummary(source);
            }
        }

        /** Draws an archived summary in place of the current one, which is kept. */
        showArchivedSummary(text) {
            this._archivedSummary = text === null || text === undefined ? '' : String(text);
            this._drawSummary(this._archivedSummary);
        }

        /** Draws the current request's summary again after an archived one. */
        showCurrentSummary() {
            this._archivedSummary = null;
            this._drawSummary(this.summaryMarkdown);
        }

        isShowingArchivedSummary() {
            return this._archivedSummary !== null;
        }

        _drawSummary(source) {
            if (summaryView()) {
                summaryView().draw(source, this.logger);
            }
        }

        // ---- Answer notice ----

        /**
         * Says, until it is replaced or cleared, why the box still holds an
         * answer (`key`, a translation key, with its built-in text).
         */
        showAnswerNotice(key, text) {
            const notice = byId('answerNotice');
            if (!notice) {
                return;
            }
            notice.setAttribute('data-i18n', key);
            notice.textContent = tr(key, text);
            notice.hidden = false;
        }

        clearAnswerNotice() {
            const notice = byId('answerNotice');
            if (notice) {
                notice.removeAttribute('data-i18n');
                notice.textContent = '';
                notice.hidden = true;
            }
        }

        /** The key of the notice on show, or null. */
        answerNoticeKey() {
            const notice = byId('answerNotice');
            return notice && !notice.hidden ? notice.getAttribute('data-i18n') : null;
        }

        // ---- Form ----

        resetFeedbackForm(clear) {
            const open = this.feedbackState === WAITING || this.feedbackState === ENDED;
            const text = byId('combinedFeedbackText');
            if (text) {
                if (clear === true) {
                    text.value = '';
                }
                text.disabled = !open;
            }
            if (open) {
                const button = this.submitBtn || byId('submitBtn');
                if (button) {
                    button.disabled = false;
                    button.textContent = button.getAttribute('data-original-text') || tr('buttons.submit', '提交');
                }
            }
        }
    }

    Brisel.UIManager = UIManager;
})();
