/**
 * The page controller's view of the image attachments (`Brisel.ImageHandler`).
 *
 * Carries the two image settings (`imageSizeLimit`, `enableBase64Detail`),
 * keeps the Settings tab's two image controls bound, and hands the
 * controller the list of attached images to send. The images themselves
 * live in the `Brisel.FileUploadManager` it creates.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { byId, createLogger } = Brisel.Utils;

    const LOGGER_NAME = 'ImageHandler';

    function sizeLimit(value) {
        const n = parseInt(value, 10);
        return Number.isFinite(n) && n > 0 ? n : 0;
    }

    class ImageHandler {
        constructor(options = {}) {
            this.logger = createLogger(LOGGER_NAME);
            this.imageSizeLimit = sizeLimit(options.imageSizeLimit);
            this.enableBase64Detail = Boolean(options.enableBase64Detail);
            this.layoutMode = options.layoutMode || 'combined-horizontal';
            this.onSettingsChange = options.onSettingsChange || null;
            this.sizeLimitSelect = null;
            this.base64Checkbox = null;
            this.fileUploadManager = Brisel.FileUploadManager
                ? new Brisel.FileUploadManager({
                    maxFileSize: this.imageSizeLimit,
                    enableBase64Detail: this.enableBase64Detail,
                    onChange: options.onImagesChange || null,
                })
                : null;

            this._onSizeLimitChange = (event) => {
                this.imageSizeLimit = sizeLimit(event.target.value);
                this._syncUploadManager();
                this._notifySettingsChange();
            };
            this._onBase64Change = (event) => {
                this.enableBase64Detail = Boolean(event.target.checked);
                this._syncUploadManager();
                this._notifySettingsChange();
            };
        }

        init() {
            this._bindSettingsControls();
            if (this.fileUploadManager) {
                this.fileUploadManager.initialize();
            } else {
                this.logger.warn('FileUploadManager 不可用，图片附件已停用');
            }
        }

        _bindSettingsControls() {
            this._unbindSettingsControls();
            this.sizeLimitSelect = byId('settingsImageSizeLimit');
            this.base64Checkbox = byId('settingsEnableBase64Detail');
            if (this.sizeLimitSelect) {
                this.sizeLimitSelect.addEventListener('change', this._onSizeLimitChange);
            }
            if (this.base64Checkbox) {
                this.base64Checkbox.addEventListener('change', this._onBase64Change);
            }
        }

        _unbindSettingsControls() {
            if (this.sizeLimitSelect) {
                this.sizeLimitSelect.removeEventListener('change', this._onSizeLimitChange);
            }
            if (this.base64Checkbox) {
                this.base64Checkbox.removeEventListener('change', this._onBase64Change);
            }
            this.sizeLimitSelect = null;
            this.base64Checkbox = null;
        }

        _syncUploadManager() {
            if (this.fileUploadManager) {
                this.fileUploadManager.updateSettings({
                    imageSizeLimit: this.imageSizeLimit,
                    enableBase64Detail: this.enableBase64Detail,
                });
            }
        }

        _notifySettingsChange() {
            if (typeof this.onSettingsChange === 'function') {
                this.onSettingsChange();
            }
        }

        getImages() {
            return this.fileUploadManager ? this.fileUploadManager.getFiles() : [];
        }

        clearImages() {
            if (this.fileUploadManager) {
                this.fileUploadManager.clearFiles();
            }
        }

        /** Puts back image records kept from an earlier page; returns how many. */
        restoreImages(records) {
            return this.fileUploadManager ? this.fileUploadManager.restoreRecords(records) : 0;
        }

        /** Rebinds the settings controls after a tab switch or layout change; the images stay. */
        reinitialize(layoutMode) {
            if (layoutMode) {
                this.layoutMode = layoutMode;
            }
            this._bindSettingsControls();
        }

        updateSettings(settings = {}) {
            this.imageSizeLimit = sizeLimit(settings.imageSizeLimit);
            this.enableBase64Detail = Boolean(settings.enableBase64Detail);
            this._syncUploadManager();
            const select = this.sizeLimitSelect || byId('settingsImageSizeLimit');
            if (select) {
                select.value = String(this.imageSizeLimit);
            }
            const checkbox = this.base64Checkbox || byId('settingsEnableBase64Detail');
            if (checkbox) {
                checkbox.checked = this.enableBase64Detail;
            }
        }

        cleanup() {
            this._unbindSettingsControls();
            if (this.fileUploadManager) {
                this.fileUploadManager.cleanup();
            }
        }
    }

    Brisel.ImageHandler = ImageHandler;
})();
