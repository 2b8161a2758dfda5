/**
 * Prompt templates (`Brisel.Prompt.PromptManager`): reusable answer texts
 * kept in the page settings under `promptSettings`, with the rules for
 * adding, editing, deleting, using and marking one prompt for auto-submit.
 *
 * Every change stores the whole `promptSettings` object with one `set`
 * (one settings save) and then calls the matching callbacks. Rule
 * violations are thrown as errors whose message is shown to the user.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const Prompt = (Brisel.Prompt = Brisel.Prompt || {});

    const SETTINGS_KEY = 'promptSettings';

    const ERR_EMPTY = '提示詞名稱和內容不能為空';
    const ERR_NAME_EXISTS = '提示詞名稱已存在';
    const ERR_NOT_FOUND = '找不到指定的提示詞';

    function defaultSettings() {
        return { prompts: [], lastUsedPromptId: null, promptCounter: 0 };
    }

    function clone(value) {
        return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
    }

    function text(value) {
        return value === null || value === undefined ? '' : String(value).trim();
    }

    function logger() {
        return Brisel.logger || console;
    }

    function timeOf(iso) {
        const ms = Date.parse(iso);
        return Number.isNaN(ms) ? 0 : ms;
    }

    class PromptManager {
        constructor(options = {}) {
            this.settingsManager = options.settingsManager || null;
            this.defaultPromptSettings = defaultSettings();
            this.currentPromptSettings = defaultSettings();
            this.promptsChangeCallbacks = [];
            this.lastUsedChangeCallbacks = [];
            if (typeof options.onPromptsChange === 'function') {
                this.promptsChangeCallbacks.push(options.onPromptsChange);
            }
            if (typeof options.onLastUsedChange === 'function') {
                this.lastUsedChangeCallbacks.push(options.onLastUsedChange);
            }
        }

        /** Loads the prompts from the settings; returns the manager. */
        init() {
            const loaded = defaultSettings();
            let stored = null;
            if (this.settingsManager && typeof this.settingsManager.get === 'function') {
                stored = this.settingsManager.get(SETTINGS_KEY, null);
            }
            if (stored && typeof stored === 'object') {
                if (Array.isArray(stored.prompts)) {
                    loaded.prompts = clone(stored.prompts);
                }
                if (stored.lastUsedPromptId) {
                    loaded.lastUsedPromptId = stored.lastUsedPromptId;
                }
                if (typeof stored.promptCounter === 'number' && Number.isFinite(stored.promptCounter)) {
                    loaded.promptCounter = stored.promptCounter;
                }
            }
            this.currentPromptSettings = loaded;
            return this;
        }

        addPromptsChangeCallback(callback) {
            if (typeof callback === 'function') {
                this.promptsChangeCallbacks.push(callback);
            }
        }

        addLastUsedChangeCallback(callback) {
            if (typeof callback === 'function') {
                this.lastUsedChangeCallbacks.push(callback);
            }
        }

        removePromptsChangeCallback(callback) {
            this.promptsChangeCallbacks = this.promptsChangeCallbacks.filter((cb) => cb !== callback);
        }

        removeLastUsedChangeCallback(callback) {
            this.lastUsedChangeCallbacks = this.lastUsedChangeCallbacks.filter((cb) => cb !== callback);
        }

        _prompts() {
            return this.currentPromptSettings.prompts;
        }

        _find(id) {
            return this._prompts().find((p) => p.id === id) || null;
        }

        _save() {
            if (!this.settingsManager || typeof this.settingsManager.set !== 'function') {
                return;
            }
            try {
                this.settingsManager.set(SETTINGS_KEY, clone(this.currentPromptSettings));
            } catch (error) {
                logger().error('保存提示詞失敗:', error && error.message ? error.message : String(error));
            }
        }

        _notifyPrompts() {
            const list = this.getAllPrompts();
            for (const callback of this.promptsChangeCallbacks.slice()) {
                try {
                    callback(list);
                } catch (error) {
                    logger().error('提示詞回呼失敗:', error && error.message ? error.message : String(error));
                }
            }
        }

        _notifyLastUsed(record) {
            for (const callback of this.lastUsedChangeCallbacks.slice()) {
                try {
                    callback(clone(record));
                } catch (error) {
                    logger().error('提示詞回呼失敗:', error && error.message ? error.message : String(error));
                }
            }
        }

        _changed() {
            this._save();
            this._notifyPrompts();
        }

        addPrompt(name, content) {
            const cleanName = text(name);
            const cleanContent = text(content);
            if (!cleanName || !cleanContent) {
                throw new Error(ERR_EMPTY);
            }
            if (this._prompts().some((p) => p.name === cleanName)) {
                throw new Error(ERR_NAME_EXISTS);
            }
            const settings = this.currentPromptSettings;
            settings.promptCounter = (Number(settings.promptCounter) || 0) + 1;
            const record = {
                id: 'prompt_' + settings.promptCounter + '_' + Date.now(),
                name: cleanName,
                content: cleanContent,
                createdAt: new Date().toISOString(),
                lastUsedAt: null,
                isAutoSubmit: false,
            };
            settings.prompts.push(record);
            this._changed();
            return clone(record);
        }

        updatePrompt(id, name, content) {
            const cleanName = text(name);
            const cleanContent = text(content);
            if (!cleanName || !cleanContent) {
                throw new Error(ERR_EMPTY);
            }
            const record = this._find(id);
            if (!record) {
                throw new Error(ERR_NOT_FOUND);
            }
            if (this._prompts().some((p) => p.id !== id && p.name === cleanName)) {
                throw new Error(ERR_NAME_EXISTS);
            }
            record.name = cleanName;
            record.content = cleanContent;
            this._changed();
            return clone(record);
        }

        deletePrompt(id) {
            const prompts = this._prompts();
            const index = prompts.findIndex((p) => p.id === id);
            if (index === -1) {
                throw new Error(ERR_NOT_FOUND);
            }
            const [removed] = prompts.splice(index, 1);
            if (this.currentPromptSettings.lastUsedPromptId === id) {
                this.currentPromptSettings.lastUsedPromptId = null;
            }
            this._changed();
            return clone(removed);
        }

        usePrompt(id) {
            const record = this._find(id);
            if (!record) {
                throw new Error(ERR_NOT_FOUND);
            }
            record.lastUsedAt = new Date().toISOString();
            this.currentPromptSettings.lastUsedPromptId = id;
            this._save();
            this._notifyLastUsed(record);
            return clone(record);
        }

        getAllPrompts() {
            return clone(this._prompts());
        }

        getPromptById(id) {
            const record = this._find(id);
            return record ? clone(record) : null;
        }

        getPromptByName(name) {
            const record = this._prompts().find((p) => p.name === name);
            return record ? clone(record) : null;
        }

        getLastUsedPrompt() {
            const id = this.currentPromptSettings.lastUsedPromptId;
            return id ? this.getPromptById(id) : null;
        }

        /**
         * The auto-submit prompt first, then the used prompts (most recent
         * first), then the never-used ones (newest first).
         */
        getPromptsSortedByUsage() {
            const rank = (p) => (p.isAutoSubmit ? 0 : p.lastUsedAt ? 1 : 2);
            return this.getAllPrompts().sort((a, b) => {
                const byRank = rank(a) - rank(b);
                if (byRank !== 0) {
                    return byRank;
                }
                if (a.lastUsedAt && b.lastUsedAt) {
                    return timeOf(b.lastUsedAt) - timeOf(a.lastUsedAt);
                }
                return timeOf(b.createdAt) - timeOf(a.createdAt);
            });
        }

        /**
         * Marks one prompt for auto-submit and clears the mark of the others.
         * An unknown id still leaves every mark cleared (and stored).
         */
        setAutoSubmitPrompt(id) {
            for (const p of this._prompts()) {
                p.isAutoSubmit = false;
            }
            const record = this._find(id);
            if (!record) {
                this._changed();
                throw new Error(ERR_NOT_FOUND);
            }
            record.isAutoSubmit = true;
            this._changed();
            return clone(record);
        }

        clearAutoSubmitPrompt() {
            for (const p of this._prompts()) {
                p.isAutoSubmit = false;
            }
            this._changed();
        }

        getAutoSubmitPrompt() {
            const record = this._prompts().find((p) => p.isAutoSubmit);
            return record ? clone(record) : null;
        }

        resetAllPrompts() {
            this.currentPromptSettings = defaultSettings();
            this._changed();
        }

        getStatistics() {
            const prompts = this._prompts();
            const used = prompts.filter((p) => p.lastUsedAt).length;
            return {
                total: prompts.length,
                used,
                unused: prompts.length - used,
                lastUsed: this.getLastUsedPrompt(),
            };
        }
    }

    Prompt.PromptManager = PromptManager;
})();
