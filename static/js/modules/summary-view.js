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
 *
 * A long summary is cut into pieces of about `PIECE_CHARS` at block
 * boundaries (a blank line; between list items or inside a paragraph at a
 * line end when no blank line came for long) and drawn piece by piece, in
 * slices of `SLICE_MS` that leave the page free between them: the first
 * piece at once, the next ones off the page until they are as many as
 * those shown, then on screen together. marked's time grows with the
 * square of a paragraph's length (it masks each code span by copying the
 * paragraph's text), so no piece is long enough for that to show. A
 * paragraph or list cut in two is joined again, the paragraph with the
 * line break the cut took. Fenced code is never cut, nor is a table;
 * reference definitions are given to every piece.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { byId, escapeHtml } = Brisel.Utils;

    // Characters of Markdown source per piece, and the main thread's time per slice of drawing.
    const PIECE_CHARS = 16 * 1024;
    const SLICE_MS = 12;

    const SUMMARY_TARGETS = ['summaryContent', 'combinedSummaryContent'];

    const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'strong', 'em', 'code', 'pre', 'ul', 'ol', 'li',
        'blockquote', 'a', 'hr', 'del', 's', 'table', 'thead', 'tbody', 'tr', 'td', 'th'];
    const ALLOWED_ATTR = ['href', 'title', 'class', 'align', 'style', 'target', 'rel'];

    const CJK = '\\u4e00-\\u9fff\\u3000-\\u303f\\uff00-\\uffef';
    const CJK_BEFORE_URL = new RegExp('([' + CJK + '])(https?:\\/\\/)', 'g');
    const URL_BEFORE_CJK = new RegExp('(https?:\\/\\/[^\\s<>' + CJK + ']+)([' + CJK + '])', 'g');

    const FENCE = /^ {0,3}(`{3,}|~{3,})/;
    const REFERENCE = /^ {0,3}\[[^\]\n]+\]:/;
    const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])[ \t]/;
    // A line that starts a block of its own or may belong to a table: no paragraph cut beside it.
    const NOT_PARAGRAPH = /^(?:[ \t]|#|>|[-*+][ \t]|\d{1,9}[.)][ \t]|[-=_*]{3,}|<|`{3}|~{3}|\[)|\|/;

    // A purifier of our own: its hook opens links outside the page, and no other script's use of DOMPurify sees it.
    let purifier = null;
    function purify() {
        const factory = window.DOMPurify;
        if (!factory || typeof factory.sanitize !== 'function') {
            return null;
        }
        if (purifier === null) {
            purifier = typeof factory === 'function' && factory.isSupported ? factory(window) : factory;
            purifier.addHook('afterSanitizeAttributes', (node) => {
                if (node.nodeName !== 'A' || !node.hasAttribute('href')) {
                    return;
                }
                const href = node.getAttribute('href') || '';
                if (href.indexOf('#') !== 0 && href.indexOf('javascript:') !== 0) {
                    node.setAttribute('target', '_blank');
                    node.setAttribute('rel', 'noopener noreferrer');
                }
            });
        }
        return purifier;
    }

    /** A summary as escaped plain text: each literal "\\n" and line break a <br>. */
    function plainHtml(text) {
        return escapeHtml(String(text).replace(/\\n/g, '\n')).replace(/\n/g, '<br>');
    }

    function prepare(text) {
        const source = String(text).replace(/\\n/g, '\n');
        return source.replace(CJK_BEFORE_URL, '$1 $2').replace(URL_BEFORE_CJK, '$1 $2');
    }

    /**
     * The pieces of a prepared source: `{ text, joins }`, where `joins` says
     * the piece goes on with the paragraph the one before it ended with.
     */
    function piecesOf(source) {
        if (source.length <= PIECE_CHARS) {
            return [{ text: source, joins: false }];
        }
        const lines = source.split('\n');
        const references = [];
        let fence = null;
        const fenceAt = [];
        for (let i = 0; i < lines.length; i++) {
            const line = lines[i];
            const open = FENCE.exec(line);
            if (fence !== null) {
                if (open && open[1][0] === fence[0] && open[1].length >= fence.length && line.trim() === open[1]) {
                    fence = null;
                }
                fenceAt.push(true);
                continue;
            }
            if (open) {
                fence = open[1];
            } else if (REFERENCE.test(line)) {
                references.push(line);
            }
            fenceAt.push(fence !== null);
        }
        const tail = references.length ? '\n\n' + references.join('\n') : '';
        const pieces = [];
        let start = 0;
        let size = 0;
        let joins = false;
        const cut = (end, nextJoins) => {
            pieces.push({ text: lines.slice(start, end).join('\n') + tail, joins });
            start = end;
            size = 0;
            joins = nextJoins;
        };
        // A blank line is the cut of choice; a list or a paragraph is cut only when none came for long.
        for (let i = 0; i + 1 < lines.length; i++) {
            size += lines[i].length + 1;
            if (size < PIECE_CHARS || fenceAt[i]) {
                continue;
            }
            const line = lines[i];
            const next = lines[i + 1];
            if (line.trim() === '') {
                if (next !== '' && !/^[ \t]/.test(next)) {
                    cut(i + 1, false);
                }
            } else if (size < 2 * PIECE_CHARS) {
                continue;
            } else if (LIST_ITEM.test(line) && LIST_ITEM.test(next)) {
                cut(i + 1, true);
            } else if (!NOT_PARAGRAPH.test(line) && !NOT_PARAGRAPH.test(next) && next.trim() !== '' && !line.includes('|')) {
                cut(i + 1, true);
            }
        }
        pieces.push({ text: lines.slice(start).join('\n') + tail, joins });
        return pieces;
    }

    /** One piece to sanitised HTML; null without the libraries. */
    function renderPiece(text) {
        const marked = window.marked;
        const purifying = purify();
        if (!marked || typeof marked.parse !== 'function' || !purifying) {
            return null;
        }
        const html = marked.parse(text, { breaks: true });
        return purifying.sanitize(html, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false });
    }

    /** `html` and then `part`, which goes on with the block `html` ends with (see `appendPiece`). */
    function joinedHtml(html, part) {
        const open = /^<(p|ul|ol)(?: start="\d+")?>/.exec(part);
        const close = open ? new RegExp('</' + open[1] + '>\\s*$').exec(html) : null;
        if (!close) {
            return html + part;
        }
        return html.slice(0, close.index) + (open[1] === 'p' ? '<br>' : '') + part.slice(open[0].length);
    }

    /** Markdown source to sanitised HTML; plain escaped text without the libraries. */
    function renderMarkdown(text, logger) {
        if (text === null || text === undefined || text === '') {
            return '';
        }
        const source = prepare(text);
        try {
            let html = '';
            for (const piece of piecesOf(source)) {
                const part = renderPiece(piece.text);
                if (part === null) {
                    return plainHtml(source);
                }
                html = piece.joins ? joinedHtml(html, part) : html + part;
            }
            return html;
        } catch (error) {
            (logger || console).warn('Markdown 渲染失败:', error && error.message ? error.message : String(error));
            return plainHtml(source);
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

    // The last source, as marked is given it (`prepared`), its pieces and the
    // HTML of those made so far (`plain`: the libraries failed, the whole
    // source as text), what each element was given (`drawn`), and the
    // elements still being drawn (`jobs`: the next piece, and the pieces made
    // for it but not yet on screen, in a fragment of their own).
    const drawer = {
        source: null, prepared: '', pieces: [], html: [], plain: null, logger: null,
        drawn: new WeakMap(), jobs: new Map(), shownEl: null, shownText: null, scheduled: false,
    };

    function intact(el, record) {
        return record && record.first === el.firstChild && record.last === el.lastChild && record.count === el.childNodes.length;
    }

    function remember(el, complete) {
        const record = { source: drawer.source, first: el.firstChild, last: el.lastChild, count: el.childNodes.length, text: null };
        if (complete) {
            record.text = el.textContent;
        }
        drawer.drawn.set(el, record);
    }

    // The blocks a cut may split; a cut paragraph takes a line break where it was cut.
    const JOINED = { P: true, UL: true, OL: true };

    /** Moves `content` to the end of `into`, its first block going on with the last one of `into` when `joins`. */
    function appendJoined(into, content, joins) {
        const first = content.firstElementChild;
        const last = into.lastElementChild;
        if (joins && first && last && first.nodeName === last.nodeName && JOINED[first.nodeName]
            && content.firstChild === first && into.lastChild === last) {
            if (first.nodeName === 'P') {
                last.appendChild(document.createElement('br'));
            }
            while (first.firstChild) {
                last.appendChild(first.firstChild);
            }
            first.remove();
        }
        into.appendChild(content);
    }

    /** The made piece `index` as nodes. */
    function pieceNodes(index) {
        const holder = document.createElement('template');
        holder.innerHTML = drawer.html[index];
        return holder.content;
    }

    function fail(error) {
        (drawer.logger || console).warn('Markdown 渲染失败:', error && error.message ? error.message : String(error));
        drawer.plain = plainHtml(drawer.prepared);
    }

    /**
     * Brings `el` up to the pieces made so far. Made pieces gather off the
     * page and go on screen together once they are as many as those shown
     * (or are the last): each time the page lays the summary out, it has
     * twice as much, so the laying out costs about twice what one would.
     */
    function advance(el, job) {
        if (drawer.plain !== null) {
            el.innerHTML = drawer.plain;
            return true;
        }
        for (; job.made < drawer.html.length; job.made++) {
            if (job.held === null) {
                job.held = document.createDocumentFragment();
                job.heldJoins = drawer.pieces[job.made].joins;
            }
            appendJoined(job.held, pieceNodes(job.made), drawer.pieces[job.made].joins);
        }
        const complete = job.made === drawer.pieces.length;
        if (job.held !== null && (complete || job.made - job.shown >= Math.max(1, job.shown))) {
            appendJoined(el, job.held, job.heldJoins);
            job.held = null;
            job.shown = job.made;
        }
        return complete;
    }

    /** Draws for at most `SLICE_MS` and schedules the rest. */
    function pump() {
        drawer.scheduled = false;
        const until = performance.now() + SLICE_MS;
        for (;;) {
            for (const [el, job] of Array.from(drawer.jobs)) {
                if (!intact(el, drawer.drawn.get(el))) {
                    drawer.jobs.delete(el);  // written over by someone else meanwhile
                    continue;
                }
                const shown = job.shown;
                const complete = advance(el, job);
                if (complete) {
                    drawer.jobs.delete(el);
                }
                if (complete || job.shown !== shown) {
                    remember(el, complete);
                }
            }
            if (drawer.jobs.size === 0 || performance.now() >= until) {
                break;
            }
            try {
                const html = renderPiece(drawer.pieces[drawer.html.length].text);
                if (html === null) {
                    drawer.plain = plainHtml(drawer.prepared);
                } else {
                    drawer.html.push(html);
                }
            } catch (error) {
                fail(error);
            }
        }
        if (drawer.jobs.size > 0) {
            schedule();
        }
    }

    // The next slice after the browser's pending work (input, painting), without the timers' clamping.
    let channel = null;
    function schedule() {
        if (drawer.scheduled) {
            return;
        }
        drawer.scheduled = true;
        if (typeof MessageChannel === 'function') {
            if (channel === null) {
                channel = new MessageChannel();
                channel.port1.onmessage = pump;
            }
            channel.port2.postMessage(null);
        } else {
            setTimeout(pump, 0);
        }
    }

    function drawSummary(source, logger) {
        const text = source === null || source === undefined ? '' : String(source);
        drawer.logger = logger || null;
        if (drawer.source !== text) {
            drawer.source = text;
            drawer.prepared = prepare(text);
            drawer.pieces = text === '' ? [] : piecesOf(drawer.prepared);
            drawer.html = [];
            drawer.plain = null;
            drawer.jobs.clear();
        }
        drawer.shownEl = null;
        SUMMARY_TARGETS.forEach((id) => {
            const el = byId(id);
            if (!el) {
                return;
            }
            if (drawer.shownEl === null) {
                drawer.shownEl = el;
            }
            if (!el.classList.contains('summary-drawn')) {
                el.classList.add('summary-drawn');  // from now on laid out (styles.css)
            }
            const last = drawer.drawn.get(el);
            if (!(last && last.source === text && intact(el, last))) {
                el.innerHTML = '';
                remember(el, drawer.pieces.length === 0);
                if (drawer.pieces.length > 0) {
                    drawer.jobs.set(el, { made: 0, shown: 0, held: null, heldJoins: false });
                }
            }
        });
        pump();
    }

    /** The text content of the summary drawn last, or null before the first drawing. */
    function shownText() {
        const el = drawer.shownEl;
        const record = el ? drawer.drawn.get(el) : null;
        if (!record) {
            return drawer.shownText;
        }
        if (record.text === null && intact(el, record)) {
            record.text = el.textContent;  // still being drawn: what is on screen so far
        }
        drawer.shownText = record.text;
        return drawer.shownText;
    }

    Brisel.SummaryView = {
        render: renderMarkdown,
        plain: plainHtml,
        draw: drawSummary,
        templateSource: templateSummarySource,
        shownText,
        /** Whether a summary is still being drawn piece by piece. */
        drawing: () => drawer.jobs.size > 0,
    };

    if (byId('combinedSummaryContent')) {
        drawSummary(templateSummarySource(), null);
    }
})();
