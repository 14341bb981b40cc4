#!/usr/bin/env node
// Opens the history-update pages written by the C++ tests in Debian's Chromium (headless, through
// playwright-core, no browser download) and checks what a person would see: header, lists,
// labels, switches, the information panel and the canvas pixels. Exits non-zero on any failed
// check, on a console error and when the browser cannot be started.
//
// Usage: node check_pages.js PAGE_DIR [page.html ...]   (default: every page it knows in PAGE_DIR)
//   TARVIC_CHROMIUM overrides the browser binary (default /usr/bin/chromium).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

let chromium;
try {
  ({chromium} = require('playwright-core'));
} catch (err) {
  console.error('playwright-core is not installed in ' + __dirname +
    ': run scripts/install_deps.sh (or scripts/install_node_tools.sh)');
  process.exit(2);
}

const BROWSER = process.env.TARVIC_CHROMIUM || '/usr/bin/chromium';
const BACKGROUND = [26, 26, 26];
let failures = 0;

function check(condition, what, detail) {
  if (condition) {
    console.log('  ok   ' + what);
  } else {
    failures += 1;
    console.log('  FAIL ' + what + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
  }
}

function near(a, b, tolerance) {
  return Math.abs(a - b) <= tolerance;
}

// --- an independent reading of the viewer's geometry -------------------------------------------

const VIEW_AXES = [['cv-top', 0, 1], ['cv-front', 0, 2], ['cv-side', 1, 2]];

function expectedBounds(scene, u, v) {
  const points = [];
  for (const p of scene.mesh.vertices) points.push(p);
  for (const inst of scene.current_instances.concat(scene.history_instances)) {
    points.push(inst.bbox_3d_min, inst.bbox_3d_max);
  }
  let b = {minU: -1, maxU: 1, minV: -1, maxV: 1};
  if (points.length > 0) {
    b = {minU: Infinity, maxU: -Infinity, minV: Infinity, maxV: -Infinity};
    for (const p of points) {
      b.minU = Math.min(b.minU, p[u]); b.maxU = Math.max(b.maxU, p[u]);
      b.minV = Math.min(b.minV, p[v]); b.maxV = Math.max(b.maxV, p[v]);
    }
  }
  const margin = 0.08 * Math.max(b.maxU - b.minU, b.maxV - b.minV) + 0.01;
  return {minU: b.minU - margin, maxU: b.maxU + margin, minV: b.minV - margin, maxV: b.maxV + margin};
}

/// Canvas position of world point p in view `index`, for a canvas of size W x H.
function toCanvas(bounds, W, H, u, v, p) {
  const spanU = bounds.maxU - bounds.minU;
  const spanV = bounds.maxV - bounds.minV;
  const scale = Math.min(W / spanU, H / spanV);
  const offU = (W - scale * spanU) / 2 - scale * bounds.minU;
  const offV = (H + scale * spanV) / 2 + scale * bounds.minV;
  return [offU + scale * p[u], offV - scale * p[v]];
}

// --- page helpers --------------------------------------------------------------------------------

async function open(context, file) {
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.setViewportSize({width: 1280, height: 720});
  await page.goto('file://' + file);
  await page.waitForFunction(() => {
    const c = document.getElementById('cv-top');
    return c && c.width > 0 && c.height > 0;
  });
  // One more frame, so the drawing that followed the sizing has happened.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return {page, errors};
}

async function geometry(page) {
  return page.evaluate(() => ({
    scene: SCENE,
    bounds: VIEWS.map((view) => view.bounds),
    sizes: VIEWS.map((view) => {
      const c = document.getElementById(view.canvas);
      return [c.width, c.height];
    }),
  }));
}

async function pixel(page, canvas, x, y) {
  return page.evaluate(([id, px, py]) =>
    Array.from(document.getElementById(id).getContext('2d').getImageData(px, py, 1, 1).data),
  [canvas, Math.floor(x), Math.floor(y)]);
}

/// The pixel at world point p of view `index`.
async function worldPixel(page, g, index, p) {
  const [canvas, u, v] = VIEW_AXES[index];
  const [W, H] = g.sizes[index];
  const [x, y] = toCanvas(g.bounds[index], W, H, u, v, p);
  return pixel(page, canvas, x, y);
}

function isBackground(rgba) {
  return rgba[0] === BACKGROUND[0] && rgba[1] === BACKGROUND[1] && rgba[2] === BACKGROUND[2];
}

async function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
}

