/**
 * The summary-history pager of the feedback page (`Brisel.HistoryPager`,
 * the buttons ◀ and ▶ at the right of the tab bar).
 *
 * It loads the project's archived exchanges (GET /api/summary-history)
 * and pages through them: an archived summary is drawn in place of the
 * current one (the UI manager keeps the current one), its answer is shown
 * read-only in the text box and its pictures as thumbnails. What the box
 * held when paging left the current request is kept and put back when the
 * pager comes back to it. The page's start-up (`page/startup.js`) starts it
 * once the controller is up; the controller reloads it for each new request
 * through `window.refreshSummaryHistory`.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, originUrl } = Brisel.Utils;

    // viewingIndex -1 is the current summary; 0.. index the archived exchanges, oldest first.
    const nav = {
        history: [],
        currentSummary: '',
        currentFeedback: '',
        currentImages: [],
        viewingIndex: -1,
        bound: false,
        // What the box held when paging left the current request; back at
        // the current request it is put back.
        draft: null,
    };

    // Back to the current request: the draft returns to the box, the
    // attached images to the previews.
    function leave() {
        if (nav.viewingIndex === -1 && !nav.draft) return;
        nav.viewingIndex = -1;
        showEntry(-1);
        update();
    }

    function keepDraft() {
        if (nav.draft) return;
        const feedbackEl = byId('combinedFeedbackText');
        nav.draft = { text: feedbackEl ? feedbackEl.value : '' };
    }

    function restoreDraft() {
        const draft = nav.draft;
        nav.draft = null;
        const feedbackEl = byId('combinedFeedbackText');
        if (feedbackEl) {
            feedbackEl.readOnly = false;
            if (draft) feedbackEl.value = draft.text;
        }
        const app = window.feedbackApp;
        const uploads = app && app.imageHandler && app.imageHandler.fileUploadManager;
        if (uploads && typeof uploads.updateAllPreviews === 'function') {
            uploads.updateAllPreviews();
        }
    }

    async function load() {
        let data;
        try {
            const response = await fetch(originUrl('/api/summary-history'));
            if (!response.ok) {
                throw new Error('HTTP ' + response.status);
            }
            data = await response.json();
        } catch (err) {
            console.error('[history] 加载摘要历史失败:', err);
            return;
        }
        if (!data || typeof data !== 'object') {
            console.error('[history] 摘要历史的回复无法读取');
            return;
        }
        nav.history = Array.isArray(data.history) ? data.history : [];
        nav.currentSummary = data.current_summary || '';
        nav.currentFeedback = data.current_feedback || '';
        nav.currentImages = Array.isArray(data.current_images) ? data.current_images : [];
        if (nav.viewingIndex !== -1 || nav.draft) {
            nav.viewingIndex = -1;
            showEntry(-1);
        }
        update();
        if (!nav.bound) {
            const prev = byId('prevHistoryBtn');
            const next = byId('nextHistoryBtn');
            if (prev) prev.addEventListener('click', showPrevious);
            if (next) next.addEventListener('click', showNext);
            nav.bound = true;
        }
    }

    /** Draws the bar: hidden without history, else the counter and the buttons. */
    function update() {
        const bar = byId('tabHistoryNav');
        const counter = byId('historyCounter');
        const prev = byId('prevHistoryBtn');
        const next = byId('nextHistoryBtn');
        if (!bar) return;
        const total = nav.history.length;
        if (total === 0) {
            bar.style.display = 'none';
            return;
        }
        bar.style.display = 'flex';
        if (nav.viewingIndex === -1) {
            if (counter) {
                counter.textContent = tr('summaryHistory.latest', '最新 ({index}/{total})', { index: total + 1, total: total + 1 });
                counter.classList.remove('viewing-history');
            }
            if (prev) prev.disabled = false;
            if (next) next.disabled = true;
        } else {
            const displayIndex = nav.viewingIndex + 1;
            if (counter) {
                counter.textContent = tr('summaryHistory.viewing', '历史 {index}/{total}', { index: displayIndex, total: total + 1 });
                counter.classList.add('viewing-history');
            }
            if (prev) prev.disabled = nav.viewingIndex === 0;
            if (next) next.disabled = false;
        }
    }

    function showPrevious() {
        const total = nav.history.length;
        if (nav.viewingIndex === -1) {
            if (total === 0) return;
            nav.viewingIndex = total - 1;
        } else if (nav.viewingIndex > 0) {
            nav.viewingIndex -= 1;
        }
        showEntry(nav.viewingIndex);
        update();
    }

    function showNext() {
        const total = nav.history.length;
        if (nav.viewingIndex === -1) {
            return;
        } else if (nav.viewingIndex < total - 1) {
            nav.viewingIndex += 1;
        } else {
            nav.viewingIndex = -1;
        }
        showEntry(nav.viewingIndex);
        update();
    }

    function formatSize(size) {
        const bytes = Number(size) || 0;
        return bytes > 1024 ? Math.round(bytes / 1024) + 'KB' : bytes + 'B';
    }

    function thumbnail(image) {
        const item = document.createElement('div');
        item.className = 'image-preview-item';
        item.style.cssText = 'display:inline-block;position:relative;margin:4px;';
        const img = document.createElement('img');
        img.src = image.data || '';
        img.alt = image.name || 'image';
        img.title = (image.name || 'image') + ' (' + formatSize(image.size) + ')';
        img.style.cssText = 'max-width:120px;max-height:120px;width:auto;height:auto;'
            + 'border-radius:8px;border:1px solid var(--border-color);';
        item.appendChild(img);
        return item;
    }

    function showEntry(index) {
        const entry = index >= 0 ? nav.history[index] : null;
        const summary = entry ? (entry.summary || '') : nav.currentSummary;
        const app = window.feedbackApp;
        const summaryEl = byId('combinedSummaryContent');
        if (app && app.uiManager && typeof app.uiManager.showArchivedSummary === 'function') {
            // The current request's summary stays with the page's controller.
            if (entry) {
                app.uiManager.showArchivedSummary(summary);
            } else {
                app.uiManager.showCurrentSummary();
            }
        } else if (summaryEl && Brisel.SummaryView) {
            summaryEl.innerHTML = Brisel.SummaryView.plain(summary);
        }
        if (!entry) {
            restoreDraft();
            return;
        }

        keepDraft();
        const feedbackEl = byId('combinedFeedbackText');
        if (feedbackEl) {
            // An archived answer is shown, not edited: what is typed belongs to the current request.
            feedbackEl.value = entry.feedback || '';
            feedbackEl.readOnly = true;
        }
        const preview = byId('combinedImagePreviewContainer');
        if (preview) {
            preview.innerHTML = '';
            const images = Array.isArray(entry.images) ? entry.images : [];
            images.forEach((image) => preview.appendChild(thumbnail(image)));
        }
    }

    Brisel.HistoryPager = {
        load,
        update,
        leave,
        isViewing: () => nav.viewingIndex !== -1,
    };
    window.initSummaryHistoryNav = load;
    window.refreshSummaryHistory = load;
    window.leaveSummaryHistory = leave;
    window.isViewingSummaryHistory = Brisel.HistoryPager.isViewing;
})();
