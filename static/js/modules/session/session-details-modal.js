/**
 * The session details dialog (`Brisel.Session.DetailsModal`): one dialog at
 * a time, closed by its buttons, Escape or a click on the backdrop. Values
 * from the record are inserted as text; only the summary is markup, after
 * Markdown rendering and sanitising.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, escapeText: escapeHtml } = Brisel.Utils;
    const Session = (Brisel.Session = Brisel.Session || {});

    const MODAL_ID = 'sessionDetailsModal';
    const TITLE_ID = 'sessionDetailsTitle';
    const TOAST_MS = 2000;
    const MESSAGE_PREVIEW_CHARS = 100;

    const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'strong', 'em', 'code', 'pre', 'ul', 'ol', 'li', 'blockquote', 'a', 'hr', 'del', 's', 'table', 'thead', 'tbody', 'tr', 'td', 'th'];
    const ALLOWED_ATTR = ['href', 'title', 'class', 'align', 'style', 'target', 'rel'];
    const CJK = '\\u4e00-\\u9fff\\u3000-\\u303f\\uff00-\\uffef';

    // Shared helpers of utils.js, which loads after this script: looked up on each call.

    // The page's time and status helpers: time-utils.js and status-utils.js load before this script.
    const time = () => Brisel.TimeUtils || null;
    const status = () => Brisel.StatusUtils || null;
    const toSeconds = (value) => Brisel.TimeUtils.toSeconds(value);

    /** The summary as sanitised HTML, rendered like the page's own summary. */
    function renderSummary(text) {
        if (!text) {
            return '';
        }
        const spaced = String(text)
            .replace(new RegExp('([' + CJK + '])(https?://)', 'g'), '$1 $2')
            .replace(new RegExp('(https?://[^\\s<>' + CJK + ']+)([' + CJK + '])', 'g'), '$1 $2');
        const plain = () => escapeHtml(spaced).replace(/\n/g, '<br>');
        const marked = window.marked;
        const purify = window.DOMPurify;
        if (!marked || typeof marked.parse !== 'function' || !purify || typeof purify.sanitize !== 'function') {
            return plain();
        }
        try {
            const html = purify.sanitize(marked.parse(spaced, { breaks: true }), {
                ALLOWED_TAGS,
                ALLOWED_ATTR,
                ALLOW_DATA_ATTR: false,
            });
            const holder = document.createElement('div');
            holder.innerHTML = html;
            holder.querySelectorAll('a[href]').forEach((link) => {
                const href = link.getAttribute('href') || '';
                if (!href.startsWith('#') && !href.startsWith('javascript:')) {
                    link.setAttribute('target', '_blank');
                    link.setAttribute('rel', 'noopener noreferrer');
                }
            });
            return holder.innerHTML;
        } catch (error) {
            return plain();
        }
    }

    function el(tag, className, text) {
        const element = document.createElement(tag);
        if (className) {
            element.className = className;
        }
        if (text !== undefined && text !== null) {
            element.textContent = String(text);
        }
        return element;
    }

    function durationText(session) {
        const helpers = time();
        const format = (seconds) => (helpers && typeof helpers.formatDuration === 'function' ? helpers.formatDuration(seconds) : Math.round(seconds) + '秒');
        const duration = Number(session.duration);
        if (session.duration !== undefined && session.duration !== null && Number.isFinite(duration)) {
            return format(duration);
        }
        const created = toSeconds(session.created_at);
        const completed = toSeconds(session.completed_at);
        if (created !== null && completed !== null) {
            return format(completed - created);
        }
        if (created !== null) {
            const elapsed = Math.max(0, Math.floor(Date.now() / 1000 - created));
            return format(elapsed) + ' (進行中)';
        }
        return '進行中';
    }

    function messageTime(message) {
        const helpers = time();
        const seconds = toSeconds(message.timestamp);
        if (helpers && typeof helpers.formatTimestamp === 'function') {
            return helpers.formatTimestamp(seconds);
        }
        return seconds === null ? '' : new Date(seconds * 1000).toLocaleString();
    }

    function messageBody(message) {
        if (typeof message.content === 'string') {
            return message.content.length > MESSAGE_PREVIEW_CHARS ? message.content.slice(0, MESSAGE_PREVIEW_CHARS) + '...' : message.content;
        }
        if (message.content_length !== undefined) {
            return tr('sessionHistory.userMessages.contentLength', '內容長度') + ': ' + message.content_length + ' · ' +
                tr('sessionHistory.userMessages.imageCount', '圖片數量') + ': ' + (message.image_count || 0);
        }
        if (message.privacy_note) {
            return '內容記錄已停用（隱私設定）';
        }
        return '';
    }

    async function copyText(text) {
        const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : null;
        if (clipboard && typeof clipboard.writeText === 'function' && window.isSecureContext !== false) {
            try {
                await clipboard.writeText(text);
                return true;
            } catch (error) {
                // fall back to the copy command below
            }
        }
        const utils = Brisel.Utils;
        return Boolean(utils && typeof utils.fallbackCopyToClipboard === 'function' && utils.fallbackCopyToClipboard(text));
    }

    class DetailsModal {
        constructor() {
            this.modal = null;
            this._releaseFocus = null;
        }

        isOpen() {
            return this.modal !== null;
        }

        show(session) {
            if (!session || typeof document === 'undefined' || !document.body) {
                return null;
            }
            this.close();
            const existing = document.getElementById(MODAL_ID);
            if (existing && existing.parentNode) {
                existing.parentNode.removeChild(existing);
            }

            const modal = el('div', 'session-details-modal');
            modal.id = MODAL_ID;
            const backdrop = el('div', 'session-details-backdrop');
            backdrop.addEventListener('click', () => this.close());
            const dialog = el('div', 'session-details-dialog');
            dialog.setAttribute('role', 'dialog');
            dialog.setAttribute('aria-modal', 'true');

            const header = el('div', 'session-details-header');
            const title = el('span', '', tr('sessionManagement.sessionDetails.title', '會話詳情'));
            title.id = TITLE_ID;
            dialog.setAttribute('aria-labelledby', TITLE_ID);
            header.appendChild(title);
            const closeX = el('button', 'session-details-close', '×');
            closeX.id = 'closeSessionDetails';
            closeX.type = 'button';
            closeX.addEventListener('click', () => this.close());
            header.appendChild(closeX);

            const body = el('div', 'session-details-body');
            this._fillBody(body, session, dialog);

            const footer = el('div', 'session-details-footer');
            const closeButton = el('button', 'btn btn-secondary', tr('sessionManagement.sessionDetails.close', '關閉'));
            closeButton.id = 'closeSessionDetailsBtn';
            closeButton.type = 'button';
            closeButton.addEventListener('click', () => this.close());
            footer.appendChild(closeButton);

            dialog.appendChild(header);
            dialog.appendChild(body);
            dialog.appendChild(footer);
            modal.appendChild(backdrop);
            modal.appendChild(dialog);
            document.body.appendChild(modal);

            this._releaseFocus = Brisel.Utils.DOM.holdFocus(dialog, () => this.close());
            this.modal = modal;
            closeButton.focus();
            return modal;
        }

        _fillBody(body, session, dialog) {
            const row = (label, value) => {
                const line = el('div', 'detail-row');
                line.appendChild(el('div', 'detail-label', label));
                const isElement = value !== null && typeof value === 'object';
                const cell = isElement ? value : el('div', 'detail-value', value);
                if (isElement) {
                    cell.classList.add('detail-value');
                }
                line.appendChild(cell);
                body.appendChild(line);
                return line;
            };
            const unknown = tr('sessionManagement.sessionDetails.unknown', '未知');

            row(tr('sessionManagement.sessionId', '會話 ID'), session.session_id || unknown);

            const helpers = status();
            const statusCell = el('div', '', helpers && typeof helpers.getStatusText === 'function' ? helpers.getStatusText(session.status) : session.status || unknown);
            if (helpers && typeof helpers.getStatusColor === 'function') {
                statusCell.style.color = helpers.getStatusColor(session.status);
            }
            row(tr('sessionManagement.status', '狀態'), statusCell);

            const times = time();
            const created = toSeconds(session.created_at);
            row(tr('sessionManagement.createdTime', '建立時間'), times && typeof times.formatTimestamp === 'function' ? times.formatTimestamp(created) : String(created));
            row(tr('sessionManagement.sessionDetails.duration', '持續時間'), durationText(session));
            row(tr('sessionManagement.sessionDetails.projectDirectory', '專案目錄'), session.project_directory || unknown);

            const summary = session.summary || session.ai_summary || '';
            const summaryCell = el('div', '');
            const summaryBox = el('div', 'detail-summary');
            if (summary) {
                summaryBox.innerHTML = renderSummary(summary);
            } else {
                summaryBox.textContent = tr('sessionManagement.sessionDetails.noSummary', '暫無摘要');
            }
            summaryCell.appendChild(summaryBox);
            if (summary) {
                const copy = el('button', 'details-copy-btn', '📋');
                copy.type = 'button';
                copy.addEventListener('click', async () => {
                    this._toast(dialog, (await copyText(summary)) ? '✅ 摘要已複製到剪貼板' : '❌ 複製失敗，請手動複製');
                });
                summaryCell.appendChild(copy);
            }
            row(tr('sessionManagement.sessionDetails.summary', 'AI 摘要'), summaryCell);

            const messages = Array.isArray(session.user_messages) ? session.user_messages : [];
            if (messages.length === 0) {
                return;
            }
            const section = el('div', 'user-messages-section');
            section.appendChild(el('div', 'detail-label', tr('sessionHistory.userMessages.messageCount', '訊息數量') + ': ' + messages.length));
            messages.forEach((message, index) => {
                if (!message || typeof message !== 'object') {
                    return;
                }
                const item = el('div', 'user-message-item');
                const head = el('div', 'user-message-header');
                head.appendChild(el('span', '', '#' + (index + 1)));
                head.appendChild(el('span', '', messageTime(message)));
                head.appendChild(el('span', '', message.submission_method === 'auto'
                    ? tr('sessionHistory.userMessages.auto', '自動提交')
                    : tr('sessionHistory.userMessages.manual', '手動提交')));
                const copy = el('button', 'details-copy-btn', '📋');
                copy.type = 'button';
                const full = typeof message.content === 'string' ? message.content : JSON.stringify(message, null, 2);
                copy.addEventListener('click', async () => {
                    this._toast(dialog, (await copyText(full)) ? '✅ 消息已複製到剪貼板' : '❌ 複製失敗，請手動複製');
                });
                head.appendChild(copy);
                item.appendChild(head);
                item.appendChild(el('div', 'user-message-content', messageBody(message)));
                section.appendChild(item);
            });
            body.appendChild(section);
        }

        _toast(dialog, text) {
            const toast = el('div', 'details-toast', text);
            dialog.appendChild(toast);
            setTimeout(() => {
                if (toast.parentNode) {
                    toast.parentNode.removeChild(toast);
                }
            }, TOAST_MS);
        }

        close() {
            if (this.modal && this.modal.parentNode) {
                this.modal.parentNode.removeChild(this.modal);
            }
            if (this._releaseFocus) {
                this._releaseFocus();
                this._releaseFocus = null;
            }
            this.modal = null;
        }
    }

    Session.DetailsModal = DetailsModal;
    Session.renderSummary = renderSummary;
})();
