/*
 * Builds a self-contained HTML page for one stain history update: a clickable list of instances
 * beside three orthographic canvas views of their boxes and a surface mesh. historyUpdatePageText
 * puts two variable parts into the fixed page text, an escaped title and the scene JSON, which the
 * page's script takes as a JavaScript literal. appendHistoryPageMeshJson writes faces and vertices
 * in the shape that script reads from the scene's mesh key, using appendInt and appendDouble for
 * the numbers. The C++ functions keep no state between calls; visibility, selection and fitted
 * bounds exist only in the browser.
 */
#include "tarvic/viz/history_update_page.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

namespace
{

// The page is written as head + title words + middle + data block + tail.

const char * const kPageHead = R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<title>Stain History )PAGE";

// Ends in an open assignment, so what follows must be one JavaScript expression, which the tail's
// leading semicolon closes. The element ids are a contract with the tail: GROUPS maps the grouped
// checkboxes to layerVis keys, the sw- ids receive the scene's colors, and VIEWS names the
// canvases. The checkboxes start checked because layerVis starts all true; changing one side alone
// would show a state that isn't drawn. Each canvas must share a wrapper with its view-label, since
// resizeAll subtracts the label's height from the wrapper's to size the canvas.
const char * const kPageMiddle = R"PAGE(</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: monospace; font-size: 12px; background: #1a1a1a; color: #ddd; display: flex;
  flex-direction: row; height: 100vh; overflow: hidden; }
#sidebar { width: 260px; min-width: 260px; background: #222; border-right: 1px solid #444; display: flex;
  flex-direction: column; overflow: hidden; }
#sidebar-header { padding: 8px 10px; background: #2a2a2a; border-bottom: 1px solid #444; font-size: 11px;
  color: #aaa; }
#sidebar-header b { font-size: 13px; color: #eee; }
#layer-panel { padding: 6px 8px; border-bottom: 1px solid #444; }
#layer-panel .caption { font-size: 10px; color: #777; margin-bottom: 4px; }
.group-row { display: flex; align-items: center; gap: 5px; padding: 2px 0; cursor: pointer; }
.group-row label { font-size: 11px; user-select: none; cursor: pointer; }
.group-row.spaced { margin-top: 4px; }
.indent { margin-left: 14px; }
.swatch { display: inline-block; width: 10px; height: 10px; min-width: 10px; border-radius: 2px; margin-right: 3px;
  vertical-align: middle; border: 1px solid rgba(255,255,255,0.2); }
