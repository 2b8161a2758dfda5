// The feedback page in each of its languages, through the real binary in
// Chromium: every view is opened and every text it shows (text, titles,
// placeholders, accessible labels, the options of its lists) is read; none
// may be in another language's script. English shows no Chinese at all;
// simplified Chinese no character that only traditional writing uses, and
// traditional Chinese none that only simplified writing uses.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startMcp } from '../lib/index.mjs';
import { skip, openPage, waitForPage, writeProfile, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

// Characters written differently in the two scripts, simplified first.
const PAIRS = [
  '设設', '后後', '当當', '历歷', '载載', '动動', '条條', '为為', '时時', '语語', '请請', '馈饋', '复復', '简簡', '体體',
  '选選', '择擇', '图圖', '输輸', '词詞', '启啟', '闭閉', '关關', '会會', '话話', '记記', '录錄', '显顯', '隐隱', '开開',
  '发發', '进進', '级級', '线線', '连連', '状狀', '态態', '错錯', '误誤', '网網', '络絡', '页頁', '传傳', '数數', '据據',
  '过過', '项項', '单單', '击擊', '键鍵', '确確', '认認', '删刪', '编編', '辑輯', '导導', '间間', '长長', '轮輪', '负負',
  '续續', '务務', '这這', '个個', '们們', '从從', '无無', '与與', '还還', '没沒', '样樣', '处處', '应應', '该該', '变變',
  '经經', '现現', '实實', '点點', '标標', '题題', '帮幫', '释釋', '读讀', '写寫', '测測', '试試', '节節', '钟鐘', '频頻',
  '声聲', '阅閱', '视視', '览覽', '执執', '论論', '码碼', '户戶', '缩縮', '转轉', '换換', '档檔', '称稱', '讯訊', '类類',
  '统統', '计計', '细細', '资資', '迟遲', '压壓', '规規', '则則', '许許', '链鏈', '归歸', '华華', '总總', '报報', '签簽',
  '钮鈕', '满滿', '须須', '维維', '护護', '扩擴', '备備', '检檢', '库庫', '优優', '缓緩', '储儲', '较較', '贴貼', '号號',
  '离離', '获獲', '订訂', '达達', '终終', '约約', '广廣', '术術', '险險', '验驗', '证證', '响響', '创創', '层層', '仅僅',
  '随隨', '机機', '尽盡', '额額', '质質', '断斷', '杂雜', '两兩', '边邊', '宽寬', '适適', '调調', '软軟', '荐薦', '笔筆',
  '忆憶', '气氣', '块塊', '临臨', '暂暫', '听聽', '觉覺', '颜顏', '专專', '业業', '丰豐', '尝嘗', '义義', '录錄', '运運',
];
const SIMPLIFIED = new Set(PAIRS.map((p) => p[0]));
const TRADITIONAL = new Set(PAIRS.map((p) => p[1]));
const CHINESE = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/u;

const FOREIGN = {
  en: (text) => [...text].filter((c) => CHINESE.test(c)),
  'zh-CN': (text) => [...text].filter((c) => TRADITIONAL.has(c)),
  'zh-TW': (text) => [...text].filter((c) => SIMPLIFIED.has(c)),
};

/**
 * Every text the page shows now, with where it is: the text of visible
 * elements, their title, placeholder and accessible label, and the options
 * of visible lists. The agent's summary and what the user typed are theirs,
 * not the page's.
 */
function shownTexts() {
  const out = [];
  const theirs = (el) => el.closest('#combinedSummaryContent, .prompt-item-name, .prompt-item-content, .prompt-settings-name, .prompt-settings-content, #projectPathDisplay');
  const visible = (el) => el.checkVisibility({ checkOpacity: false, checkVisibilityCSS: true });
  const where = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('script, style, svg, template') || !visible(el) || theirs(el)) continue;
    for (const node of el.childNodes) {
      if (node.nodeType === 3 && node.textContent.trim()) out.push([where(el), node.textContent.trim()]);
    }
    for (const attr of ['title', 'placeholder', 'aria-label']) {
      const v = el.getAttribute(attr);
      if (v && v.trim()) out.push([where(el) + '[' + attr + ']', v.trim()]);
    }
    if (el.tagName === 'SELECT') {
      for (const option of el.options) out.push([where(el) + ' option', option.textContent.trim()]);
    }
    if (el.tagName === 'INPUT' && ['button', 'submit'].includes(el.type) && el.value) {
      out.push([where(el) + '[value]', el.value]);
    }
  }
  out.push(['document.title', document.title]);
  return out;
}

