/**
 * The AI summary of the feedback page (`Brisel.SummaryView`): Markdown
 * source to sanitised HTML through marked and DOMPurify, and the page's
 * one drawer of it into the summary elements.
 *
 * The script loads right after the two libraries and draws the summary the
 * template wrote at once, before the rest of the page's scripts have run:
 * it is what the user opened the page for. The last source's HTML is kept,
 * so drawing the same summary again (the controller does, at its start and
 * after each session message) neither parses nor sanitises it, and an
 * element that still shows it is left alone. The Markdown source is never
 * read back from the screen: the template's text is read once, before the
 * first drawing replaces it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { byId, escapeHtml } = Brisel.Utils;

    const SUMMARY_TARGETS = ['summaryContent', 'combinedSummaryContent'];

    const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'strong', 'em', 'code', 'pre', 'ul', 'ol', 'li',
        'blockquote', 'a', 'hr', 'del', 's', 'table', 'thead', 'tbody', 'tr', 'td', 'th'];
    const ALLOWED_ATTR = ['href', 'title', 'class', 'align', 'style', 'target', 'rel'];

    const CJK = '\\u4e00-\\u9fff\\u3000-\\u303f\\uff00-\\uffef';
    const CJK_BEFORE_URL = new RegExp('([' + CJK + '])(https?:\\/\\/)', 'g');
    const URL_BEFORE_CJK = new RegExp('(https?:\\/\\/[^\\s<>' + CJK + ']+)([' + CJK + '])', 'g');

    function openLinksOutside(html) {
        if (typeof document === 'undefined' || !document.createElement) {
            return html;
        }
        const holder = document.createElement('div');
        holder.innerHTML = html;
        if (typeof holder.querySelectorAll !== 'function') {
            return html;
        }
        holder.querySelectorAll('a[href]').forEach((link) => {
            const href = link.getAttribute('href') || '';
            if (href.indexOf('#') !== 0 && href.indexOf('javascript:') !== 0) {
                link.setAttribute('target', '_blank');
                link.setAttribute('rel', 'noopener noreferrer');
            }
        });
        return holder.innerHTML;
    }

    /** A summary as escaped plain text: each literal "\\n" and line break a <br>. */
    function plainHtml(text) {
        return escapeHtml(String(text).replace(/\\n/g, '\n')).replace(/\n/g, '<br>');
    }

    /** Markdown source to sanitised HTML; plain escaped text without the libraries. */
    function renderMarkdown(text, logger) {
        if (text === null || text === undefined || text === '') {
            return '';
        }
        let source = String(text).replace(/\\n/g, '\n');
        source = source.replace(CJK_BEFORE_URL, '$1 $2').replace(URL_BEFORE_CJK, '$1 $2');
        const plain = () => plainHtml(source);
        const marked = window.marked;
        const purify = window.DOMPurify;
        if (!marked || typeof marked.parse !== 'function' || !purify || typeof purify.sanitize !== 'function') {
            return plain();
        }
        try {
            const html = marked.parse(source, { breaks: true });
            const clean = purify.sanitize(html, {
                ALLOWED_TAGS,
                ALLOWED_ATTR,
                ALLOW_DATA_ATTR: false,
            });
            return openLinksOutside(clean);
        } catch (error) {
            (logger || console).warn('Markdown 渲染失败:', error && error.message ? error.message : String(error));
            return plain();
        }
    }

    // The template writes the summary as plain text, the Markdown source.
    let templateSummary = null;
    function templateSummarySource() {
        if (templateSummary === null) {
            const el = byId('combinedSummaryContent');
            templateSummary = el ? el.textContent : '';
        }
        return templateSummary;
    }

    // The last source and its HTML, what each element was given, and the text of what was drawn last.
    const drawer = { source: null, html: '', drawn: new WeakMap(), shownText: null };

    function drawSummary(source, logger) {
        if (drawer.source !== source) {
            drawer.html = renderMarkdown(source, logger);
            drawer.source = source;
        }
        let shown = null;
        SUMMARY_TARGETS.forEach((id) => {
            const el = byId(id);
            if (!el) {
                return;
            }
            const last = drawer.drawn.get(el);
            const intact = last && last.source === source && last.first === el.firstChild
                && last.last === el.lastChild && last.count === el.childNodes.length;
            if (!intact) {
                el.innerHTML = drawer.html;
                drawer.drawn.set(el, { source, first: el.firstChild, last: el.lastChild, count: el.childNodes.length, text: el.textContent });
            }
            if (shown === null) {
                shown = drawer.drawn.get(el).text;
            }
        });
        drawer.shownText = shown;
    }

    Brisel.SummaryView = {
        render: renderMarkdown,
        plain: plainHtml,
        draw: drawSummary,
        templateSource: templateSummarySource,
        /** The text content of the summary drawn last, or null before the first drawing. */
        shownText: () => drawer.shownText,
    };

    if (byId('combinedSummaryContent')) {
        drawSummary(templateSummarySource(), null);
    }
})();
