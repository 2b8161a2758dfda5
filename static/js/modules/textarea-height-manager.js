/**
 * Remembers the height the user drags a text box to (`Brisel.TextareaHeightManager`).
 *
 * A registered text area gets its stored height back when the page loads;
 * when its size changes, the new height is stored through the settings
 * manager once the resizing has rested for `debounceDelay` ms. Without
 * ResizeObserver the stored height is still applied, but never saved.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { byId } = Brisel.Utils;

    const DEFAULT_DEBOUNCE_MS = 500;
    const DEFAULT_MIN_HEIGHT = 150;

    function log() {
        return Brisel.logger || console;
    }

    function computedMinHeight(element) {
        let value = NaN;
        try {
            if (typeof window.getComputedStyle === 'function') {
                value = parseFloat(window.getComputedStyle(element).minHeight);
            }
        } catch (error) {
            value = NaN;
        }
        return Number.isFinite(value) && value > 0 ? value : DEFAULT_MIN_HEIGHT;
    }

    function measuredHeight(element) {
        const height = Math.round(Number(element.offsetHeight));
        return Number.isFinite(height) && height > 0 ? height : null;
    }

    class TextareaHeightManager {
        constructor(options = {}) {
            this.settingsManager = options.settingsManager || null;
            const delay = Number(options.debounceDelay);
            this.debounceDelay = Number.isFinite(delay) && delay >= 0 ? delay : DEFAULT_DEBOUNCE_MS;
            this.registeredTextareas = new Map();
            this.resizeObserver = null;
            this.debounceTimers = new Map();
        }

        initialize() {
            if (this.resizeObserver || typeof window.ResizeObserver !== 'function') {
                return this;
            }
            this.resizeObserver = new window.ResizeObserver((entries) => {
                for (const entry of entries) {
                    this._sizeChanged(entry.target);
                }
            });
            return this;
        }

        /** Applies the stored height and starts watching; false when the id names no text area. */
        registerTextarea(elementId, settingKey) {
            const element = byId(elementId);
            if (!element || String(element.tagName).toLowerCase() !== 'textarea' || !settingKey) {
                return false;
            }
            if (this.registeredTextareas.has(element)) {
                this.unregisterTextarea(elementId);
            }
            const stored = this.settingsManager && typeof this.settingsManager.get === 'function' ? this.settingsManager.get(settingKey) : null;
            if (typeof stored === 'number' && Number.isFinite(stored) && stored > 0) {
                element.style.height = Math.max(stored, computedMinHeight(element)) + 'px';
            }
            this.registeredTextareas.set(element, { elementId, settingKey, lastHeight: measuredHeight(element) });
            if (this.resizeObserver) {
                this.resizeObserver.observe(element);
            }
            return true;
        }

        unregisterTextarea(elementId) {
            for (const [element, info] of this.registeredTextareas) {
                if (info.elementId !== elementId) {
                    continue;
                }
                if (this.resizeObserver) {
                    this.resizeObserver.unobserve(element);
                }
                this._cancelTimer(info.settingKey);
                this.registeredTextareas.delete(element);
            }
        }

        destroy() {
            for (const key of Array.from(this.debounceTimers.keys())) {
                this._cancelTimer(key);
            }
            if (this.resizeObserver) {
                this.resizeObserver.disconnect();
                this.resizeObserver = null;
            }
            this.registeredTextareas.clear();
        }

        _cancelTimer(key) {
            if (this.debounceTimers.has(key)) {
                clearTimeout(this.debounceTimers.get(key));
                this.debounceTimers.delete(key);
            }
        }

        _sizeChanged(element) {
            const info = this.registeredTextareas.get(element);
            if (!info) {
                return;
            }
            this._cancelTimer(info.settingKey);
            const timer = setTimeout(() => {
                this.debounceTimers.delete(info.settingKey);
                this._store(element, info);
            }, this.debounceDelay);
            this.debounceTimers.set(info.settingKey, timer);
        }

        _store(element, info) {
            const height = measuredHeight(element);
            // A hidden box measures 0: nothing to remember. A box first seen
            // hidden learns its height on its first showing without a save.
            if (height === null) {
                return;
            }
            if (info.lastHeight === null) {
                info.lastHeight = height;
                return;
            }
            if (height === info.lastHeight) {
                return;
            }
            info.lastHeight = height;
            if (this.settingsManager && typeof this.settingsManager.set === 'function') {
                try {
                    this.settingsManager.set(info.settingKey, height);
                } catch (error) {
                    log().warn('保存文本框高度失败:', error && error.message ? error.message : String(error));
                }
            }
        }
    }

    Brisel.TextareaHeightManager = TextareaHeightManager;
})();
