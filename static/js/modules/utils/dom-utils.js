/**
 * Null-safe DOM helpers (`Brisel.Utils.DOM`, also `Brisel.DOMUtils`).
 *
 * Every helper that takes an element also accepts a selector text and
 * answers false, null or an empty list instead of throwing when the element
 * is missing or the selector is invalid.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { debounce } = Brisel.Utils;
    Brisel.Utils = Brisel.Utils || {};

    function warn(...args) {
        if (Brisel.logger && typeof Brisel.logger.warn === 'function') {
            Brisel.logger.warn(...args);
        } else if (typeof console !== 'undefined') {
            console.warn(...args);
        }
    }

    // Selector lookup and throttle live in utils.js (the waiting page loads
    // it without this file); it loads after this script, so they are looked
    // up on each call. The debounce is the shared one (utils/base.js).
    const safeQuerySelector = (selector, root) => Brisel.Utils.safeQuerySelector(selector, root);
    const throttle = (fn, limit) => Brisel.Utils.throttle(fn, limit);

    function safeQuerySelectorAll(selector, root) {
        const scope = root || (typeof document !== 'undefined' ? document : null);
        if (!scope || typeof selector !== 'string' || typeof scope.querySelectorAll !== 'function') {
            return [];
        }
        try {
            return Array.from(scope.querySelectorAll(selector));
        } catch (error) {
            warn('无效的选择器:', selector);
            return [];
        }
    }

    /** An element, or the first match of a selector text; null otherwise. */
    function resolve(target) {
        if (typeof target === 'string') {
            return safeQuerySelector(target);
        }
        return target && typeof target === 'object' ? target : null;
    }

    function safeSetTextContent(target, text) {
        const el = resolve(target);
        if (!el) {
            return false;
        }
        el.textContent = text === null || text === undefined ? '' : String(text);
        return true;
    }

    function safeSetInnerHTML(target, html) {
        const el = resolve(target);
        if (!el) {
            return false;
        }
        el.innerHTML = html === null || html === undefined ? '' : String(html);
        return true;
    }

    function safeAddClass(target, className) {
        const el = resolve(target);
        if (!el || !el.classList || !className) {
            return false;
        }
        el.classList.add(className);
        return true;
    }

    function safeRemoveClass(target, className) {
        const el = resolve(target);
        if (!el || !el.classList || !className) {
            return false;
        }
        el.classList.remove(className);
        return true;
    }

    function safeToggleClass(target, className, force) {
        const el = resolve(target);
        if (!el || !el.classList || !className) {
            return false;
        }
        if (typeof force === 'boolean') {
            el.classList.toggle(className, force);
        } else {
            el.classList.toggle(className);
        }
        return true;
    }

    function hasClass(target, className) {
        const el = resolve(target);
        return !!(el && el.classList && className && el.classList.contains(className));
    }

    function createElement(tag, options = {}) {
        if (typeof document === 'undefined') {
            return null;
        }
        let el;
        try {
            el = document.createElement(tag);
        } catch (error) {
            warn('无法创建元素:', tag);
            return null;
        }
        if (options.className) {
            el.className = options.className;
        }
        if (options.id) {
            el.id = options.id;
        }
        if (options.textContent !== undefined && options.textContent !== null) {
            el.textContent = String(options.textContent);
        } else if (options.innerHTML !== undefined && options.innerHTML !== null) {
            el.innerHTML = String(options.innerHTML);
        }
        if (options.attributes) {
            for (const [name, value] of Object.entries(options.attributes)) {
                el.setAttribute(name, String(value));
            }
        }
        if (options.styles) {
            for (const [name, value] of Object.entries(options.styles)) {
                el.style[name] = value;
            }
        }
        return el;
    }

    function safeRemoveElement(target) {
        const el = resolve(target);
        if (!el || !el.parentNode) {
            return false;
        }
        el.parentNode.removeChild(el);
        return true;
    }

    function clearElement(target) {
        const el = resolve(target);
        if (!el) {
            return false;
        }
        while (el.firstChild) {
            el.removeChild(el.firstChild);
        }
        return true;
    }

    function showElement(target) {
        const el = resolve(target);
        if (!el || !el.style) {
            return false;
        }
        el.style.display = '';
        return true;
    }

    function hideElement(target) {
        const el = resolve(target);
        if (!el || !el.style) {
            return false;
        }
        el.style.display = 'none';
        return true;
    }

    function toggleElement(target, show) {
        const el = resolve(target);
        if (!el || !el.style) {
            return false;
        }
        const visible = typeof show === 'boolean' ? show : el.style.display === 'none';
        return visible ? showElement(el) : hideElement(el);
    }

    function setAttribute(target, name, value) {
        const el = resolve(target);
        if (!el || !name) {
            return false;
        }
        el.setAttribute(name, value === undefined || value === null ? '' : String(value));
        return true;
    }

    function getAttribute(target, name) {
        const el = resolve(target);
        if (!el || !name) {
            return null;
        }
        return el.getAttribute(name);
    }

    function removeAttribute(target, name) {
        const el = resolve(target);
        if (!el || !name) {
            return false;
        }
        el.removeAttribute(name);
        return true;
    }

    function addEventListener(target, event, handler, options) {
        const el = resolve(target);
        if (!el || typeof el.addEventListener !== 'function' || typeof handler !== 'function') {
            return false;
        }
        el.addEventListener(event, handler, options);
        return true;
    }

    function removeEventListener(target, event, handler, options) {
        const el = resolve(target);
        if (!el || typeof el.removeEventListener !== 'function' || typeof handler !== 'function') {
            return false;
        }
        el.removeEventListener(event, handler, options);
        return true;
    }

    function getBoundingRect(target) {
        const el = resolve(target);
        if (!el || typeof el.getBoundingClientRect !== 'function') {
            return null;
        }
        return el.getBoundingClientRect();
    }

    function isElementInViewport(target) {
        const rect = getBoundingRect(target);
        if (!rect) {
            return false;
        }
        const height = window.innerHeight || (document.documentElement && document.documentElement.clientHeight) || 0;
        const width = window.innerWidth || (document.documentElement && document.documentElement.clientWidth) || 0;
        return rect.top >= 0 && rect.left >= 0 && rect.bottom <= height && rect.right <= width;
    }

    function scrollToElement(target, options = {}) {
        const el = resolve(target);
        if (!el || typeof el.scrollIntoView !== 'function') {
            return false;
        }
        el.scrollIntoView({
            behavior: options.behavior || 'smooth',
            block: options.block || 'center',
            inline: options.inline || 'nearest',
        });
        return true;
    }

    function wrapWithDebounce(obj, methodName, wait, immediate) {
        if (!obj || typeof obj[methodName] !== 'function') {
            return null;
        }
        const original = obj[methodName];
        obj[methodName] = debounce(original, wait, immediate);
        return original;
    }

    function wrapWithThrottle(obj, methodName, limit) {
        if (!obj || typeof obj[methodName] !== 'function') {
            return null;
        }
        const original = obj[methodName];
        obj[methodName] = throttle(original, limit);
        return original;
    }


    const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
        'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

    /** The elements of `root` Tab stops at, in document order (hidden ones left out). */
    function focusableIn(root) {
        return safeQuerySelectorAll(FOCUSABLE, root).filter((node) => !node.closest('[hidden]') && node.getClientRects().length > 0);
    }

    /**
     * Keeps the keyboard inside an open dialog: Tab and Shift+Tab wrap
     * round its controls, Escape calls `onEscape`. Returns the release,
     * which gives the focus back to what had it when the dialog opened
     * (when that is still on the page and the focus is in the dialog or
     * nowhere).
     */
    function holdFocus(dialog, onEscape) {
        const opener = typeof document !== 'undefined' ? document.activeElement : null;
        const onKey = (event) => {
            if (event.key === 'Escape' && typeof onEscape === 'function') {
                event.preventDefault();
                onEscape();
                return;
            }
            if (event.key !== 'Tab') {
                return;
            }
            const stops = focusableIn(dialog);
            if (stops.length === 0) {
                event.preventDefault();
                return;
            }
            const first = stops[0];
            const last = stops[stops.length - 1];
            const inside = dialog.contains(document.activeElement);
            if (event.shiftKey && (!inside || document.activeElement === first)) {
                event.preventDefault();
                last.focus();
            } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
                event.preventDefault();
                first.focus();
            }
        };
        document.addEventListener('keydown', onKey, true);
        let released = false;
        return () => {
            if (released) {
                return;
            }
            released = true;
            document.removeEventListener('keydown', onKey, true);
            const active = document.activeElement;
            const lost = !active || active === document.body || dialog.contains(active) || !active.isConnected;
            if (lost && opener && opener !== document.body && opener.isConnected && typeof opener.focus === 'function') {
                opener.focus();
            }
        };
    }

    const DOM = {
        focusableIn,
        holdFocus,
        safeQuerySelector,
        safeQuerySelectorAll,
        safeSetTextContent,
        safeSetInnerHTML,
        safeAddClass,
        safeRemoveClass,
        safeToggleClass,
        hasClass,
        createElement,
        safeRemoveElement,
        clearElement,
        showElement,
        hideElement,
        toggleElement,
        setAttribute,
        getAttribute,
        removeAttribute,
        addEventListener,
        removeEventListener,
        getBoundingRect,
        isElementInViewport,
        scrollToElement,
        debounce,
        throttle,
        wrapWithDebounce,
        wrapWithThrottle,
    };

    Brisel.Utils.DOM = DOM;
    Brisel.DOMUtils = DOM;
})();