async function infoRows(page) {
  return page.$$eval('#info-panel .kv', (rows) => rows.map((r) => [r.querySelector('.k').textContent,
    r.querySelector('.v').innerText]));
}

async function rowOf(page, label) {
  return page.locator('.inst-row', {has: page.locator('.inst-label', {hasText: label})}).first();
}

// --- the pages -----------------------------------------------------------------------------------

async function checkScenePage(context, file) {
  const {page, errors} = await open(context, file);
  const g = await geometry(page);
  check(await page.title() === 'Stain History bodyinside 20260101_120000_000', 'title', await page.title());
  check(await page.textContent('#hdr-bp') === 'bodyinside', 'header body part');
  check(await page.textContent('#hdr-ts') === '20260101_120000_000', 'header stamp');
  VIEW_AXES.forEach(([, u, v], i) => {
    const want = expectedBounds(g.scene, u, v);
    check(['minU', 'maxU', 'minV', 'maxV'].every((k) => near(g.bounds[i][k], want[k], 1e-9)),
      'bounds of view ' + i + ' cover every instance, hidden or not (the candidate too)', g.bounds[i]);
  });

  check(JSON.stringify(await texts(page, '#instance-list .section-header')) ===
    JSON.stringify(['Current Input (3)', 'History: Normal (1)', 'History: Confirmed (1)']), 'sections and counts',
  await texts(page, '#instance-list .section-header'));
  const labels = await texts(page, '.inst-label');
  check(JSON.stringify(labels) === JSON.stringify(['#0 cls:2', '#3 cls:2', '#5 cls:7', 'aaaabbbbccccdddd', 'c0nf1rmed']),
    'row labels (ids cut to 16 characters)', labels);
  const badges = await page.$$eval('.inst-row', (rows) => rows.map((r) => {
    const b = r.querySelector('.inst-badge');
    return b ? b.textContent : '';
  }));
  check(JSON.stringify(badges) === JSON.stringify(['', '\u2192normal', '\u2192confirmed', '\u2713hit', '\u2713hit']),
    'badges', badges);

  // Pixels of the top view: the new box is filled with its colour at alpha 0.18.
  const newCentre = [0.3, 0.3, 0.3];
  const fill = await worldPixel(page, g, 0, newCentre);
  check(near(fill[0], 21, 2) && near(fill[1], 21, 2) && near(fill[2], 67, 2), 'box fill at alpha 0.18', fill);
  const meshEdge = async () => {
    const [W, H] = g.sizes[0];
    const [x, y] = toCanvas(g.bounds[0], W, H, 0, 1, [-0.7, -1.0, -1.0]);
    let brightest = 0;
    for (let dy = -2; dy <= 2; dy += 1) brightest = Math.max(brightest, (await pixel(page, 'cv-top', x, y + dy))[0]);
    return brightest;
  };
  check(await meshEdge() > BACKGROUND[0], 'wireframe where the mesh has a face');
  await page.click('label[for="lyr-mesh"]');
  check(await meshEdge() === BACKGROUND[0], 'no wireframe with the mesh switched off');

  // A row's checkbox hides its instance without selecting it.
  const newRow = await rowOf(page, '#0 cls:2');
  await newRow.locator('input[type="checkbox"]').click();
  check(isBackground(await worldPixel(page, g, 0, newCentre)), 'checkbox hides the box');
  check(await page.locator('.inst-row.selected').count() === 0, 'checkbox does not select');
  check(await page.textContent('#info-panel') === 'Click an instance to see details', 'placeholder stays');
  await newRow.locator('input[type="checkbox"]').click();
  check(!isBackground(await worldPixel(page, g, 0, newCentre)), 'checkbox shows the box again');

  // Its label selects it: information rows of a new instance (no match_dist for -1).
  await newRow.locator('.inst-label').click();
  check(await newRow.getAttribute('class') === 'inst-row selected', 'label selects the row');
  check(await page.textContent('#info-panel .info-title') === 'Current Instance #0', 'info title');
  const newInfo = await infoRows(page);
  check(JSON.stringify(newInfo.map((r) => r[0])) ===
    JSON.stringify(['cls_id', 'layer', 'stain_id', 'match_cnt', 'no_match', 'center_3d', 'bbox_3d', 'bbox_2d']),
  'rows of a new instance', newInfo);
  const value = (rows, key) => (rows.find((r) => r[0] === key) || [])[1];
  check(value(newInfo, 'stain_id') === '(new)', 'empty stain id reads (new)');
  check(value(newInfo, 'bbox_2d') === '[10.3, 20.0, 30.5, 40.8]', 'image box', value(newInfo, 'bbox_2d'));
  check(value(newInfo, 'bbox_3d') === '(0.2000, 0.2000, 0.2000)\n\u00a0\u00a0~ (0.4000, 0.4000, 0.4000)', '3-D box',
    value(newInfo, 'bbox_3d'));

  const matchedRow = await rowOf(page, '#3 cls:2');
  await matchedRow.locator('.inst-label').click();
  check(await page.locator('.inst-row.selected').count() === 1, 'one row selected');
  check(value(await infoRows(page), 'match_dist') === '0.0123 m', 'match distance row');
  // The selected box: a white outline 2.5 wide on its edge, the same scale as before.
  const [W, H] = g.sizes[0];
  const [edgeX, edgeY] = toCanvas(g.bounds[0], W, H, 0, 1, [0.5, -0.3, 0.1]);
  let white = false;
  for (let dx = -1; dx <= 1; dx += 1) {
    const p = await pixel(page, 'cv-top', edgeX + dx, edgeY);
    white = white || (p[0] > 235 && p[1] > 235 && p[2] > 235);
  }
  check(white, 'white outline of the selected box');

  await (await rowOf(page, 'aaaabbbbccccdddd')).locator('.inst-label').click();
  const historyInfo = await infoRows(page);
  check(await page.textContent('#info-panel .info-title') === 'History: aaaabbbbccccdddd1234', 'history title, whole id');
  check(value(historyInfo, 'match_cnt') === '4 / 6', 'normal record counts against confirmed_match_count');
  check(value(historyInfo, 'matched') === 'yes (hit this update)', 'matched row');
  check(value(historyInfo, 'newly_added') === 'no', 'newly added row');
  await (await rowOf(page, 'c0nf1rmed')).locator('.inst-label').click();
  check(value(await infoRows(page), 'match_cnt') === '7', 'confirmed record count alone');

  // Group switch: unticks and hides its children; a child ticked again shows alone.
  const confirmedCentre = [-0.2, 0.6, 0.6];
  await page.click('label[for="lyr-all-cur"]');
  const children = await page.$$eval('#lyr-new, #lyr-mnorm, #lyr-mconf', (boxes) => boxes.map((b) => b.checked));
  check(JSON.stringify(children) === '[false,false,false]', 'group switch unticks its children');
  check(isBackground(await worldPixel(page, g, 0, newCentre)), 'group switch hides new boxes');
  await page.click('label[for="lyr-new"]');
  check(!isBackground(await worldPixel(page, g, 0, newCentre)), 'child ticked again shows its boxes');
  check(!(await page.isChecked('#lyr-all-cur')), 'group stays unticked');
  check(isBackground(await worldPixel(page, g, 1, confirmedCentre)), 'other children stay hidden (front view)');

  // A matched history record whose box layer is off shows neither box nor outline.
  const historyCorner = [0.8, 0.6, -0.6];
  const historyCentre = [0.9, 0.7, -0.5];
  check(!isBackground(await worldPixel(page, g, 1, historyCentre)), 'history box drawn');
  check(!isBackground(await worldPixel(page, g, 1, historyCorner)), 'matched record outlined');
  await page.click('label[for="lyr-hnorm"]');
  check(isBackground(await worldPixel(page, g, 1, historyCentre)), 'history box hidden');
  check(isBackground(await worldPixel(page, g, 1, historyCorner)), 'its outline hidden with it');
  check(await page.isChecked('#lyr-enorm'), 'edge layer still on');
  const after = await geometry(page);
  check(JSON.stringify(after.bounds) === JSON.stringify(g.bounds), 'hiding never changes the scale');

  check(errors.length === 0, 'no console errors', errors);
  await page.close();
}

