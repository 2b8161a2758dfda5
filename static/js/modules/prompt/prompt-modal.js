/**
 * Dialogs of the prompt templates (`Brisel.Prompt.PromptModal`): add, edit
 * and select. At most one dialog is open; opening one closes the other.
 *
 * Callbacks: `onSave(data, type)` with {name, content[, id]} and "add" or
 * "edit" (a thrown error keeps the dialog open and shows its message),
 * `onSelect(promptId)`, and `onCancel()`, called on every close.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, escapeText: escapeHtml, toast } = Brisel.Utils;
    const Prompt = (Brisel.Prompt = Brisel.Prompt || {});

    const MODAL_ID = 'promptModal';
    const CLOSE_DELAY_MS = 300;
    const FOCUS_DELAY_MS = 100;
    const PREVIEW_LENGTH = 100;
    const TITLE_ID = 'promptModalTitle';
    // What a key does on an item of the picker: 0 takes it, ±1 moves to the next or previous one.
    const ITEM_KEYS = { Enter: 0, ' ': 0, ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };

    // Shared helpers of utils.js, which loads after this script: looked up on each call.

    const formatDate = (iso) => Brisel.TimeUtils.formatLocalDateTime(iso);

    function nextFrame(fn) {
        if (typeof window.requestAnimationFrame === 'function') {
            window.requestAnimationFrame(fn);
        } else {
            setTimeout(fn, 0);
        }
    }

    class PromptModal {
        constructor(options = {}) {
            this.enableEscapeClose = options.enableEscapeClose !== false;
            this.enableBackdropClose = options.enableBackdropClose !== false;
            this.currentModal = null;
            this.onSave = typeof options.onSave === 'function' ? options.onSave : null;
            this.onSelect = typeof options.onSelect === 'function' ? options.onSelect : null;
            this.onCancel = typeof options.onCancel === 'function' ? options.onCancel : null;
            this._releaseFocus = null;
        }

        showAddModal() {
            this._openForm('add', null);
        }

        showEditModal(prompt) {
            this._openForm('edit', prompt || null);
        }

        showSelectModal(prompts) {
            const list = Array.isArray(prompts) ? prompts : [];
            let body;
            if (list.length === 0) {
                body = '<div class="prompt-list-empty">' + escapeHtml(tr('prompts.buttons.selectPromptTooltipEmpty', '尚無常用提示詞')) + '</div>';
            } else {
                body = '<div class="prompt-list">' + list.map((p) => this._itemHtml(p)).join('') + '</div>';
            }
            const footer = '<button type="button" class="btn btn-secondary" data-action="cancel">' + escapeHtml(tr('prompts.modal.cancel', '取消')) + '</button>';
            const overlay = this._open(tr('prompts.select.title', '選擇常用提示詞'), body, footer, true);
            const items = Array.from(overlay.querySelectorAll('.prompt-item'));
            const choose = (item) => {
                const id = item.getAttribute('data-prompt-id');
                if (this.onSelect) {
                    try {
                        this.onSelect(id);
                    } catch (error) {
                        toast(error && error.message ? error.message : String(error), 'error');
                    }
                }
                this.closeModal();
            };
            items.forEach((item, index) => {
                item.addEventListener('click', () => choose(item));
                // Enter or Space takes the item; the arrows walk the list, wrapping at its ends.
                item.addEventListener('keydown', (event) => {
                    const step = ITEM_KEYS[event.key];
                    if (step === undefined) {
                        return;
                    }
                    event.preventDefault();
                    if (step === 0) {
                        choose(item);
                    } else {
                        items[(index + step + items.length) % items.length].focus();
                    }
                });
            });
        }

        _itemHtml(prompt) {
            const content = String(prompt.content || '');
            const preview = content.length > PREVIEW_LENGTH ? content.slice(0, PREVIEW_LENGTH) + '...' : content;
            let html = '<div class="prompt-item" role="button" tabindex="0" data-prompt-id="' + escapeHtml(prompt.id) + '">';
            html += '<div class="prompt-item-header">';
            html += '<span class="prompt-item-name">' + escapeHtml(prompt.name) + '</span>';
            html += '<span class="prompt-item-date">' + escapeHtml(formatDate(prompt.createdAt)) + '</span>';
            html += '</div>';
            html += '<div class="prompt-item-content">' + escapeHtml(preview) + '</div>';
            if (prompt.lastUsedAt) {
                html += '<div class="prompt-item-used">' + escapeHtml(tr('prompts.select.lastUsed', '最近使用：{time}', { time: formatDate(prompt.lastUsedAt) })) + '</div>';
            }
            html += '</div>';
            return html;
        }

        _openForm(type, prompt) {
            const editing = type === 'edit';
            const title = editing ? tr('prompts.modal.editTitle', '編輯提示詞') : tr('prompts.modal.addTitle', '新增提示詞');
            const name = editing && prompt ? prompt.name : '';
            const content = editing && prompt ? prompt.content : '';
            const body =
                '<form id="promptForm" novalidate>' +
                '<div class="form-group">' +
                '<label class="form-label" for="promptName">' + escapeHtml(tr('prompts.modal.nameLabel', '提示詞名稱')) + '</label>' +
                '<input type="text" id="promptName" class="form-input" required maxlength="100" placeholder="' +
                escapeHtml(tr('prompts.modal.namePlaceholder', '輸入提示詞名稱...')) + '" value="' + escapeHtml(name) + '">' +
                '</div>' +
                '<div class="form-group">' +
                '<label class="form-label" for="promptContent">' + escapeHtml(tr('prompts.modal.contentLabel', '提示詞內容')) + '</label>' +
                '<textarea id="promptContent" class="form-textarea" required rows="8" style="min-height: 200px; resize: vertical;" placeholder="' +
                escapeHtml(tr('prompts.modal.contentPlaceholder', '輸入提示詞內容...')) + '">' + escapeHtml(content) + '</textarea>' +
                '</div>' +
                '</form>';
            const footer =
                '<button type="button" class="btn btn-secondary" data-action="cancel">' + escapeHtml(tr('prompts.modal.cancel', '取消')) + '</button>' +
                '<button type="submit" class="btn btn-primary" form="promptForm" data-action="save">' + escapeHtml(tr('prompts.modal.save', '儲存')) + '</button>';
            const overlay = this._open(title, body, footer, false);
            const form = overlay.querySelector('#promptForm');
            const id = editing && prompt ? prompt.id : undefined;
            let saving = false;
            const submit = async (event) => {
                if (event) {
                    event.preventDefault();
                }
                if (saving) {
                    return;
                }
                const nameValue = overlay.querySelector('#promptName').value.trim();
                const contentValue = overlay.querySelector('#promptContent').value.trim();
                if (!nameValue || !contentValue) {
                    toast(tr('prompts.modal.emptyFields', '請填寫所有必填欄位'), 'error');
                    return;
                }
                const data = { name: nameValue, content: contentValue };
                if (editing) {
                    data.id = id;
                }
                saving = true;
                try {
                    if (this.onSave) {
                        await this.onSave(data, type);
                    }
                } catch (error) {
                    saving = false;
                    toast(error && error.message ? error.message : String(error), 'error');
                    return;
                }
                saving = false;
                this.closeModal();
            };
            form.addEventListener('submit', submit);
            // The save button sits in the footer, outside the form; a click
            // submits the form through its `form` attribute where supported.
            const saveButton = overlay.querySelector('[data-action="save"]');
            if (saveButton && !('form' in saveButton && saveButton.form === form)) {
                saveButton.addEventListener('click', submit);
            }
        }

        /** Builds and shows the overlay; returns it. */
        _open(title, bodyHtml, footerHtml, large) {
            this.closeModal();
            const overlay = document.createElement('div');
            overlay.id = MODAL_ID;
            overlay.className = 'modal-overlay';
            overlay.innerHTML =
                '<div class="modal-container' + (large ? ' modal-large' : '') + '" role="dialog" aria-modal="true" aria-labelledby="' + TITLE_ID + '">' +
                '<div class="modal-header">' +
                '<h3 class="modal-title" id="' + TITLE_ID + '">' + escapeHtml(title) + '</h3>' +
                '<button type="button" class="modal-close" aria-label="' + escapeHtml(tr('buttons.close', '关闭')) + '" data-action="close">×</button>' +
                '</div>' +
                '<div class="modal-body">' + bodyHtml + '</div>' +
                '<div class="modal-footer">' + footerHtml + '</div>' +
                '</div>';
            document.body.appendChild(overlay);
            this.currentModal = overlay;

            overlay.querySelectorAll('[data-action="close"], [data-action="cancel"]').forEach((button) => {
                button.addEventListener('click', () => this.closeModal());
            });
            overlay.addEventListener('click', (event) => {
                if (this.enableBackdropClose && event.target === overlay) {
                    this.closeModal();
                }
            });
            this._releaseFocus = Brisel.Utils.DOM.holdFocus(overlay.querySelector('.modal-container'),
                this.enableEscapeClose ? () => this.closeModal() : null);

            nextFrame(() => overlay.classList.add('show'));
            setTimeout(() => {
                if (this.currentModal !== overlay) {
                    return;
                }
                const field = overlay.querySelector('input, textarea, .prompt-item');
                if (field && typeof field.focus === 'function') {
                    field.focus();
                }
            }, FOCUS_DELAY_MS);
            return overlay;
        }

        /** Closes the open dialog (fading out, removed 300 ms later). */
        closeModal() {
            const overlay = this.currentModal;
            if (!overlay) {
                return;
            }
            this.currentModal = null;
            if (this._releaseFocus) {
                this._releaseFocus();
                this._releaseFocus = null;
            }
            overlay.classList.remove('show');
            overlay.classList.add('hide');
            // While it fades out, the closing dialog gives up its ids, so a
            // dialog opened meanwhile is the only one that answers to them.
            overlay.removeAttribute('id');
            overlay.querySelectorAll('[id]').forEach((node) => node.removeAttribute('id'));
            setTimeout(() => {
                if (overlay.parentNode) {
                    overlay.parentNode.removeChild(overlay);
                }
            }, CLOSE_DELAY_MS);
            if (this.onCancel) {
                try {
                    this.onCancel();
                } catch (error) {
                    (Brisel.logger || console).error('關閉對話框回呼失敗:', error && error.message ? error.message : String(error));
                }
            }
        }
    }

    Prompt.PromptModal = PromptModal;
})();
