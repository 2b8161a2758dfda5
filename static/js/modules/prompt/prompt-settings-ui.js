/**
 * The prompt list of the Settings tab (`Brisel.Prompt.PromptSettingsUI`):
 * add, edit, delete, and mark one prompt for auto-submit. It also keeps the
 * auto-submit prompt select (`#autoSubmitPromptSelect`) and the settings
 * `autoSubmitPromptId` in line with the prompts' auto-submit mark.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, escapeText: escapeHtml, toast, errorText } = Brisel.Utils;
    const Prompt = (Brisel.Prompt = Brisel.Prompt || {});

    const PREVIEW_LENGTH = 80;

    // Shared helpers of utils.js, which loads after this script: looked up on each call.

    const formatDate = (iso) => Brisel.TimeUtils.formatLocalDateTime(iso);

    function icon(name) {
        return '<svg class="icon"><use href="#icon-' + name + '"></use></svg>';
    }

    class PromptSettingsUI {
        constructor(options = {}) {
            this.promptManager = options.promptManager || null;
            this.promptModal = options.promptModal || null;
            this.settingsManager = options.settingsManager || null;
            this.container = null;
            this.listElement = null;
            this._onPromptsChange = () => this.refreshPromptList();
        }

        /** Builds the section in the container; false when it is missing. */
        init(containerSelector) {
            const container = typeof containerSelector === 'string' ? document.querySelector(containerSelector) : containerSelector;
            if (!container || !this.promptManager) {
                return false;
            }
            this.container = container;

            const section = document.createElement('div');
            section.className = 'prompt-management-section';
            section.innerHTML =
                '<div class="prompt-management-header">' +
                '<div class="prompt-management-title">' + icon('file-text') +
                '<span data-i18n="prompts.management.title">' + escapeHtml(tr('prompts.management.title', '常用提示詞管理')) + '</span></div>' +
                '<button type="button" id="promptAddBtn" class="btn btn-primary btn-small" data-i18n="prompts.management.addNew">' +
                escapeHtml(tr('prompts.management.addNew', '新增提示詞')) + '</button>' +
                '</div>' +
                '<div class="prompt-management-description" data-i18n="prompts.management.description">' +
                escapeHtml(tr('prompts.management.description', '管理常用的提示詞模板')) + '</div>' +
                '<div id="promptSettingsList" class="prompt-settings-list"></div>';
            container.appendChild(section);
            this.listElement = section.querySelector('#promptSettingsList');

            section.querySelector('#promptAddBtn').addEventListener('click', () => {
                if (this.promptModal) {
                    this.promptModal.showAddModal();
                }
            });
            this.listElement.addEventListener('click', (event) => this._onListClick(event));

            this.promptManager.addPromptsChangeCallback(this._onPromptsChange);
            if (this.promptModal) {
                this.promptModal.onSave = (data, type) => this._save(data, type);
            }
            this.refreshPromptList();
            return true;
        }

        refreshPromptList() {
            if (!this.listElement) {
                return;
            }
            const prompts = this.promptManager.getAllPrompts();
            if (prompts.length === 0) {
                this.listElement.innerHTML =
                    '<div class="prompt-empty-state">' +
                    '<div class="prompt-empty-icon">' + icon('file-text') + '</div>' +
                    '<div class="prompt-empty-text" data-i18n="prompts.management.emptyState">' +
                    escapeHtml(tr('prompts.management.emptyState', '尚無常用提示詞')) + '</div>' +
                    '<div class="prompt-empty-hint" data-i18n="prompts.management.emptyHint">' +
                    escapeHtml(tr('prompts.management.emptyHint', '點擊「新增提示詞」建立第一個模板')) + '</div>' +
                    '</div>';
            } else {
                this.listElement.innerHTML = prompts.map((p) => this._itemHtml(p)).join('');
            }
            const i18n = window.i18nManager;
            if (i18n && typeof i18n.applyTranslations === 'function') {
                try {
                    i18n.applyTranslations();
                } catch (error) {
                    (Brisel.logger || console).warn('套用翻譯失敗:', errorText(error));
                }
            }
            this.updateAutoSubmitSelect();
        }

        _itemHtml(prompt) {
            const auto = prompt.isAutoSubmit === true;
            const content = String(prompt.content || '');
            const preview = content.length > PREVIEW_LENGTH ? content.slice(0, PREVIEW_LENGTH) + '...' : content;
            const id = escapeHtml(prompt.id);

            let meta = '<span data-i18n="prompts.management.created">' + escapeHtml(tr('prompts.management.created', '建立於')) + '</span>: ' +
                escapeHtml(formatDate(prompt.createdAt));
            if (prompt.lastUsedAt) {
                meta += ' | <span data-i18n="prompts.management.lastUsed">' + escapeHtml(tr('prompts.management.lastUsed', '最近使用')) + '</span>: ' +
                    escapeHtml(formatDate(prompt.lastUsedAt));
            }
            if (auto) {
                meta += ' | <span data-i18n="prompts.management.autoSubmit">' + escapeHtml(tr('prompts.management.autoSubmit', '自動提交')) + '</span>';
            }

            const toggleKey = auto ? 'prompts.management.cancelAutoSubmit' : 'prompts.management.setAutoSubmit';
            const toggleTitle = escapeHtml(tr(toggleKey, auto ? '取消自动提交' : '设定为自动提交'));

            return (
                '<div class="prompt-settings-item' + (auto ? ' auto-submit-prompt' : '') + '" data-prompt-id="' + id + '">' +
                '<div class="prompt-settings-info">' +
                '<div class="prompt-settings-name">' + escapeHtml(prompt.name) +
                (auto ? '<span class="auto-submit-badge" title="' + escapeHtml(tr('prompts.management.autoSubmit', '自动提交')) + '" data-i18n-title="prompts.management.autoSubmit">' + icon('timer') + '</span>' : '') +
                '</div>' +
                '<div class="prompt-settings-content">' + escapeHtml(preview) + '</div>' +
                '<div class="prompt-settings-meta">' + meta + '</div>' +
                '</div>' +
                '<div class="prompt-settings-actions">' +
                '<button type="button" class="prompt-action-btn auto-submit-toggle-btn' + (auto ? ' active' : '') + '" data-action="auto" data-prompt-id="' + id +
                '" title="' + toggleTitle + '" data-i18n="' + toggleKey + '" data-i18n-title="' + toggleKey + '">' + icon(auto ? 'pause' : 'timer') + '</button>' +
                '<button type="button" class="prompt-action-btn edit-prompt-btn" data-action="edit" data-prompt-id="' + id +
                '" data-i18n="prompts.management.edit">' + escapeHtml(tr('prompts.management.edit', '編輯')) + '</button>' +
                '<button type="button" class="prompt-action-btn delete-prompt-btn" data-action="delete" data-prompt-id="' + id +
                '" data-i18n="prompts.management.delete">' + escapeHtml(tr('prompts.management.delete', '刪除')) + '</button>' +
                '</div>' +
                '</div>'
            );
        }

        _onListClick(event) {
            const button = event.target && event.target.closest ? event.target.closest('button[data-action]') : null;
            if (!button || !this.listElement.contains(button)) {
                return;
            }
            const id = button.getAttribute('data-prompt-id');
            const action = button.getAttribute('data-action');
            if (action === 'edit') {
                this._edit(id);
            } else if (action === 'delete') {
                this._delete(id);
            } else if (action === 'auto') {
                this._toggleAutoSubmit(id);
            }
        }

        _edit(id) {
            const prompt = this.promptManager.getPromptById(id);
            if (!prompt) {
                toast(tr('prompts.management.notFound', '找不到指定的提示詞'), 'error');
                return;
            }
            if (this.promptModal) {
                this.promptModal.showEditModal(prompt);
            }
        }

        /** Called by the dialog; a thrown error stays in the dialog. */
        _save(data, type) {
            if (type === 'edit') {
                this.promptManager.updatePrompt(data.id, data.name, data.content);
                toast(tr('prompts.management.updateSuccess', '提示詞已更新'), 'success');
            } else {
                this.promptManager.addPrompt(data.name, data.content);
                toast(tr('prompts.management.addSuccess', '提示詞已新增'), 'success');
            }
            this.updateAutoSubmitSelect();
        }

        _delete(id) {
            const prompt = this.promptManager.getPromptById(id);
            if (!prompt) {
                toast(tr('prompts.management.notFound', '找不到指定的提示詞'), 'error');
                return;
            }
            const question = tr('prompts.management.confirmDelete', '確定要刪除此提示詞嗎？') + '\n\n' + prompt.name;
            if (typeof window.confirm === 'function' && !window.confirm(question)) {
                return;
            }
            try {
                this.promptManager.deletePrompt(id);
                toast(tr('prompts.management.deleteSuccess', '提示詞已刪除'), 'success');
            } catch (error) {
                toast(errorText(error), 'error');
            }
        }

        _toggleAutoSubmit(id) {
            const prompt = this.promptManager.getPromptById(id);
            if (!prompt) {
                toast(tr('prompts.management.notFound', '找不到指定的提示詞'), 'error');
                return;
            }
            const settings = this.settingsManager;
            let marked;
            try {
                if (prompt.isAutoSubmit) {
                    this.promptManager.clearAutoSubmitPrompt();
                    toast(tr('prompts.management.autoSubmitCancelled', '已取消自動提交設定'), 'success');
                    if (settings) {
                        settings.set('autoSubmitPromptId', null);
                        settings.set('autoSubmitEnabled', false);
                    }
                    marked = false;
                } else {
                    this.promptManager.setAutoSubmitPrompt(id);
                    toast(tr('prompts.management.autoSubmitSet', '已設定為自動提交提示詞：') + prompt.name, 'success');
                    if (settings) {
                        settings.set('autoSubmitPromptId', id);
                        settings.set('autoSubmitEnabled', true);
                    }
                    marked = true;
                }
            } catch (error) {
                toast(errorText(error), 'error');
                return;
            }
            this.updateAutoSubmitSelect();
            if (settings && typeof settings.triggerAutoSubmitStateChange === 'function') {
                settings.triggerAutoSubmitStateChange(marked);
            }
        }

        /**
         * Rebuilds the auto-submit select and brings `autoSubmitPromptId` in
         * line with the prompts' mark (`autoSubmitEnabled` is left alone).
         */
        updateAutoSubmitSelect() {
            const prompts = this.promptManager ? this.promptManager.getAllPrompts() : [];
            const marked = prompts.find((p) => p.isAutoSubmit) || null;

            const select = document.getElementById('autoSubmitPromptSelect');
            if (select) {
                while (select.options.length > 1) {
                    select.remove(1);
                }
                for (const prompt of prompts) {
                    const option = document.createElement('option');
                    option.value = prompt.id;
                    option.textContent = prompt.name;
                    select.appendChild(option);
                }
                select.value = marked ? marked.id : '';
            }

            const settings = this.settingsManager;
            if (!settings || typeof settings.set !== 'function') {
                return;
            }
            // Stored only when it changes: a rebuild that changes nothing (every
            // start-up has one) writes no settings.
            const wanted = marked ? marked.id : null;
            if (settings.get('autoSubmitPromptId') !== wanted) {
                settings.set('autoSubmitPromptId', wanted);
            }
        }
    }

    Prompt.PromptSettingsUI = PromptSettingsUI;
})();