async function checkEmptyPage(context, file) {
  const {page, errors} = await open(context, file);
  const g = await geometry(page);
  check(g.bounds.every((b) => near(b.minU, -1.17, 1e-9) && near(b.maxU, 1.17, 1e-9) && near(b.minV, -1.17, 1e-9) &&
    near(b.maxV, 1.17, 1e-9)), 'empty page bounds run from -1.17 to 1.17', g.bounds);
  check(await page.locator('#instance-list > *').count() === 0, 'no list sections');
  check(await page.textContent('#info-panel') === 'Click an instance to see details', 'placeholder');
  for (const [canvas] of VIEW_AXES) {
    const [W, H] = g.sizes[VIEW_AXES.findIndex((v) => v[0] === canvas)];
    check(isBackground(await pixel(page, canvas, W / 2, H / 2)), canvas + ' is empty');
  }
  check(errors.length === 0, 'no console errors', errors);
  await page.close();
}

async function checkMarkupPage(context, file) {
  const {page, errors} = await open(context, file);
  const markup = '<img src=x onerror="window.__pwned=1">';
  check(await page.title() === 'Stain History ' + markup + ' 20260101_120000_000', 'title shows the markup as text');
  check(await page.textContent('#hdr-bp') === markup, 'header shows the markup as text');
  check(await page.locator('img').count() === 0, 'no element made from data');
  const labels = await texts(page, '.inst-label');
  check(JSON.stringify(labels) === JSON.stringify(['#0 cls:1', markup.slice(0, 16), '<!--<script>']), 'labels as text',
    labels);
  await (await rowOf(page, '#0 cls:1')).locator('.inst-label').click();
  const rows = await infoRows(page);
  check(rows.some((r) => r[0] === 'stain_id' && r[1] === markup), 'info value as text');
  await page.locator('.inst-label').nth(2).click();
  check(await page.textContent('#info-panel .info-title') === 'History: <!--<script>', 'comment opener as text');
  check(await page.evaluate(() => window.__pwned === undefined), 'no script ran from the data');
  check(errors.length === 0, 'no console errors', errors);
  await page.close();
}

