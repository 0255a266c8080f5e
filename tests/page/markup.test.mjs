// The contract between markup, style sheet and script that the content
// security policy and the shell rely on: ids, no inline code, relative assets,
// styles changed only through classes and the display of three bars.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, level, depthPayload, cssText, settle } from './harness.mjs';

describe('markup', () => {
  let page;
  before(async () => {
    page = await loadPage();
  });
  after(() => page.close());

  it('has every id the script uses, exactly once', () => {
    const ids = [
      'toolbar', 'symbol-input', 'connect-btn', 'status-dot', 'status-text', 'depth-slider', 'depth-value',
      'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'flow-checkbox', 'company-info', 'main-content', 'book-side',
      'stats-bar', 'stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'volume-bar', 'stat-vol', 'stat-vwap',
      'book-fixed', 'book-fixed-table', 'tob-area', 'tob-bid', 'tob-spread', 'tob-ask', 'luld-bar', 'luld-up',
      'luld-down', 'book-container', 'book-table', 'book-body', 'tas-panel', 'tas-header', 'tas-scroll', 'tas-table',
      'tas-body', 'footer', 'spread-display', 'update-count', 'map-checkbox', 'map-pane', 'sound-checkbox', 'alert-line',
    ];
    for (const id of ids) assert.equal(page.document.querySelectorAll(`[id="${id}"]`).length, 1, id);
    const all = [...page.document.querySelectorAll('[id]')].map((e) => e.id);
    assert.equal(new Set(all).size, all.length, 'ids are unique');
  });

  it('links styles.css in the head and loads the module main.js as the last element of the body, nothing else', () => {
    const doc = page.document;
    const links = [...doc.querySelectorAll('link')];
    assert.deepEqual(links.map((l) => [l.parentElement.tagName, l.rel, l.getAttribute('href')]), [['HEAD', 'stylesheet', 'styles.css']]);
    const scripts = [...doc.querySelectorAll('script')];
    assert.deepEqual(scripts.map((s) => [s.getAttribute('src'), s.type, s.textContent.trim()]), [['main.js', 'module', '']]);
    assert.equal(doc.body.lastElementChild, scripts[0]);
    assert.equal(doc.documentElement.lang, 'en');
    assert.equal(doc.title, 'Varnholt');
    assert.equal(doc.characterSet, 'UTF-8');
  });

  it('has no inline style or event-handler attributes and no remote URLs', () => {
    for (const el of page.document.querySelectorAll('*')) {
      if (['stats-bar', 'volume-bar', 'luld-bar'].includes(el.id)) continue;
      assert.equal(el.hasAttribute('style'), false, `${el.tagName}#${el.id} has a style attribute`);
      for (const attr of el.attributes) assert.doesNotMatch(attr.name, /^on/, `${el.tagName} ${attr.name}`);
    }
    assert.doesNotMatch(cssText(), /@import|url\(/);
  });

  it('starts with the defaults of the markup', () => {
    const t = page.text;
    assert.equal(page.$('symbol-input').placeholder, 'ABAT');
    assert.equal(page.$('symbol-input').getAttribute('spellcheck'), 'false');
    assert.equal(page.$('symbol-input').getAttribute('autocomplete'), 'off');
    assert.deepEqual([page.$('depth-slider').min, page.$('depth-slider').max, page.$('depth-slider').value], ['10', '50', '15']);
    assert.deepEqual(['stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'flow-checkbox', 'map-checkbox', 'sound-checkbox']
      .map((id) => page.$(id).checked), [true, false, false, false, false, true]);
    assert.equal(page.$('map-pane').hidden, true);
    assert.equal(page.$('alert-line').hidden, true);
    assert.deepEqual(
      ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap', 'tob-bid', 'tob-spread', 'tob-ask'].map(t),
      Array(9).fill('--'),
    );
    assert.deepEqual([t('spread-display'), t('update-count'), t('tas-header')], ['Spread: --', 'Updates: 0', 'Time & Sales']);
    assert.deepEqual([...page.document.querySelectorAll('#stats-bar .stat-label, #volume-bar .stat-label')].map((e) => e.textContent),
      ['Pressure', 'Z', 'Cum\u0394', 'Ticks', 'Vol', 'VWAP']);
    assert.deepEqual([...page.document.querySelectorAll('#book-fixed-table th')].map((e) => e.textContent),
      ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size']);
    assert.deepEqual([...page.document.querySelectorAll('#book-fixed-table col')].map((e) => e.className),
      [...page.document.querySelectorAll('#book-table col')].map((e) => e.className));
    assert.equal(page.$('book-fixed-table').tBodies.length, 0);
    assert.equal(page.document.querySelectorAll('label.aot-label').length, 7);
  });

  it('the script changes inline styles only on the three bars and the heights of the two spacers of time and sales', async () => {
    page.$('symbol-input').value = 'abat';
    page.$('connect-btn').click();
    await settle();
    page.bridge.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
    page.bridge.emit('depth-update', depthPayload({ bids: [level(10, [['A', 1]])], asks: [level(10.01, [['B', 2]])], pressure: 2 }));
    // More trades than are drawn: the spacer below stands for the others.
    for (let i = 0; i < 40; i++) page.bridge.emit('trade-update', { time: 't', price: 10, size: 1, exchange: 'A' });
    page.bridge.emit('luld-update', { symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: null });
    page.bridge.emit('company-info', { long_name: 'X', industry: '', category: '' });
    page.toggle('stats-checkbox');
    page.toggle('luld-checkbox');
    const styled = [...page.document.querySelectorAll('[style]')].map((e) => e.id).sort();
    assert.deepEqual(styled, ['luld-bar', 'stats-bar', 'tas-below', 'volume-bar']);
    const spacer = page.$('tas-below').style;
    assert.deepEqual([spacer.length, spacer[0]], [1, 'height']);
  });
});

describe('style sheet', () => {
  const css = cssText();
  const rootBlock = css.match(/:root\s*{([^}]*)}/)[1];

  const themeColours = [
    ['--bid-color', '#00c850'], ['--ask-color', '#dc3232'], ['--bg-primary', '#0e0e0e'], ['--bg-secondary', '#141414'],
    ['--bg-toolbar', '#1c1c1c'], ['--text-primary', '#ececec'], ['--text-muted', '#888'], ['--border-color', '#2a2a2a'],
  ];
  it('declares the eight theme colours at the root', () => {
    for (const [name, value] of themeColours) {
      assert.match(rootBlock, new RegExp(`${name}:\\s*${value};`), name);
    }
  });

  it('uses theme colours only by name outside the root', () => {
    const rest = css.replace(/:root\s*{[^}]*}/, '');
    for (const [, value] of themeColours) {
      assert.doesNotMatch(rest, new RegExp(`${value}\\b`, 'i'), value);
    }
  });

  const palette = ['#2f9755', '#385ec7', '#c7aa25', '#a03897', '#25a1b3', '#c75e2f'];
  it('gives each price-colour class its palette background', async () => {
    const page = await loadPage();
    page.bridge.emit('depth-update', depthPayload({
      bids: palette.map((_, i) => level(10 - i, [['A', 1]])), asks: [],
    }));
    const rows = [...page.$('book-body').rows];
    rows.forEach((row, i) => {
      const hex = palette[i];
      const rgb = `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;
      for (const cell of row.cells) assert.equal(page.window.getComputedStyle(cell).backgroundColor, rgb, `level ${i}`);
    });
    page.close();
  });
});
