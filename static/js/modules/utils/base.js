/**
 * The helpers every page script shares, loaded before all of them
 * (`Brisel.Utils`: `tr`, `byId`, `apiUrl`, `originUrl`, `debounce`, `escapeHtml`,
 * `escapeText`, `errorText`, `createLogger`, `toast`, `getCurrentLanguage`,
 * `fetchCurrentSession`, and the page's key: `pageToken`, `withToken`,
 * `checkKeyRefused`, `showKeyRefused`). Every address of the page's own server is built with
 * `apiUrl` or `originUrl`, which add the key.
 *
 * A script takes them once at its load (`const { tr, byId } =
 * Brisel.Utils;`); `utils.js`, the DOM, time and status helpers add their
 * members to the same object later. Nothing here needs another script at
 * load time: the translation manager, the logger class and the toast are
 * looked up when a helper is called, so a helper called before they exist
 * falls back to the built-in text, the console, or nothing.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const Utils = (Brisel.Utils = Brisel.Utils || {});

    const DEFAULT_LANGUAGE = 'zh-TW';
    const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

    function translator() {
        const manager = window.i18nManager;
        return manager && typeof manager.t === 'function' ? manager : null;
    }

    /** The page's current language, "zh-TW" without a translation manager. */
    function getCurrentLanguage() {
        const manager = window.i18nManager;
        if (manager && typeof manager.getCurrentLanguage === 'function') {
            return manager.getCurrentLanguage();
        }
        return DEFAULT_LANGUAGE;
    }

    /**
     * The translation of `key`, else `fallback` (else the key itself). With
     * `params` the translation fills its markers, and so do the `{name}`
     * markers of the fallback.
     */
    function tr(key, fallback, params) {
        const manager = translator();
        if (manager) {
            const value = params ? manager.t(key, params) : manager.t(key, fallback);
            if (typeof value === 'string' && value !== '' && value !== key) {
                return value;
            }
        }
        let text = fallback === undefined ? key : fallback;
        if (params && typeof text === 'string') {
            for (const name of Object.keys(params)) {
                text = text.split('{' + name + '}').join(String(params[name]));
            }
        }
        return text;
    }

    /** The element with that id, or null (also where there is no document). */
    function byId(id) {
        return typeof document !== 'undefined' && document && typeof document.getElementById === 'function'
            ? document.getElementById(id)
            : null;
    }

    /**
     * The server's key, from the page's own address (`?token=`). The server
     * takes it with every request and on the socket; nothing the browser
     * keeps by itself opens the server, so the page adds it each time.
     */
    function pageToken() {
        try {
            return new URLSearchParams((window.location && window.location.search) || '').get('token') || '';
        } catch (e) {
            return '';
        }
    }

    /** `url` with the page's key added to its query (as it is where the page has none). */
    function withToken(url) {
        const token = pageToken();
        if (!token) {
            return url;
        }
        const hash = url.indexOf('#');
        const base = hash === -1 ? url : url.slice(0, hash);
        const fragment = hash === -1 ? '' : url.slice(hash);
        const joiner = base.indexOf('?') === -1 ? '?' : base.endsWith('?') || base.endsWith('&') ? '' : '&';
        return base + joiner + 'token=' + encodeURIComponent(token) + fragment;
    }

    function pageOrigin() {
        try {
            return window.location && window.location.origin && window.location.origin !== 'null' ? window.location.origin : '';
        } catch (e) {
            return '';
        }
    }

    /**
     * The page's origin followed by `path` and the page's key (only the
     * path where the page has no origin).
     */
    function originUrl(path) {
        return withToken(pageOrigin() + path);
    }

    let keyRefused = null; // the answer of checkKeyRefused, once it is known

    /**
     * Says on the page, once, that the server refuses its key (a page left
     * open while its server ended and another one took the port): the page
     * must be opened again from the new address.
     */
    function showKeyRefused() {
        if (typeof document === 'undefined' || !document.body || byId('keyRefusedNotice')) {
            return;
        }
        const box = document.createElement('div');
        box.id = 'keyRefusedNotice';
        box.className = 'key-refused-notice';
        box.setAttribute('role', 'alert');
        const title = document.createElement('strong');
        title.textContent = tr('accessRefused.title', '此地址缺少访问密钥');
        const body = document.createElement('p');
        body.textContent = tr('accessRefused.body', '打开此页面的地址缺少它的密钥，或者密钥属于一个已经结束的服务器。请重新打开页面：等 AI 助手下一次调用时会自动打开，也可以打开程序启动时输出的地址（带有 ?token= 的那一行）。');
        box.append(title, body);
        document.body.prepend(box);
    }

    /**
     * Whether the server refuses the page's key (403 on a route every page
     * may ask); says so on the page when it does. Asked once.
     */
    async function checkKeyRefused() {
        if (keyRefused !== null) {
            return keyRefused;
        }
        try {
            const response = await fetch(originUrl('/api/session-status'), { cache: 'no-store' });
            if (response.status === 403) {
                keyRefused = true;
                showKeyRefused();
            }
        } catch (e) {
            // No server at all: nothing to say yet.
        }
        return keyRefused === true;
    }

    /**
     * Address of a route of the page's own server: the page's origin, the
     * path, `lang=` with the current language, then the extra query values.
     */
    function apiUrl(path, query) {
        const params = new URLSearchParams();
        params.set('lang', getCurrentLanguage());
        if (query) {
            for (const [name, value] of Object.entries(query)) {
                if (value !== undefined && value !== null) {
                    params.set(name, String(value));
                }
            }
        }
        return withToken(pageOrigin() + path + '?' + params.toString());
    }

    /**
     * Trailing debounce: runs once, with the last call's arguments and `this`,
     * after `wait` ms without calls. With `immediate` it runs on the first call
     * of a burst instead and never at its end. `cancel()` drops a pending run.
     */
    function debounce(fn, wait, immediate) {
        let timer = null;
        function debounced(...args) {
            const context = this;
            const callNow = immediate && timer === null;
            if (timer !== null) {
                clearTimeout(timer);
            }
            timer = setTimeout(() => {
                timer = null;
                if (!immediate) {
                    fn.apply(context, args);
                }
            }, wait);
            if (callNow) {
                fn.apply(context, args);
            }
        }
        debounced.cancel = function () {
            if (timer !== null) {
                clearTimeout(timer);
                timer = null;
            }
        };
        return debounced;
    }

    /** A text with the HTML special characters escaped; other values as they are. */
    function escapeHtml(text) {
        if (typeof text !== 'string') {
            return text;
        }
        return text.replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
    }

    /** Any value as escaped HTML text: null and undefined become ''. */
    function escapeText(value) {
        return escapeHtml(value === null || value === undefined ? '' : String(value));
    }

    /** The message of a caught error, or the thrown value as text. */
    function errorText(error) {
        return error && error.message ? error.message : String(error);
    }

    /** A page logger for the module, or the console where the logger script is missing. */
    function createLogger(moduleName) {
        if (typeof Brisel.Logger === 'function') {
            try {
                return new Brisel.Logger({ moduleName });
            } catch (e) {
                // fall through to the console
            }
        }
        return console;
    }

    /** A toast through `Brisel.Utils.showMessage` (utils.js); nothing before it has loaded. */
    function toast(message, type, duration) {
        if (typeof Utils.showMessage === 'function') {
            Utils.showMessage(message, type, duration);
        }
    }

    // The page's last current-session reply and its entity tag. The load card
    // and the after-submit poll ask every few seconds; when nothing changed
    // the server answers 304 without a body and the reply kept is given
    // again, so a page showing a 5 MB summary does not fetch it each time.
    const currentSession = { tag: null, data: null };

    /**
     * The current-session route's reply, `{ data, changed }` (`changed`
     * false: the server said it is the reply given last time); throws on a
     * failed request.
     */
    async function fetchCurrentSession() {
        const known = currentSession.tag !== null && currentSession.data !== null;
        const response = await fetch(apiUrl('/api/current-session'), {
            cache: 'no-store',
            headers: known ? { 'If-None-Match': currentSession.tag } : {},
        });
        if (response.status === 304 && known) {
            await response.text();  // empty; a body left unread counts as an aborted request
            return { data: currentSession.data, changed: false };
        }
        if (!response.ok) {
            throw new Error('HTTP ' + response.status);
        }
        const data = await response.json();
        currentSession.tag = response.headers.get('ETag');
        currentSession.data = data;
        return { data, changed: true };
    }

    Object.assign(Utils, {
        tr,
        byId,
        originUrl,
        pageToken,
        withToken,
        showKeyRefused,
        checkKeyRefused,
        apiUrl,
        buildApiUrl: apiUrl,
        debounce,
        escapeHtml,
        escapeText,
        errorText,
        createLogger,
        toast,
        getCurrentLanguage,
        fetchCurrentSession,
    });
})();