/// A page the node wrote on the sample toilet: it loads cleanly and draws its mesh.
async function checkNodePage(context, file) {
  const {page, errors} = await open(context, file);
  const g = await geometry(page);
  check(g.scene.mesh.faces.length > 0, 'the page carries the mesh');
  const headers = await texts(page, '#instance-list .section-header');
  check(headers.length > 0 && headers[0].startsWith('Current Input ('), 'current input listed', headers);
  const drawn = await page.evaluate(() => {
    const c = document.getElementById('cv-top');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] !== 26 || data[i + 2] !== 26) count += 1;
    return count;
  });
  check(drawn > 100, 'mesh and boxes drawn in the top view', drawn);
  check(errors.length === 0, 'no console errors', errors);
  await page.close();
}

const CHECKS = {
  'scene.html': checkScenePage,
  'empty.html': checkEmptyPage,
  'markup.html': checkMarkupPage,
};

async function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: node check_pages.js PAGE_DIR [page.html ...]');
    process.exit(2);
  }
  let files = process.argv.slice(3);
  if (files.length === 0) {
    files = fs.readdirSync(dir).filter((f) => f.endsWith('.html')).sort();
  }
  if (files.length === 0) {
    console.error('no pages in ' + dir);
    process.exit(1);
  }
  if (!fs.existsSync(BROWSER)) {
    console.error('browser not found: ' + BROWSER + ' (install the Debian package chromium)');
    process.exit(1);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvic-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: BROWSER,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  // The page works offline: any request that is not the page file itself is a fault.
  const requests = [];
  await context.route((url) => url.protocol !== 'file:', (route) => {
    requests.push(route.request().url());
    return route.abort();
  });
  try {
    for (const name of files) {
      console.log(name);
      const check_page = CHECKS[name] || checkNodePage;
      await check_page(context, path.resolve(dir, name));
    }
    check(requests.length === 0, 'no network requests', requests);
  } finally {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  console.log(failures === 0 ? 'all page checks passed' : failures + ' page check(s) failed');
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