#instance-list { flex: 1; min-height: 0; overflow-y: auto; padding: 4px; }
.section-header { font-size: 10px; color: #777; padding: 4px 4px 2px; margin-top: 4px; }
.inst-row { display: flex; align-items: center; gap: 4px; padding: 2px 4px; border-radius: 3px; margin: 1px 0;
  cursor: pointer; }
.inst-row:hover { background: #333; }
.inst-row.selected { background: #3a3a5a; }
.inst-row input { accent-color: #7af; }
.inst-label { flex: 1; min-width: 0; font-size: 11px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.inst-badge { font-size: 10px; padding: 1px 4px; border-radius: 3px; background: #444; color: #ccc; }
#info-panel { padding: 8px 10px; border-top: 1px solid #444; font-size: 11px; line-height: 1.6; min-height: 80px;
  max-height: 200px; overflow-y: auto; background: #1e1e1e; }
#info-panel .placeholder { font-size: 11px; color: #555; }
.info-title { font-weight: bold; color: #7af; margin-bottom: 4px; }
.kv { display: flex; gap: 4px; }
.kv .k { width: 90px; min-width: 90px; color: #888; }
.kv .v { color: #eee; word-break: break-all; }
#main { flex: 1; min-width: 0; display: flex; overflow: hidden; }
#views { flex: 1; min-width: 0; display: flex; flex-direction: row; overflow: hidden; }
.view-wrap { flex: 1 1 0; min-width: 0; display: flex; flex-direction: column; overflow: hidden;
  border-right: 1px solid #333; }
.view-wrap:last-child { border-right: none; }
.view-label { text-align: center; font-size: 11px; color: #888; padding: 3px 0; background: #222;
  border-bottom: 1px solid #333; }
canvas { display: block; }
</style>
</head>
<body>
<div id="sidebar">
  <div id="sidebar-header"><b>Stain History</b><br><span id="hdr-bp"></span> &nbsp;|&nbsp; <span id="hdr-ts"></span></div>
  <div id="layer-panel">
    <div class="caption">LAYER VISIBILITY</div>
    <div class="group-row"><input type="checkbox" id="lyr-all-cur" checked><label for="lyr-all-cur">Current Input</label></div>
    <div class="indent">
      <div class="group-row"><span class="swatch" id="sw-new"></span><input type="checkbox" id="lyr-new" checked><label for="lyr-new">New</label></div>
      <div class="group-row"><span class="swatch" id="sw-mnorm"></span><input type="checkbox" id="lyr-mnorm" checked><label for="lyr-mnorm">Matched Normal</label></div>
      <div class="group-row"><span class="swatch" id="sw-mconf"></span><input type="checkbox" id="lyr-mconf" checked><label for="lyr-mconf">Matched Confirmed</label></div>
    </div>
    <div class="group-row spaced"><input type="checkbox" id="lyr-all-hist" checked><label for="lyr-all-hist">History Records</label></div>
    <div class="indent">
      <div class="group-row"><span class="swatch" id="sw-hnorm"></span><input type="checkbox" id="lyr-hnorm" checked><label for="lyr-hnorm">Normal</label></div>
      <div class="group-row"><span class="swatch" id="sw-hconf"></span><input type="checkbox" id="lyr-hconf" checked><label for="lyr-hconf">Confirmed</label></div>
    </div>
    <div class="group-row spaced"><input type="checkbox" id="lyr-all-edge" checked><label for="lyr-all-edge">Match Highlights</label></div>
    <div class="indent">
      <div class="group-row"><span class="swatch" id="sw-enorm"></span><input type="checkbox" id="lyr-enorm" checked><label for="lyr-enorm">Normal Edges</label></div>
      <div class="group-row"><span class="swatch" id="sw-econf"></span><input type="checkbox" id="lyr-econf" checked><label for="lyr-econf">Confirmed Edges</label></div>
    </div>
    <div class="group-row spaced"><input type="checkbox" id="lyr-mesh" checked><label for="lyr-mesh">Surface Mesh</label></div>
  </div>
  <div id="instance-list"></div>
  <div id="info-panel"><div class="placeholder">Click an instance to see details</div></div>
</div>
<div id="main">
  <div id="views">
    <div class="view-wrap"><div class="view-label">Top View (X-Y)</div><canvas id="cv-top"></canvas></div>
    <div class="view-wrap"><div class="view-label">Front View (X-Z)</div><canvas id="cv-front"></canvas></div>
    <div class="view-wrap"><div class="view-label">Side View (Y-Z)</div><canvas id="cv-side"></canvas></div>
  </div>
</div>
<script>
const SCENE = )PAGE";

// Every text that comes from the data is set with textContent: stain ids and names may hold
// markup.
const char * const kPageTail = R"PAGE(;
// The viewer's state (layerVis, instVis, selectedId and each view's fitted bounds) lives in
// plain top-level bindings of this script.
const colors = SCENE.colors || {};
const meta = SCENE.meta || {};
const currentInst = SCENE.current_instances || [];
const historyInst = SCENE.history_instances || [];
const mesh = SCENE.mesh || {};
const vertices = mesh.vertices || [];
const faces = mesh.faces || [];

const layerVis = {
  new: true, normal: true, confirmed: true, history_normal: true, history_confirmed: true,
  matched_edges_normal: true, matched_edges_confirmed: true, mesh: true,
};
const instVis = {};
currentInst.forEach(function (inst) { instVis[inst.id] = true; });
historyInst.forEach(function (inst) { instVis[inst.id] = true; });
let selectedId = null;
const rowsById = new Map();

const VIEWS = [
  {canvas: 'cv-top', u: 0, v: 1, uLabel: 'X \u2192', vLabel: '\u2191 Y'},
  {canvas: 'cv-front', u: 0, v: 2, uLabel: 'X \u2192', vLabel: '\u2191 Z'},
  {canvas: 'cv-side', u: 1, v: 2, uLabel: 'Y \u2192', vLabel: '\u2191 Z'},
];
const BOX_EDGES = [[0, 1], [0, 2], [0, 4], [1, 3], [1, 5], [2, 3], [2, 6], [3, 7], [4, 5], [4, 6], [5, 7], [6, 7]];

function currentColor(inst) {
  if (inst.layer === 'new') return colors.current_new;
  if (inst.layer === 'normal') return colors.current_matched_normal;
  return colors.current_matched_confirmed;
}
function historyColor(inst) {
  return inst.status === 'normal' ? colors.history_normal : colors.history_confirmed;
}
function edgeColor(inst) {
  return inst.status === 'normal' ? colors.matched_edges_normal : colors.matched_edges_confirmed;
}

function projectPoint(view, p) {
  return [p[view.u], p[view.v]];
}

function computeBounds(view) {
  let minU = Infinity, maxU = -Infinity, minV = Infinity, maxV = -Infinity;
  function add(p) {
    if (!p) return;
    const uv = projectPoint(view, p);
    minU = Math.min(minU, uv[0]); maxU = Math.max(maxU, uv[0]);
    minV = Math.min(minV, uv[1]); maxV = Math.max(maxV, uv[1]);
  }
  vertices.forEach(add);
  currentInst.concat(historyInst).forEach(function (inst) { add(inst.bbox_3d_min); add(inst.bbox_3d_max); });
  if (!(minU <= maxU)) {
    minU = -1; maxU = 1; minV = -1; maxV = 1;
  }
  const margin = 0.08 * Math.max(maxU - minU, maxV - minV) + 0.01;
  return {minU: minU - margin, maxU: maxU + margin, minV: minV - margin, maxV: maxV + margin};
}
VIEWS.forEach(function (view) { view.bounds = computeBounds(view); });

function makeViewport(bounds, W, H) {
  const spanU = bounds.maxU - bounds.minU;
  const spanV = bounds.maxV - bounds.minV;
  const scale = Math.min(W / spanU, H / spanV);
  return {
    scale: scale,
    offU: (W - scale * spanU) / 2 - scale * bounds.minU,
    offV: (H + scale * spanV) / 2 + scale * bounds.minV,
  };
}
function worldToCanvas(vp, uv) {
  return [vp.offU + vp.scale * uv[0], vp.offV - vp.scale * uv[1]];
}

function fillColor(color) {
  const text = String(color);
  if (!/^rgba\(/.test(text)) return text;
  const parts = text.split(',');
  parts[parts.length - 1] = '0.18)';
  return parts.join(',');
}

function drawAxes(ctx, view, W, H) {
  ctx.font = '10px monospace';
  ctx.fillStyle = '#555';
  ctx.fillText(view.uLabel, W - 28, H - 6);
  ctx.fillText(view.vLabel, 4, 14);
}

function drawMesh(ctx, view, vp) {
  ctx.strokeStyle = 'rgba(120,120,120,0.15)';
  ctx.lineWidth = 0.5;
  for (const face of faces) {
    const a = vertices[face[0]], b = vertices[face[1]], c = vertices[face[2]];
    if (!a || !b || !c) continue;
    const pa = worldToCanvas(vp, projectPoint(view, a));
    const pb = worldToCanvas(vp, projectPoint(view, b));
    const pc = worldToCanvas(vp, projectPoint(view, c));
    ctx.beginPath();
    ctx.moveTo(pa[0], pa[1]);
    ctx.lineTo(pb[0], pb[1]);
    ctx.lineTo(pc[0], pc[1]);
    ctx.closePath();
    ctx.stroke();
  }
}

function drawBox(ctx, view, vp, inst, color, lineWidth) {
  const p0 = worldToCanvas(vp, projectPoint(view, inst.bbox_3d_min));
  const p1 = worldToCanvas(vp, projectPoint(view, inst.bbox_3d_max));
  const x = Math.min(p0[0], p1[0]), y = Math.min(p0[1], p1[1]);
  const w = Math.abs(p1[0] - p0[0]), h = Math.abs(p1[1] - p0[1]);
  ctx.fillStyle = fillColor(color);
  ctx.fillRect(x, y, w, h);
  if (inst.id === selectedId) {
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2.5;
    ctx.strokeRect(x, y, w, h);
    ctx.strokeStyle = color;
    ctx.lineWidth = 1;
    ctx.strokeRect(x - 1, y - 1, w + 2, h + 2);
  } else {
    ctx.strokeStyle = color;
    ctx.lineWidth = lineWidth;
    ctx.strokeRect(x, y, w, h);
  }
}

function boxCorner(min, max, k) {
  return [(k & 1) ? max[0] : min[0], (k & 2) ? max[1] : min[1], (k & 4) ? max[2] : min[2]];
}
function boxEdges(min, max) {
  return BOX_EDGES.map(function (e) { return [boxCorner(min, max, e[0]), boxCorner(min, max, e[1])]; });
}

function drawHistory(ctx, view, vp) {
  for (const inst of historyInst) {
    if (!instVis[inst.id] || !layerVis['history_' + inst.status]) continue;
    drawBox(ctx, view, vp, inst, historyColor(inst), 1);
    if (inst.matched && layerVis['matched_edges_' + inst.status]) {
      ctx.strokeStyle = edgeColor(inst);
      ctx.lineWidth = 1.5;
      for (const edge of boxEdges(inst.bbox_3d_min, inst.bbox_3d_max)) {
        const a = worldToCanvas(vp, projectPoint(view, edge[0]));
        const b = worldToCanvas(vp, projectPoint(view, edge[1]));
        ctx.beginPath();
        ctx.moveTo(a[0], a[1]);
        ctx.lineTo(b[0], b[1]);
        ctx.stroke();
      }
    }
  }
}

function drawCurrent(ctx, view, vp) {
  for (const inst of currentInst) {
    if (!instVis[inst.id] || !layerVis[inst.layer]) continue;
    drawBox(ctx, view, vp, inst, currentColor(inst), 1.5);
  }
}

function redraw() {
  for (const view of VIEWS) {
    const canvas = document.getElementById(view.canvas);
    if (!canvas) continue;
    const ctx = canvas.getContext('2d');
    const W = canvas.width, H = canvas.height;
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = '#1a1a1a';
    ctx.fillRect(0, 0, W, H);
    drawAxes(ctx, view, W, H);
    const vp = makeViewport(view.bounds, W, H);
    if (layerVis.mesh && faces.length > 0) drawMesh(ctx, view, vp);
    drawHistory(ctx, view, vp);
    drawCurrent(ctx, view, vp);
  }
}

function resizeAll() {
  for (const view of VIEWS) {
    const canvas = document.getElementById(view.canvas);
    if (!canvas) continue;
    const wrap = canvas.parentElement;
    const label = wrap.querySelector('.view-label');
    canvas.width = Math.max(0, wrap.clientWidth);
    canvas.height = Math.max(0, wrap.clientHeight - (label ? label.offsetHeight : 0));
  }
  redraw();
}

function fmt3(p) {
  return '(' + (p || []).map(function (x) { return Number(x).toFixed(4); }).join(', ') + ')';
}

function findInstance(id) {
  return currentInst.find(function (i) { return i.id === id; }) ||
    historyInst.find(function (i) { return i.id === id; }) || null;
}

function showInfo(id) {
  const panel = document.getElementById('info-panel');
  panel.replaceChildren();
  const inst = findInstance(id);
  if (!inst) return;
  const title = document.createElement('div');
  title.className = 'info-title';
  panel.appendChild(title);
  function row(key, value) {
    const kv = document.createElement('div');
    kv.className = 'kv';
    const k = document.createElement('span');
    k.className = 'k';
    k.textContent = key;
    const v = document.createElement('span');
    v.className = 'v';
    if (Array.isArray(value)) {
      value.forEach(function (part) { v.appendChild(part === null ? document.createElement('br') : document.createTextNode(part)); });
    } else {
      v.textContent = String(value);
    }
    kv.append(k, v);
    panel.appendChild(kv);
  }
  const bbox3d = [fmt3(inst.bbox_3d_min), null, '\u00a0\u00a0~ ' + fmt3(inst.bbox_3d_max)];
  if (currentInst.indexOf(inst) >= 0) {
    title.textContent = 'Current Instance #' + inst.id.replace(/^cur_/, '');
    row('cls_id', inst.cls_id);
    row('layer', inst.layer);
    row('stain_id', inst.stain_id ? inst.stain_id : '(new)');
    row('match_cnt', inst.match_count);
    if (inst.match_dist_m >= 0) row('match_dist', Number(inst.match_dist_m).toFixed(4) + ' m');
    if (inst.no_match_reason) row('no_match', inst.no_match_reason);
    row('center_3d', fmt3(inst.center_3d));
    row('bbox_3d', bbox3d);
    row('bbox_2d', '[' + (inst.bbox_2d || []).map(function (x) { return Number(x).toFixed(1); }).join(', ') + ']');
  } else {
    title.textContent = 'History: ' + inst.stain_id;
    row('stain_id', inst.stain_id);
    row('status', inst.status);
    row('match_cnt', inst.status === 'normal' ?
      inst.match_count + ' / ' + meta.confirmed_match_count : inst.match_count);
    row('matched', inst.matched ? 'yes (hit this update)' : 'no');
    row('newly_added', inst.newly_added ? 'yes' : 'no');
    row('center_3d', fmt3(inst.center_3d));
    row('bbox_3d', bbox3d);
  }
}

function selectInstance(id) {
  selectedId = id;
  rowsById.forEach(function (row, rowId) { row.classList.toggle('selected', rowId === id); });
  showInfo(id);
  redraw();
}

function makeRow(inst, color, labelText, badgeText) {
  const row = document.createElement('div');
  row.className = 'inst-row';
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = true;
  box.addEventListener('click', function (e) { e.stopPropagation(); });
  box.addEventListener('change', function () { instVis[inst.id] = box.checked; redraw(); });
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.background = color;
  const label = document.createElement('span');
  label.className = 'inst-label';
  label.textContent = labelText;
  row.append(box, swatch, label);
  if (badgeText) {
    const badge = document.createElement('span');
    badge.className = 'inst-badge';
    badge.textContent = badgeText;
    row.appendChild(badge);
  }
  row.addEventListener('click', function () { selectInstance(inst.id); });
  rowsById.set(inst.id, row);
  return row;
}

function buildInstanceList() {
  const list = document.getElementById('instance-list');
  const sections = [
    ['Current Input', currentInst.map(function (inst) {
      const badge = inst.layer === 'normal' || inst.layer === 'confirmed' ? '\u2192' + inst.layer : '';
      return makeRow(inst, currentColor(inst), '#' + inst.id.replace(/^cur_/, '') + ' cls:' + inst.cls_id, badge);
    })],
    ['History: Normal', historyInst.filter(function (i) { return i.status === 'normal'; }).map(function (inst) {
      return makeRow(inst, historyColor(inst), String(inst.stain_id).slice(0, 16), inst.matched ? '\u2713hit' : '');
    })],
    ['History: Confirmed', historyInst.filter(function (i) { return i.status === 'confirmed'; }).map(function (inst) {
      return makeRow(inst, historyColor(inst), String(inst.stain_id).slice(0, 16), inst.matched ? '\u2713hit' : '');
    })],
  ];
  for (const section of sections) {
    if (section[1].length === 0) continue;
    const header = document.createElement('div');
    header.className = 'section-header';
    header.textContent = section[0] + ' (' + section[1].length + ')';
    list.appendChild(header);
    section[1].forEach(function (row) { list.appendChild(row); });
  }
}

const GROUPS = {
  'lyr-all-cur': {'lyr-new': 'new', 'lyr-mnorm': 'normal', 'lyr-mconf': 'confirmed'},
  'lyr-all-hist': {'lyr-hnorm': 'history_normal', 'lyr-hconf': 'history_confirmed'},
  'lyr-all-edge': {'lyr-enorm': 'matched_edges_normal', 'lyr-econf': 'matched_edges_confirmed'},
};
function bindSwitches() {
  Object.keys(GROUPS).forEach(function (groupId) {
    const children = GROUPS[groupId];
    Object.keys(children).forEach(function (childId) {
      const box = document.getElementById(childId);
      if (!box) return;
      box.addEventListener('change', function () { layerVis[children[childId]] = box.checked; redraw(); });
    });
    const group = document.getElementById(groupId);
    if (!group) return;
    group.addEventListener('change', function () {
      Object.keys(children).forEach(function (childId) {
        const box = document.getElementById(childId);
        if (box) box.checked = group.checked;
        layerVis[children[childId]] = group.checked;
      });
      redraw();
    });
  });
  const meshBox = document.getElementById('lyr-mesh');
  if (meshBox) meshBox.addEventListener('change', function () { layerVis.mesh = meshBox.checked; redraw(); });
}

[['sw-new', 'current_new'], ['sw-mnorm', 'current_matched_normal'], ['sw-mconf', 'current_matched_confirmed'],
  ['sw-hnorm', 'history_normal'], ['sw-hconf', 'history_confirmed'], ['sw-enorm', 'matched_edges_normal'],
  ['sw-econf', 'matched_edges_confirmed']].forEach(function (pair) {
  const swatch = document.getElementById(pair[0]);
  if (swatch) swatch.style.background = colors[pair[1]];
});
document.getElementById('hdr-bp').textContent = String(meta.body_part);
document.getElementById('hdr-ts').textContent = String(meta.timestamp);
bindSwitches();
buildInstanceList();
requestAnimationFrame(resizeAll);
if (typeof ResizeObserver !== 'undefined') {
  new ResizeObserver(function () { requestAnimationFrame(resizeAll); }).observe(document.getElementById('views'));
}
</script>
</body>
</html>
)PAGE";

// Makes text fit for HTML element content. The round trip through JSON serves only to repair the
// encoding: dump replaces bad byte sequences instead of throwing, and parse then undoes the
// quoting and escapes, so valid text comes back unchanged. Single quotes pass through as they are,
// so the result does not suit a single-quoted attribute.
std::string escapeHtmlText(const std::string & raw)
{
  // Invalid UTF-8 becomes U+FFFD, as in the data block.
  const std::string text = nlohmann::json::parse(
    nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a character, because every byte of a multi-byte UTF-8 sequence
  // is 0x80 or above and so matches none of the cases.
  for (const char c : text) {
    switch (c) {
      // Without this case, input that already spells out an entity would show as the character it
      // stands for. The single pass over the input keeps the ampersands added here from being
      // escaped again: R&D gives R&amp;D.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void appendDouble(std::string & out, double value)
{
  // JSON has no spelling for NaN or infinity, and the library's to_chars requires a finite value,
  // so these must be caught first. Null keeps the array at three entries and the text parseable,
  // and is also what the library's dump writes.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // A double's shortest round-trip form has at most 17 significant digits, plus sign, point and
  // exponent, so 64 bytes leave ample room.
  std::array<char, 64> buffer{};
  // The JSON library's own shortest round-trip form, so the text equals its dump.
  char * end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // No terminating zero is written, so the returned end pointer alone marks where the text stops.
  out.append(buffer.data(), end);
}

void appendInt(std::string & out, int value)
{
  // A 32-bit int needs at most 11 characters, as in -2147483648, so the conversion fits and the
  // result's error code needs no test.
  std::array<char, 16> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

}  // namespace

// scene_json must be valid JSON, since it is pasted in unparsed and a syntax error would stop the
// whole page script. Ids must be unique across current_instances and history_instances, because
// instVis, rowsById and selectedId go by id alone. A current instance is drawn by its layer (new,
// normal, confirmed) and a history one by its status (normal, confirmed); a value with no layerVis
// entry is skipped. body_part and stamp feed only the title: the sidebar header reads
// meta.body_part and meta.timestamp from the scene, so the caller has to keep them in step.
std::string historyUpdatePageText(const std::string & body_part, const std::string & stamp,
  const std::string & scene_json)
{
  std::string page;
  // Room for the scene plus an allowance for the fixed text and title, which saves copying a large
  // scene as the string grows. Each escaped character adds five more bytes, and the string still
  // grows if the allowance runs out.
  page.reserve(scene_json.size() + 24000);
  page += kPageHead;
  // Joined before escaping, so both arguments get the same treatment. Body part arm and stamp 7
  // give the title Stain History arm 7, its first words coming from the end of kPageHead.
  page += escapeHtmlText(body_part + " " + stamp);
  page += kPageMiddle;
  for (const char c : scene_json) {
    if (c == '<') {
      page += "\\u003c";
    } else {
      page += c;
    }
  }
  // The tail computes each view's bounds once, before the first resizeAll, so hiding a layer never
  // shifts the picture. The margin is 8% of the larger span plus 0.01, which keeps a single point
  // from giving a zero span; with no points the range falls back to -1 to 1. makeViewport then
  // fits both axes with one scale and flips the vertical: bounds 0 to 2 by 0 to 1 on a 200 by 200
  // canvas give scale 100, offU 0 and offV 150, so v = 0 lands at y = 150 and v = 1 at y = 50.
  page += kPageTail;
  // In the browser, each switch updates layerVis or instVis and calls redraw, which paints mesh,
  // history and current boxes in that order, so current ones end on top. A group switch writes
  // layerVis itself, because setting checked from script fires no change event on the children.
  // resizeAll must end in redraw, since setting a canvas's size clears it. Match highlights also
  // need their history box shown, as drawHistory skips a hidden instance before reaching the
  // edges. boxCorner reads its index as bits for x, y and z: 5 picks max x, min y, max z.
  return page;
}

// Appends the object that the page script reads as SCENE.mesh, in the compact form and sorted key
// order of the JSON library's default dump, without building a JSON tree. Text already in out is
// kept, so the caller supplies any key or comma around the object. Empty inputs give
// {"faces":[],"vertices":[]}, and the page then draws no triangles. Indices are zero-based and not
// checked against the vertex count here; drawMesh skips a triangle that names an absent vertex.
void appendHistoryPageMeshJson(std::string & out, const std::vector<Eigen::Vector3d> & vertices,
  const std::vector<Eigen::Vector3i> & faces)
{
  // An estimate that limits reallocation, not a bound. A face of three six-digit indices takes 23
  // characters with brackets and commas, a vertex of three 19-character numbers takes 62, and the
  // fixed text takes 26.
  out.reserve(out.size() + faces.size() * 24 + vertices.size() * 64 + 32);
  out += "{\"faces\":[";
  for (std::size_t i = 0; i < faces.size(); ++i) {
    out += i == 0 ? "[" : ",[";
    for (int k = 0; k < 3; ++k) {
      if (k > 0) {
        out += ',';
      }
      appendInt(out, faces[i][k]);
    }
    out += ']';
  }
  // A vertex's position in this array is the number the faces refer to, so none may be dropped or
  // reordered, not even one with a non-finite coordinate.
  out += "],\"vertices\":[";
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    out += i == 0 ? "[" : ",[";
    // Entries 0, 1 and 2 are X, Y and Z to the page, whose VIEWS pick two of them by index for
    // each projection.
    for (int k = 0; k < 3; ++k) {
      if (k > 0) {
        out += ',';
      }
      // Rounding to float and printing as double decides the digits: 0.1 is written as
      // 0.10000000149011612, the shortest double form of the float nearest to it. Values a float
      // holds exactly, such as 0.5, come out the same with or without the cast.
      appendDouble(out, static_cast<double>(static_cast<float>(vertices[i][k])));
    }
    out += ']';
  }
  out += "]}";
}

}  // namespace tarvic_ns
