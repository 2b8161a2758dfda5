/**
 * The two prompt buttons under a feedback text box
 * (`Brisel.Prompt.PromptInputButtons`): pick a prompt from the select dialog,
 * or insert the prompt used last. Inserting never discards typed text: the
 * prompt goes in at the caret, separated by an empty line.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, toast } = Brisel.Utils;
    const Prompt = (Brisel.Prompt = Brisel.Prompt || {});

    /**
     * Puts `content` into the text box: a blank box takes it whole; else it
     * is inserted at the caret, after an empty line unless the text before
     * the caret is empty or ends with a line break. The caret ends up after
     * the inserted content; the box is focused and gets a bubbling `input`.
     */
    function insertIntoTextarea(textarea, content) {
        const value = String(textarea.value || '');
        const insert = String(content || '');
        let caret;
        if (value.trim() === '') {
            textarea.value = insert;
            caret = insert.length;
        } else {
            const start = typeof textarea.selectionStart === 'number' ? textarea.selectionStart : value.length;
            const before = value.slice(0, start);
            const after = value.slice(start);
            const separator = before === '' || before.endsWith('\n') ? '' : '\n\n';
            textarea.value = before + separator + insert + after;
            caret = before.length + separator.length + insert.length;
        }
        if (typeof textarea.setSelectionRange === 'function') {
            try {
                textarea.setSelectionRange(caret, caret);
            } catch (error) {
                // Elements without a selection keep their caret.
            }
        }
        if (typeof textarea.focus === 'function') {
            textarea.focus();
        }
        if (typeof textarea.dispatchEvent === 'function' && typeof Event === 'function') {
            textarea.dispatchEvent(new Event('input', { bubbles: true }));
        }
    }

    class PromptInputButtons {
        constructor(options = {}) {
            this.promptManager = options.promptManager || null;
            this.promptModal = options.promptModal || null;
            this.containers = [];
            this.activeIndex = 0;
            this._redraw = () => {
                this.updateButtonTexts();
                this.updateButtonStates();
            };
        }

        /** Binds the buttons of each found text box; false when none is found. */
        init(selectors) {
            if (!this.promptManager) {
                return false;
            }
            const list = Array.isArray(selectors) ? selectors : [selectors];
            list.forEach((selector) => {
                const textarea = typeof selector === 'string' ? document.querySelector(selector) : selector;
                if (!textarea) {
                    return;
                }
                const group = textarea.closest ? textarea.closest('.input-group') : null;
                const buttons = group ? group.querySelector('.prompt-input-buttons') : null;
                const selectBtn = buttons ? buttons.querySelector('.select-prompt-btn') : null;
                const lastBtn = buttons ? buttons.querySelector('.last-prompt-btn') : null;
                if (!selectBtn || !lastBtn) {
                    return;
                }
                const index = this.containers.length;
                selectBtn.setAttribute('data-container-index', String(index));
                lastBtn.setAttribute('data-container-index', String(index));
                const onSelectClick = () => this._pick(index);
                const onLastClick = () => this._useLast(index);
                selectBtn.addEventListener('click', onSelectClick);
                lastBtn.addEventListener('click', onLastClick);
                this.containers.push({ textarea, selectBtn, lastBtn, onSelectClick, onLastClick });
            });
            if (this.containers.length === 0) {
                return false;
            }
            this.promptManager.addPromptsChangeCallback(this._redraw);
            this.promptManager.addLastUsedChangeCallback(this._redraw);
            if (this.promptModal) {
                this.promptModal.onSelect = (id) => this._applySelected(id);
            }
            this._redraw();
            return true;
        }

        updateButtonTexts() {
            for (const c of this.containers) {
                const selectText = c.selectBtn.querySelector('.button-text');
                const lastText = c.lastBtn.querySelector('.button-text');
                if (selectText) {
                    selectText.textContent = tr('prompts.buttons.selectPrompt', '常用提示');
                }
                if (lastText) {
                    lastText.textContent = tr('prompts.buttons.useLastPrompt', '上次提示');
                }
            }
        }

        updateButtonStates() {
            if (!this.promptManager) {
                return;
            }
            const count = this.promptManager.getAllPrompts().length;
            const last = this.promptManager.getLastUsedPrompt();
            for (const c of this.containers) {
                c.selectBtn.disabled = count === 0;
                c.selectBtn.title = count === 0
                    ? tr('prompts.buttons.selectPromptTooltipEmpty', '尚無常用提示詞')
                    : tr('prompts.buttons.selectPromptTooltipAvailable', '選擇常用提示詞 ({count} 個可用)', { count });
                c.lastBtn.disabled = !last;
                c.lastBtn.title = last
                    ? tr('prompts.buttons.lastPromptTooltipAvailable', '使用上次提示詞：{name}', { name: last.name })
                    : tr('prompts.buttons.lastPromptTooltipEmpty', '尚無最近使用的提示詞');
            }
        }

        _pick(index) {
            const prompts = this.promptManager.getPromptsSortedByUsage();
            if (prompts.length === 0) {
                toast(tr('prompts.buttons.noPrompts', '尚無常用提示詞，請先在設定中新增'), 'error');
                return;
            }
            this.activeIndex = index;
            if (this.promptModal) {
                this.promptModal.onSelect = (id) => this._applySelected(id);
                this.promptModal.showSelectModal(prompts);
            }
        }

        _applySelected(id) {
            const prompt = this.promptManager.getPromptById(id);
            const container = this.containers[this.activeIndex] || this.containers[0];
            if (!prompt || !container) {
                toast(tr('prompts.buttons.promptNotFound', '找不到指定的提示詞'), 'error');
                return;
            }
            insertIntoTextarea(container.textarea, prompt.content);
            this.promptManager.usePrompt(id);
            toast(tr('prompts.buttons.promptApplied', '已套用提示詞：') + prompt.name, 'success');
        }

        _useLast(index) {
            const prompt = this.promptManager.getLastUsedPrompt();
            const container = this.containers[index];
            if (!prompt || !container) {
                toast(tr('prompts.buttons.noLastPrompt', '尚無最近使用的提示詞'), 'error');
                return;
            }
            insertIntoTextarea(container.textarea, prompt.content);
            this.promptManager.usePrompt(prompt.id);
            toast(tr('prompts.buttons.lastPromptApplied', '已套用上次使用的提示詞'), 'success');
        }

        destroy() {
            for (const c of this.containers) {
                c.selectBtn.removeEventListener('click', c.onSelectClick);
                c.lastBtn.removeEventListener('click', c.onLastClick);
            }
            this.containers = [];
            if (this.promptManager) {
                this.promptManager.removePromptsChangeCallback(this._redraw);
                this.promptManager.removeLastUsedChangeCallback(this._redraw);
            }
        }
    }

    PromptInputButtons.insertIntoTextarea = insertIntoTextarea;
    Prompt.PromptInputButtons = PromptInputButtons;
})();
