/**
 * Draws the session panel (`Brisel.Session.UIRenderer`): the current
 * session card, the history list and the statistics. Each part is drawn
 * only where its target element exists; every value from a record is
 * written as text, never as markup.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId } = Brisel.Utils;
    const Session = (Brisel.Session = Brisel.Session || {});

    const REDRAW_DELAY_MS = 100;
    const AGE_TICK_MS = 1000;

    // Shared helpers of utils.js, which loads after this script: looked up on each call.

    function all(selector) {
        if (typeof document === 'undefined' || typeof document.querySelectorAll !== 'function') {
            return [];
        }
        return Array.from(document.querySelectorAll(selector));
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

    // The page's time and status helpers: time-utils.js and status-utils.js load before this script.
    const time = () => Brisel.TimeUtils || null;
    const status = () => Brisel.StatusUtils || null;
    const toSeconds = (value) => Brisel.TimeUtils.toSeconds(value);

    function shortId(id) {
        return String(id || '').slice(0, 8) + '...';
    }

    /** The last non-empty segment of a path, split at "\" when it has one, else at "/". */
    function lastSegment(path) {
        const text = String(path || '');
        const parts = text.split(text.includes('\\') ? '\\' : '/').filter((part) => part !== '');
        return parts.length ? parts[parts.length - 1] : text;
    }

    function localTime(seconds) {
        const helpers = time();
        if (helpers && typeof helpers.formatTimestamp === 'function') {
            return helpers.formatTimestamp(seconds, { format: 'time' });
        }
        return new Date(seconds * 1000).toLocaleTimeString();
    }

    function durationText(seconds) {
        const helpers = time();
        if (helpers && typeof helpers.formatDuration === 'function') {
            return helpers.formatDuration(seconds);
        }
        return Math.round(seconds) + '秒';
    }

    function historyDuration(record) {
        const duration = Number(record.duration);
        if (record.duration !== undefined && record.duration !== null && Number.isFinite(duration)) {
            return durationText(duration);
        }
        const created = toSeconds(record.created_at);
        const completed = toSeconds(record.completed_at);
        if (created !== null && completed !== null) {
            return durationText(completed - created);
        }
        const helpers = time();
        if (helpers && typeof helpers.estimateSessionDuration === 'function') {
            return helpers.estimateSessionDuration(record);
        }
        return tr('sessionManagement.sessionDetails.unknown', '未知');
    }

    function statusBadge(word) {
        const helpers = status();
        if (helpers && typeof helpers.createStatusBadge === 'function') {
            return helpers.createStatusBadge(word || 'waiting');
        }
        return el('span', 'status-badge ' + (word || 'waiting'), word || 'waiting');
    }

    class UIRenderer {
        /**
         * `getCurrentSession` gives the session whose age the 1 s timer
         * shows; `onViewDetails` and `onExportSession` receive a history
         * card's session id.
         */
        constructor(options = {}) {
            this.getCurrentSession = typeof options.getCurrentSession === 'function' ? options.getCurrentSession : () => null;
            this.onViewDetails = typeof options.onViewDetails === 'function' ? options.onViewDetails : null;
            this.onExportSession = typeof options.onExportSession === 'function' ? options.onExportSession : null;

            this._drawnSession = null;
            this._sessionTimer = null;
            this._historyTimer = null;
            this._statsTimer = null;
            this._drawnStats = null;

            this._showProjectName();
            // The age ticks only on a page that shows it, and writes only a changed text.
            this._ageTimer = byId('sessionAge') ? setInterval(() => this._drawAge(), AGE_TICK_MS) : null;
        }

        _showProjectName(directory) {
            const display = byId('projectPathDisplay');
            if (!display) {
                return;
            }
            if (typeof directory === 'string' && directory) {
                display.setAttribute('data-full-path', directory);
            }
            const full = display.getAttribute('data-full-path');
            if (full) {
                display.textContent = lastSegment(full);
                display.setAttribute('title', full);
            }
        }

        _drawAge() {
            const target = byId('sessionAge');
            const session = target ? this.getCurrentSession() : null;
            if (!target || !session || session.created_at === undefined || session.created_at === null) {
                return;
            }
            const helpers = time();
            if (helpers && typeof helpers.formatElapsedTime === 'function') {
                const text = helpers.formatElapsedTime(session.created_at);
                if (target.textContent !== text) {
                    target.textContent = text;
                }
            }
        }

        /** A new session id draws at once; other changes after 100 ms, when id, status or summary changed. */
        renderCurrentSession(session) {
            const drawn = this._drawnSession;
            if (!session || !drawn || session.session_id !== drawn.session_id) {
                this._cancel('_sessionTimer');
                this._drawCurrentSession(session);
                return;
            }
            this._cancel('_sessionTimer');
            this._sessionTimer = setTimeout(() => {
                this._sessionTimer = null;
                const last = this._drawnSession;
                if (!last || last.session_id !== session.session_id || last.status !== session.status || last.summary !== session.summary) {
                    this._drawCurrentSession(session);
                }
            }, REDRAW_DELAY_MS);
        }

        _drawCurrentSession(session) {
            this._drawnSession = session ? { session_id: session.session_id, status: session.status, summary: session.summary } : null;
            if (session && session.project_directory) {
                this._showProjectName(session.project_directory);
            }
            const card = byId('currentSessionCard');
            if (card && session) {
                const set = (selector, text) => {
                    const target = card.querySelector(selector);
                    if (target) {
                        target.textContent = text;
                    }
                };
                set('.session-id', tr('sessionManagement.sessionId', '會話 ID') + ': ' + shortId(session.session_id));
                const badge = card.querySelector('.status-badge');
                if (badge) {
                    const helpers = status();
                    if (helpers && typeof helpers.updateStatusIndicator === 'function') {
                        helpers.updateStatusIndicator(badge, session.status || 'waiting');
                    } else {
                        badge.textContent = session.status || 'waiting';
                    }
                }
                const created = toSeconds(session.created_at);
                set('.session-time', tr('sessionManagement.createdTime', '建立時間') + ': ' + (created === null ? '--:--:--' : localTime(created)));
                set('.session-project', tr('sessionManagement.project', '專案') + ': ' + (session.project_directory || './'));
                set('.session-summary', tr('sessionManagement.aiSummary', 'AI 摘要') + ': ' + (session.summary || tr('sessionManagement.noSummary', '暫無摘要')));
            }
            const idElement = byId('currentSessionId');
            if (idElement && session) {
                idElement.textContent = shortId(session.session_id);
                idElement.setAttribute('title', String(session.session_id || ''));
                if (!idElement._briselCopyBound) {
                    idElement._briselCopyBound = true;
                    idElement.addEventListener('click', () => {
                        const latest = this.getCurrentSession();
                        const utils = Brisel.Utils;
                        if (latest && latest.session_id && utils && typeof utils.copyToClipboard === 'function') {
                            utils.copyToClipboard(latest.session_id, tr('app.sessionIdCopied', '會話 ID 已複製'), tr('app.sessionIdCopyFailed', '複製會話 ID 失敗'));
                        }
                    });
                }
            }
        }

        renderSessionHistory(history) {
            this._cancel('_historyTimer');
            const list = Array.isArray(history) ? history : [];
            this._historyTimer = setTimeout(() => {
                this._historyTimer = null;
                this._drawHistory(list);
            }, REDRAW_DELAY_MS);
        }

        _drawHistory(history) {
            const container = byId('sessionHistoryList');
            if (!container) {
                return;
            }
            while (container.firstChild) {
                container.removeChild(container.firstChild);
            }
            if (history.length === 0) {
                container.appendChild(el('div', 'session-empty', tr('sessionManagement.noHistory', '暫無歷史會話')));
                return;
            }
            for (const record of history) {
                const card = el('div', 'session-card history');
                card.setAttribute('data-session-id', String(record.session_id || ''));
                const header = el('div', 'session-card-header');
                header.appendChild(el('span', 'session-id', shortId(record.session_id)));
                header.appendChild(statusBadge(record.status));
                card.appendChild(header);
                const created = toSeconds(record.created_at);
                card.appendChild(el('div', 'session-time', created === null ? '--:--:--' : localTime(created)));
                card.appendChild(el('div', 'session-card-meta', historyDuration(record)));
                const actions = el('div', 'session-card-actions');
                const details = el('button', 'session-action-btn', tr('sessionManagement.viewDetails', '查看詳情'));
                details.type = 'button';
                details.addEventListener('click', () => this.onViewDetails && this.onViewDetails(record.session_id));
                const exporter = el('button', 'session-action-btn', tr('sessionHistory.management.exportSingle', '匯出'));
                exporter.type = 'button';
                exporter.addEventListener('click', () => this.onExportSession && this.onExportSession(record.session_id));
                actions.appendChild(details);
                actions.appendChild(exporter);
                card.appendChild(actions);
                container.appendChild(card);
            }
        }

        renderStats(stats) {
            this._cancel('_statsTimer');
            const next = { todayCount: (stats && stats.todayCount) || 0, averageDuration: (stats && stats.averageDuration) || 0 };
            this._statsTimer = setTimeout(() => {
                this._statsTimer = null;
                const drawn = this._drawnStats;
                if (drawn && drawn.todayCount === next.todayCount && drawn.averageDuration === next.averageDuration) {
                    return;
                }
                this._drawnStats = next;
                all('.stat-today-count').forEach((target) => {
                    target.textContent = String(next.todayCount);
                });
                all('.stat-average-duration').forEach((target) => {
                    target.textContent = durationText(next.averageDuration);
                });
            }, REDRAW_DELAY_MS);
        }

        _cancel(name) {
            if (this[name] !== null) {
                clearTimeout(this[name]);
                this[name] = null;
            }
        }

        cleanup() {
            this._cancel('_sessionTimer');
            this._cancel('_historyTimer');
            this._cancel('_statsTimer');
            if (this._ageTimer !== null) {
                clearInterval(this._ageTimer);
                this._ageTimer = null;
            }
        }
    }

    Session.UIRenderer = UIRenderer;
})();
