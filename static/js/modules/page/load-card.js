/**
 * The session load card of the feedback page (`Brisel.LoadCard`, above the
 * AI summary): how long the agent's conversation has grown, from the
 * current-session route's `interaction_count`, `economy_level` and
 * `continuation_recommended`, and a button that copies a continuation
 * text for a new conversation when one is recommended.
 *
 * The page's start-up (`page/startup.js`) draws it once the controller is
 * up, from the session the controller's start-up already asked for, and
 * then every 3 s; the reply it shows already (kept by the page while the
 * server says nothing changed) is not drawn again. A failed request leaves the card as it was.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId, toast, fetchCurrentSession } = Brisel.Utils;

    // The last load the server reported; drawn again when the language changes.
    let economy = null;

    function elements() {
        const card = byId('sessionEconomyCard');
        const title = byId('sessionEconomyTitle');
        const text = byId('sessionEconomyText');
        const copyBtn = byId('copyContinuationSummaryBtn');
        return card && title && text && copyBtn ? { card, title, text, copyBtn } : null;
    }

    async function refresh() {
        if (!elements()) return;
        // The first drawing uses what the start-up already asked.
        const app = window.feedbackApp;
        let data = app && typeof app.takeLoadSession === 'function' ? app.takeLoadSession() : null;
        if (data) {
            economy = data;
            draw();
            return;
        }
        try {
            ({ data } = await fetchCurrentSession());
        } catch (err) {
            console.error('[load-card] 刷新会话负载失败:', err);
            return;
        }
        if (data === economy) {
            return;  // the reply the card shows (the page's other polls share it)
        }
        economy = data || {};
        draw();
    }

    function draw() {
        const el = elements();
        if (!economy || !el) return;
        const count = economy.interaction_count || 0;
        const level = economy.economy_level || 'low';
        const recommended = Boolean(economy.continuation_recommended);

        el.card.classList.add('visible');
        Array.prototype.slice.call(el.card.classList).forEach((cls) => {
            if (cls.indexOf('level-') === 0) el.card.classList.remove(cls);
        });
        el.card.classList.add('level-' + level);

        const params = { count };
        if (recommended) {
            el.title.textContent = tr('sessionEconomy.highTitle', '本轮会话负载偏高（第 {count} 轮）', params);
            el.text.textContent = tr('sessionEconomy.highText', '建议复制当前 AI 摘要并新开线程继续，能明显降低后续上下文雪球。');
            el.copyBtn.style.display = 'inline-block';
        } else if (level === 'medium') {
            el.title.textContent = tr('sessionEconomy.mediumTitle', '本轮会话负载中等（第 {count} 轮）', params);
            el.text.textContent = tr('sessionEconomy.mediumText', '还能继续，但如果任务继续扩大，建议尽量新开线程接续。');
            el.copyBtn.style.display = 'none';
        } else {
            el.title.textContent = tr('sessionEconomy.lowTitle', '本轮会话负载低（第 {count} 轮）', params);
            el.text.textContent = tr('sessionEconomy.lowText', '当前轮次较短，可以继续当前线程。');
            el.copyBtn.style.display = 'none';
        }
    }

    async function copyContinuation() {
        const summaryEl = byId('combinedSummaryContent');
        const summary = summaryEl ? summaryEl.textContent.trim() : '';
        const text = summary
            ? tr('sessionEconomy.continueWithSummary', '继续上一线程。以下是上一轮 AI 摘要，请基于此继续：') + '\n\n' + summary
            : tr('sessionEconomy.continueWithoutSummary', '继续上一线程：请基于上一轮 AI 摘要继续处理。');
        try {
            await navigator.clipboard.writeText(text);
            toast(tr('sessionEconomy.copied', '已复制接续摘要，可用于新开线程继续'), 'success', 3000);
        } catch (err) {
            console.error('[load-card] 复制接续摘要失败:', err);
        }
    }

    /** Binds the copy button once (its `data-bound` attribute marks it). */
    function bindCopy() {
        const copyBtn = byId('copyContinuationSummaryBtn');
        if (copyBtn && copyBtn.getAttribute('data-bound') !== 'true') {
            copyBtn.addEventListener('click', copyContinuation);
            copyBtn.setAttribute('data-bound', 'true');
        }
    }

    Brisel.LoadCard = { refresh, draw, bindCopy };
    window.refreshSessionEconomyCard = refresh;
})();