// The views of the page and how each is reached from the work area.
const VIEWS = [
  ['work area', async () => {}],
  ['work area on an archived exchange', async (page) => {
    await page.click('#prevHistoryBtn');
    await waitForPage(page, () => document.getElementById('historyCounter').classList.contains('viewing-history'));
  }],
  ['settings', async (page) => {
    await page.click('.tab-button[data-tab="settings"]');
    await waitForPage(page, () => document.getElementById('tab-settings').classList.contains('active'));
  }],
  ['about', async (page) => {
    await page.click('.tab-button[data-tab="about"]');
    await waitForPage(page, () => document.getElementById('tab-about').classList.contains('active'));
  }],
  ['prompt select dialog', async (page) => {
    await page.click('#combinedPromptButtons .select-prompt-btn');
    await waitForPage(page, () => !!document.querySelector('.modal-overlay .prompt-item-used'));
  }],
  ['prompt form', async (page) => {
    await page.click('.tab-button[data-tab="settings"]');
    await page.click('#promptAddBtn');
    await waitForPage(page, () => !!document.querySelector('.modal-overlay input, .modal-overlay textarea'));
  }],
  ['statistics panel', async (page) => {
    await page.click('#statsPanel .stats-panel-header');
    await waitForPage(page, () => !document.getElementById('statsPanel').classList.contains('collapsed'));
  }],
];

const LANGUAGES = ['en', 'zh-CN', 'zh-TW'];

// A stored prompt, last used and chosen for auto-submit, so that every part of the prompt views shows.
const PROMPT = {
  id: 'prompt_1_1',
  name: 'Go on',
  content: 'Please go on.',
  createdAt: '2026-01-02T03:04:05.000Z',
  lastUsedAt: '2026-01-03T03:04:05.000Z',
  isAutoSubmit: true,
};

describe('page languages', { skip }, () => {
  for (const language of LANGUAGES) {
    test(`every view in ${language} shows only ${language} text`, async () => {
      const s = await startMcp();
      try {
        writeProfile(s.box, 'ui_settings.json', {
          language,
          promptSettings: { prompts: [PROMPT], lastUsedPromptId: PROMPT.id, promptCounter: 1 },
          autoSubmitPromptId: PROMPT.id,
        });
        const first = s.call({ project_directory: s.box.root, summary: '# one' });
        await s.shown(1);
        const url = s.opened()[0];
        // One exchange answered, so that the pager and the load card show.
        assert.equal((await s.submit({ feedback: 'done' })).delivered, true);
        await first;
        const call = s.call({ project_directory: s.box.root, summary: '# two' });
        call.catch(() => {});
        const view = await openPage(browser(), url);
        const { page } = view;
        await waitForPage(page, (l) => window.i18nManager.currentLanguage === l, language);
        await waitForPage(page, () => document.getElementById('tabHistoryNav').style.display === 'flex'
          && document.getElementById('sessionEconomyCard').classList.contains('visible'));
        const found = [];
        for (const [name, open] of VIEWS) {
          await view.reload();
          await waitForPage(page, () => document.getElementById('tabHistoryNav').style.display === 'flex'
            && document.getElementById('sessionEconomyCard').classList.contains('visible'));
          await open(page);
          for (const [where, text] of await page.evaluate(shownTexts)) {
            const bad = FOREIGN[language](text);
            if (bad.length) found.push(`${name}: ${where}: "${text}" (${bad.join('')})`);
          }
        }
        assert.deepEqual(found, []);
        assert.deepEqual(view.clean(), { errors: [], failed: [] });
        await view.close();
      } finally {
        await s.close();
      }
    });
  }
});
