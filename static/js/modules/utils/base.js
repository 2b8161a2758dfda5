/**
 * The helpers every page script shares, loaded before all of them
 * (`Brisel.Utils`: `tr`, `byId`, `apiUrl`, `originUrl`, `debounce`, `escapeHtml`,
 * `escapeText`, `errorText`, `createLogger`, `toast`, `getCurrentLanguage`,
 * `setSwitch`).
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

    /** The page's origin followed by `path` (only the path where the page has no origin). */
    function originUrl(path) {
        let origin = '';
        try {
            origin = window.location && window.location.origin && window.location.origin !== 'null' ? window.location.origin : '';
        } catch (e) {
            origin = '';
        }
        return origin + path;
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
        return originUrl(path) + '?' + params.toString();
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

    /** Shows an on/off switch button on or off, to the eye (class `active`) and to a screen reader (`aria-checked`). */
    function setSwitch(button, on) {
        button.classList.toggle('active', Boolean(on));
        button.setAttribute('aria-checked', String(Boolean(on)));
    }

    Object.assign(Utils, {
        tr,
        setSwitch,
        byId,
        originUrl,
        apiUrl,
        buildApiUrl: apiUrl,
        debounce,
        escapeHtml,
        escapeText,
        errorText,
        createLogger,
        toast,
        getCurrentLanguage,
    });
})();
