/**
 * Image attachments of the feedback page (`Brisel.FileUploadManager`).
 *
 * Holds the attached images as Base64 records {name, size, type, data,
 * timestamp}, draws their previews into every `.image-preview-container`
 * and enforces the count (10) and size limits. Images come from the upload
 * area's file picker, from files dropped on the area, or from a paste
 * anywhere on the page. All listeners sit on the document, so the upload
 * areas may be redrawn without rebinding.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, createLogger } = Brisel.Utils;

    const LOGGER_NAME = 'FileUpload';

    const DEFAULT_MAX_FILES = 10;
    const CLICK_GUARD_MS = 500;
    const PICKER_OPEN_DELAY_MS = 50;
    const PICKER_RELEASE_DELAY_MS = 100;
    const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB'];

    function notify(message, type) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.showMessage === 'function') {
            utils.showMessage(message, type, 3000);
        } else if (typeof window.alert === 'function') {
            window.alert(message);
        }
    }

    function closest(node, selector) {
        let el = node;
        while (el && el.nodeType !== 1) {
            el = el.parentNode;
        }
        return el && typeof el.closest === 'function' ? el.closest(selector) : null;
    }

    function isFileInput(node) {
        return !!node && node.tagName === 'INPUT' && String(node.type).toLowerCase() === 'file';
    }

    /** Whether a drag event carries files (a drag of text or a link does not). */
    function carriesFiles(event) {
        const dt = event && event.dataTransfer;
        if (!dt) {
            return false;
        }
        if (dt.types && toList(dt.types).indexOf('Files') !== -1) {
            return true;
        }
        return !!(dt.files && dt.files.length > 0);
    }

    function toList(files) {
        return files ? Array.prototype.slice.call(files) : [];
    }

    function readAsBase64(file) {
        return new Promise((resolve, reject) => {
            let reader;
            try {
                reader = new window.FileReader();
            } catch (error) {
                reject(error);
                return;
            }
            reader.onload = () => {
                const result = typeof reader.result === 'string' ? reader.result : '';
                const comma = result.indexOf(',');
                if (comma < 0) {
                    reject(new Error('unreadable data URL'));
                    return;
                }
                resolve(result.slice(comma + 1));
            };
            reader.onerror = () => reject(reader.error || new Error('read failed'));
            reader.readAsDataURL(file);
        });
    }

    class FileUploadManager {
        constructor(options = {}) {
            this.logger = createLogger(LOGGER_NAME);
            this.maxFileSize = Number(options.maxFileSize) > 0 ? Number(options.maxFileSize) : 0;
            this.enableBase64Detail = Boolean(options.enableBase64Detail);
            this.acceptedTypes = options.acceptedTypes || 'image/*';
            this.maxFiles = options.maxFiles || DEFAULT_MAX_FILES;
            this.files = [];
            this.isInitialized = false;
            this.lastClickTime = 0;
            this.isProcessingClick = false;
            this.onFileAdd = options.onFileAdd || null;
            this.onFileRemove = options.onFileRemove || null;
            this.onSettingsChange = options.onSettingsChange || null;
            // Called after every change of the list (added, removed, cleared, restored).
            this.onChange = options.onChange || null;

            this._handlers = {
                click: (e) => this._handleClick(e),
                dragover: (e) => this._handleDragOver(e),
                dragleave: (e) => this._handleDragLeave(e),
                drop: (e) => this._handleDrop(e),
                change: (e) => this._handleChange(e),
                paste: (e) => this._handlePaste(e),
                keydown: (e) => this._handleKeydown(e),
            };
        }

        initialize() {
            if (this.isInitialized) {
                this.logger.warn('文件上传管理器已经初始化');
                return;
            }
            for (const [type, handler] of Object.entries(this._handlers)) {
                document.removeEventListener(type, handler);
                document.addEventListener(type, handler);
            }
            this.isInitialized = true;
            this.updateAllPreviews();
        }

        // ---- Document events ----

        _handleClick(event) {
            const removeBtn = closest(event.target, '.image-remove-btn');
            if (removeBtn) {
                event.preventDefault();
                event.stopPropagation();
                this._removeAt(removeBtn.getAttribute('data-index'));
                return;
            }
            const area = closest(event.target, '.image-upload-area');
            if (!area || isFileInput(event.target) || closest(event.target, '.image-preview-item')) {
                return;
            }
            this._openFilePicker(area, event);
        }

        // Enter or Space on a focused upload area opens the picker, as a click does.
        _handleKeydown(event) {
            const area = event.target;
            if ((event.key !== 'Enter' && event.key !== ' ') || !area || !area.classList || !area.classList.contains('image-upload-area')) {
                return;
            }
            if (event.ctrlKey || event.metaKey || area.classList.contains('disabled')) {
                return;
            }
            this._openFilePicker(area, event);
        }

        _openFilePicker(area, event) {
            event.preventDefault();
            event.stopPropagation();
            const now = Date.now();
            if (this.isProcessingClick || now - this.lastClickTime < CLICK_GUARD_MS) {
                return;
            }
            this.lastClickTime = now;
            this.isProcessingClick = true;
            const input = area.querySelector('input[type="file"]');
            if (!input) {
                this.isProcessingClick = false;
                return;
            }
            input.value = '';
            setTimeout(() => {
                try {
                    input.click();
                } finally {
                    setTimeout(() => {
                        this.isProcessingClick = false;
                    }, PICKER_RELEASE_DELAY_MS);
                }
            }, PICKER_OPEN_DELAY_MS);
        }

        _handleChange(event) {
            const input = event.target;
            // Only the upload areas' inputs: other file inputs (sounds) have their own owners.
            if (!isFileInput(input) || !closest(input, '.image-upload-area')) {
                return;
            }
            this.processFiles(toList(input.files));
        }

        _handleDragOver(event) {
            const area = closest(event.target, '.image-upload-area');
            if (!area) {
                // Files dragged over any other part of the page: taking the
                // drag is what keeps the browser from opening the file in
                // place of the page.
                if (carriesFiles(event)) {
                    event.preventDefault();
                    if (event.dataTransfer) {
                        event.dataTransfer.dropEffect = this._dropTarget() ? 'copy' : 'none';
                    }
                }
                return;
            }
            event.preventDefault();
            area.classList.add('dragover');
        }

        /** The upload area a drop outside every area goes to: the first one not disabled. */
        _dropTarget() {
            return toList(document.querySelectorAll('.image-upload-area')).find((a) => !a.classList.contains('disabled')) || null;
        }

        _handleDragLeave(event) {
            const area = closest(event.target, '.image-upload-area');
            if (!area) {
                return;
            }
            event.preventDefault();
            const to = event.relatedTarget;
            if (!to || !area.contains(to)) {
                area.classList.remove('dragover');
            }
        }

        _handleDrop(event) {
            const area = closest(event.target, '.image-upload-area');
            if (!area) {
                // Dropped beside the area: attached as on it while the form
                // takes images, otherwise ignored; never opened by the browser.
                if (carriesFiles(event)) {
                    event.preventDefault();
                    if (this._dropTarget()) {
                        this.processFiles(toList(event.dataTransfer.files));
                    }
                }
                return;
            }
            event.preventDefault();
            area.classList.remove('dragover');
            const files = event.dataTransfer ? toList(event.dataTransfer.files) : [];
            this.processFiles(files);
        }

        _handlePaste(event) {
            const data = event.clipboardData;
            if (!data || !data.items) {
                return;
            }
            const files = [];
            for (const item of toList(data.items)) {
                if (item && typeof item.type === 'string' && item.type.indexOf('image') !== -1 && typeof item.getAsFile === 'function') {
                    const file = item.getAsFile();
                    if (file) {
                        files.push(file);
                    }
                }
            }
            if (files.length === 0) {
                return;
            }
            event.preventDefault();
            this.processFiles(files);
        }

        // ---- Files ----

        /**
         * Checks a list of files in order and reads the accepted ones.
         * Returns a promise that settles when the batch has been added or refused.
         */
        processFiles(files) {
            const accepted = [];
            for (const file of toList(files)) {
                if (!file || typeof file.type !== 'string' || file.type.indexOf('image/') !== 0) {
                    continue;
                }
                if (this.maxFileSize > 0 && file.size > this.maxFileSize) {
                    const limit = this.formatFileSize(this.maxFileSize);
                    notify(tr('fileUpload.fileSizeExceeded', '圖片大小超過限制 (' + limit + '): ' + file.name,
                        { limit, filename: file.name }), 'warning');
                    continue;
                }
                if (this.files.length + accepted.length >= this.maxFiles) {
                    notify(tr('fileUpload.maxFilesExceeded', '最多只能上傳 ' + this.maxFiles + ' 個檔案',
                        { maxFiles: this.maxFiles }), 'warning');
                    break;
                }
                accepted.push(file);
            }
            if (accepted.length === 0) {
                return Promise.resolve([]);
            }
            return this.addFiles(accepted);
        }

        /** Reads the files together; appends all of them, or none when one read fails. */
        addFiles(files) {
            const list = toList(files);
            return Promise.all(list.map((file) => readAsBase64(file))).then(
                (contents) => {
                    const records = list.map((file, i) => ({
                        name: file.name,
                        size: file.size,
                        type: file.type,
                        data: contents[i],
                        timestamp: Date.now(),
                    }));
                    for (const record of records) {
                        this.files.push(record);
                        if (typeof this.onFileAdd === 'function') {
                            this.onFileAdd(record);
                        }
                    }
                    this.updateAllPreviews();
                    this._changed();
                    return records;
                },
                (error) => {
                    this.logger.error('读取图片失败:', error && error.message ? error.message : String(error));
                    notify(tr('fileUpload.processingFailed', '檔案處理失敗，請重試'), 'error');
                    return [];
                }
            );
        }

        _removeAt(rawIndex) {
            const index = Number(rawIndex);
            if (rawIndex === null || rawIndex === '' || !Number.isInteger(index) || index < 0 || index >= this.files.length) {
                return;
            }
            const [record] = this.files.splice(index, 1);
            this.updateAllPreviews();
            this._changed();
            if (typeof this.onFileRemove === 'function') {
                this.onFileRemove(record, index);
            }
        }

        getFiles() {
            return this.files.slice();
        }

        clearFiles() {
            const had = this.files.length > 0;
            this.files = [];
            this.updateAllPreviews();
            if (had) {
                this._changed();
            }
        }

        /** Puts back records kept from an earlier page, up to the count limit. */
        restoreRecords(records) {
            const room = Math.max(0, this.maxFiles - this.files.length);
            const list = (Array.isArray(records) ? records : []).slice(0, room);
            if (list.length === 0) {
                return 0;
            }
            list.forEach((record) => this.files.push(Object.assign({}, record)));
            this.updateAllPreviews();
            this._changed();
            return list.length;
        }

        _changed() {
            if (typeof this.onChange === 'function') {
                try {
                    this.onChange(this.getFiles());
                } catch (error) {
                    this.logger.warn('图片变更回调失败:', error && error.message ? error.message : String(error));
                }
            }
        }

        updateSettings(settings = {}) {
            if (Object.prototype.hasOwnProperty.call(settings, 'imageSizeLimit')) {
                const limit = Number(settings.imageSizeLimit);
                this.maxFileSize = Number.isFinite(limit) && limit > 0 ? limit : 0;
            }
            if (Object.prototype.hasOwnProperty.call(settings, 'enableBase64Detail')) {
                this.enableBase64Detail = Boolean(settings.enableBase64Detail);
            }
        }

        formatFileSize(bytes) {
            const size = Number(bytes);
            if (!Number.isFinite(size) || size <= 0) {
                return '0 Bytes';
            }
            const index = Math.min(SIZE_UNITS.length - 1, Math.floor(Math.log(size) / Math.log(1024)));
            return parseFloat((size / Math.pow(1024, index)).toFixed(2)) + ' ' + SIZE_UNITS[index];
        }

        // ---- Previews ----

        updateAllPreviews() {
            if (typeof document === 'undefined' || !document.querySelectorAll) {
                return;
            }
            document.querySelectorAll('.image-preview-container').forEach((container) => {
                while (container.firstChild) {
                    container.removeChild(container.firstChild);
                }
                this.files.forEach((record, index) => container.appendChild(this._previewItem(record, index)));
            });
            const count = this.files.length;
            document.querySelectorAll('.image-count').forEach((el) => {
                el.textContent = count > 0 ? '(' + count + ')' : '';
            });
            document.querySelectorAll('.image-upload-area').forEach((area) => {
                if (count > 0) {
                    area.classList.add('has-images');
                } else {
                    area.classList.remove('has-images');
                }
            });
        }

        _previewItem(record, index) {
            const size = this.formatFileSize(record.size);
            const item = document.createElement('div');
            item.className = 'image-preview-item';

            const img = document.createElement('img');
            img.src = 'data:' + record.type + ';base64,' + record.data;
            img.alt = record.name;
            img.title = record.name + ' (' + size + ')';
            item.appendChild(img);

            const info = document.createElement('div');
            info.className = 'image-info';
            const name = document.createElement('div');
            name.className = 'image-name';
            name.textContent = record.name;
            const sizeEl = document.createElement('div');
            sizeEl.className = 'image-size';
            sizeEl.textContent = size;
            info.appendChild(name);
            info.appendChild(sizeEl);
            item.appendChild(info);

            const remove = document.createElement('button');
            remove.type = 'button';
            remove.className = 'image-remove-btn';
            remove.textContent = '×';
            remove.title = tr('fileUpload.removeImage', '移除图片');
            remove.setAttribute('data-index', String(index));
            remove.setAttribute('aria-label', tr('fileUpload.removeImageNamed', '移除图片 {name}', { name: record.name }));
            item.appendChild(remove);
            return item;
        }

        cleanup() {
            for (const [type, handler] of Object.entries(this._handlers)) {
                document.removeEventListener(type, handler);
            }
            this.isInitialized = false;
            this.files = [];
        }
    }

    Brisel.FileUploadManager = FileUploadManager;
})();
