/**
 * Start-up of the feedback page (`initializeApp`): waits until the
 * Markdown libraries and the page's modules are there, creates the one
 * controller (`window.feedbackApp`, also `Brisel.app`) for the session id
 * the template gave this script (`data-session-id`), and once it is up
 * starts the summary-history pager and the session load card.
 *
 * A missing library or module makes it try again every 100 ms, without
 * end; the page stays usable as markup meanwhile. An error of the start-up
 * itself is logged and leaves the page as it is.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { byId } = Brisel.Utils;

    const SCRIPT = document.currentScript;
    const SESSION_ID = SCRIPT && SCRIPT.dataset ? SCRIPT.dataset.sessionId || '' : '';
    const REQUIRED_MODULES = [
        'Brisel', 'Brisel.Logger', 'Brisel.Utils', 'Brisel.DOMUtils', 'Brisel.TimeUtils',
        'Brisel.StatusUtils', 'Brisel.ConnectionMonitor', 'Brisel.SessionManager', 'Brisel.FeedbackApp',
        'Brisel.HistoryPager', 'Brisel.LoadCard',
    ];
    const RETRY_MS = 100;
    const EXTRAS_DELAY_MS = 100;
    const LOAD_CARD_INTERVAL_MS = 3000;
    const WARNING_REPEAT_MS = 10000;

    function resolvePath(path) {
        return path.split('.').reduce((obj, key) => (obj ? obj[key] : undefined), window);
    }

    // The same warning every 100 ms would drown the console: repeat it only
    // when the set of missing pieces changes, or every ten seconds.
    let lastWarning = '';
    let lastWarningAt = 0;
    function warnWaiting(text) {
        const now = Date.now();
        if (text !== lastWarning || now - lastWarningAt >= WARNING_REPEAT_MS) {
            console.warn(text);
            lastWarning = text;
            lastWarningAt = now;
        }
    }

    async function initializeApp() {
        if (typeof window.marked === 'undefined' || typeof window.DOMPurify === 'undefined') {
            warnWaiting('[init] waiting for marked and DOMPurify');
            setTimeout(initializeApp, RETRY_MS);
            return;
        }
        const missing = REQUIRED_MODULES.filter((path) => !resolvePath(path));
        if (missing.length > 0) {
            warnWaiting('[init] waiting for modules: ' + missing.join(', '));
            setTimeout(initializeApp, RETRY_MS);
            return;
        }
        try {
            if (window.i18nManager) {
                await window.i18nManager.init();
            }
            const app = new Brisel.FeedbackApp(SESSION_ID);
            window.feedbackApp = app;
            await app.init();
            if (app.sessionManager) {
                Brisel.app = app;
            }
            setTimeout(() => {
                try {
                    startPageExtras(app);
                } catch (err) {
                    console.error('[init] 初始化失败:', err);
                }
            }, EXTRAS_DELAY_MS);
        } catch (err) {
            console.error('[init] 初始化失败:', err);
        }
    }

    function startPageExtras(app) {
        const summaryEl = byId('combinedSummaryContent');
        if (app && app.uiManager && summaryEl && summaryEl.textContent.trim()) {
            app.uiManager.updateAISummaryContent(summaryEl.textContent);
        }
        Brisel.HistoryPager.load();
        Brisel.LoadCard.refresh();
        setInterval(Brisel.LoadCard.refresh, LOAD_CARD_INTERVAL_MS);
        Brisel.LoadCard.bindCopy();
    }

    window.initializeApp = initializeApp;
    // Texts drawn by the pager and the load card, again in the current language.
    window.redrawPageTexts = function () {
        Brisel.HistoryPager.update();
        Brisel.LoadCard.draw();
    };
    window.toggleStatsPanel = function () {
        const panel = byId('statsPanel');
        if (panel) {
            panel.classList.toggle('collapsed');
        }
    };

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', initializeApp);
    } else {
        initializeApp();
    }
})();
