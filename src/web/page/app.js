// The page of the call-centre server: log-in, the call list with the window's search,
// playing recordings, statistics with a chart, the SMS list, and for admins the audit
// trail and the page's users. Plain script, no libraries; every change carries the
// session's CSRF token.
'use strict';

const PAGE = 50;
const ROLES = { listener: 1, supervisor: 2, admin: 3 };
const ROLE_NAMES = { listener: '收听', supervisor: '主管', admin: '管理员' };
const ACTIONS = { listen: '收听', download: '下载', note: '备注', delete: '删除', export: '导出' };
let me = null;
let offset = 0;
let count = 0;
let text = '';
let events = null;

const $ = (id) => document.getElementById(id);
function show(el, on) { el.classList.toggle('hidden', !on); }
function cell(row, value, cls) {
  const td = row.insertCell();
  td.textContent = value == null ? '' : String(value);
  if (cls) td.className = cls;
  return td;
}
function button(label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}
function error(message) { $('error').textContent = message || ''; }

async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') {
    init.headers['X-CSRF-Token'] = me ? me.csrf : '';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body || {});
  }
  const r = await fetch(path, init);
  let data = {};
  try { data = await r.json(); } catch (e) { data = {}; }
  if (r.status === 401 && path !== '/api/login') { signedOut(); throw new Error(data.error || '请先登录'); }
  if (!r.ok) throw new Error(data.error || ('错误 ' + r.status));
  return data;
}

function signedIn(data) {
  me = data;
  $('who').textContent = data.user + '（' + ROLE_NAMES[data.role] + '）';
  document.body.dataset.role = data.role;
  for (const el of document.querySelectorAll('.supervisor')) show(el, ROLES[data.role] >= 2);
  for (const el of document.querySelectorAll('.admin')) show(el, ROLES[data.role] >= 3);
  show($('login'), false);
  show($('app'), true);
  show($('logout'), true);
  const today = new Date();
  const iso = (d) => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  $('stats-end').value = iso(today);
  $('stats-start').value = iso(new Date(today.getFullYear(), today.getMonth(), 1));
  listen();
  loadCalls();
}

function signedOut() {
  me = null;
  if (events) { events.close(); events = null; }
  $('audio').pause();
  $('audio').removeAttribute('src');
  show($('app'), false);
  show($('logout'), false);
  show($('login'), true);
  $('who').textContent = '';
}

function listen() {
  if (events) events.close();
  events = new EventSource('/api/events');
  events.addEventListener('calls', () => {
    if (offset === 0) loadCalls(); else show($('fresh'), true);
  });
  events.addEventListener('sms', () => { if (!$('tab-sms').classList.contains('hidden')) loadSms(); });
}

async function loadCalls() {
  try {
    const data = await api('GET', '/api/calls?q=' + encodeURIComponent(text) + '&offset=' + offset + '&limit=' + PAGE);
    count = data.count;
    $('summary').textContent = data.summary;
    const body = $('calls').tBodies[0];
    body.replaceChildren();
    for (const c of data.rows) {
      const tr = body.insertRow();
      tr.dataset.id = c.id;
      // The buttons come first: on a phone the other columns scroll.
      const actions = cell(tr, '', 'actions');
      actions.append(button('播放', () => play(c, tr)));
      if (ROLES[me.role] >= 2) {
        actions.append(button('备注', () => note(c)));
        actions.append(button('下载', () => { window.location.href = '/api/calls/' + c.id + '/download'; }));
      }
      if (ROLES[me.role] >= 3) actions.append(button('删除', () => removeCall(c)));
      for (const k of ['id', 'date', 'time', 'direction', 'caller', 'called', 'name', 'length']) cell(tr, c[k]);
      cell(tr, c.remark, 'remark');
    }
    const pages = Math.max(1, Math.ceil(count / PAGE));
    $('page').textContent = '第 ' + (Math.floor(offset / PAGE) + 1) + ' / ' + pages + ' 页';
    $('prev').disabled = offset === 0;
    $('next').disabled = offset + PAGE >= count;
    $('export').href = '/api/calls/export.xlsx?q=' + encodeURIComponent(text);
    show($('fresh'), false);
    error('');
  } catch (e) { error(e.message); }
}

function play(c, tr) {
  for (const row of document.querySelectorAll('tr.current')) row.classList.remove('current');
  tr.classList.add('current');
  show($('player'), true);
  $('playing').textContent = c.date + ' ' + c.time + ' ' + c.caller + ' → ' + c.called;
  const audio = $('audio');
  audio.src = '/api/calls/' + c.id + '/recording';
  audio.play().catch((e) => error('无法播放：' + e.message));
}

async function note(c) {
  const remark = window.prompt('备注', c.remark);
  if (remark === null) return;
  try { await api('POST', '/api/calls/' + c.id + '/note', { remark }); loadCalls(); } catch (e) { error(e.message); }
}

async function removeCall(c) {
  if (!window.confirm('确定删除这条通话记录和它的录音吗？（ID ' + c.id + '）')) return;
  try { await api('POST', '/api/calls/' + c.id + '/delete'); loadCalls(); } catch (e) { error(e.message); }
}

async function loadStats() {
  const q = new URLSearchParams({
    start: $('stats-start').value, end: $('stats-end').value,
    direction: $('stats-direction').value, minimum: $('stats-minimum').value || '0',
  });
  try {
    const data = await api('GET', '/api/stats?' + q);
    const body = $('stats').tBodies[0];
    body.replaceChildren();
    for (const r of data.rows) { const tr = body.insertRow(); cell(tr, r.agent); cell(tr, r.hours); }
    drawChart(data.rows);
    error('');
  } catch (e) { error(e.message); }
}

// A bar chart of hours per agent, drawn as SVG.
function drawChart(rows) {
  const ns = 'http://www.w3.org/2000/svg';
  const el = (name, attrs, text) => {
    const e = document.createElementNS(ns, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text != null) e.textContent = text;
    return e;
  };
  const width = Math.max(360, 60 + rows.length * 64);
  const height = 260;
  const top = 30, bottom = 50, left = 50;
  // A value axis of at most five steps of 1, 2 or 5 times a power of ten.
  const top0 = Math.max(0.01, ...rows.map((r) => Number(r.hours)));
  let step = Math.pow(10, Math.floor(Math.log10(top0 / 5)));
  for (const f of [1, 2, 5, 10]) { if (top0 / (step * f) <= 5) { step *= f; break; } }
  const steps = Math.max(1, Math.ceil(top0 / step));
  const max = steps * step;
  const digits = step >= 1 ? 0 : Math.min(2, Math.ceil(-Math.log10(step)));
  const svg = el('svg', { width, height, viewBox: '0 0 ' + width + ' ' + height, role: 'img', 'aria-label': '坐席通话时长（小时）' });
  svg.append(el('text', { x: width / 2, y: 20, 'text-anchor': 'middle', 'font-size': 14 }, '坐席通话时长（小时）'));
  const plot = height - top - bottom;
  for (let i = 0; i <= steps; i++) {
    const y = top + plot - plot * i / steps;
    svg.append(el('line', { x1: left, x2: width - 10, y1: y, y2: y, stroke: '#dde' }));
    svg.append(el('text', { x: left - 6, y: y + 4, 'text-anchor': 'end', 'font-size': 11 }, (step * i).toFixed(digits)));
  }
  if (rows.length === 0) svg.append(el('text', { x: width / 2, y: height / 2, 'text-anchor': 'middle' }, '这段时间没有通话'));
  rows.forEach((r, i) => {
    const h = plot * Number(r.hours) / max;
    const x = left + 10 + i * 64;
    svg.append(el('rect', { x, y: top + plot - h, width: 40, height: h, fill: r.color }));
    svg.append(el('text', { x: x + 20, y: top + plot - h - 4, 'text-anchor': 'middle', 'font-size': 11 }, r.hours));
    svg.append(el('text', { x: x + 20, y: height - bottom + 16, 'text-anchor': 'middle', 'font-size': 11 }, r.agent));
  });
  $('chart').replaceChildren(svg);
}

async function loadSms() {
  try {
    const data = await api('GET', '/api/sms');
    $('sms-count').textContent = '短信记录数：' + data.count;
    const body = $('sms').tBodies[0];
    body.replaceChildren();
    for (const r of data.rows) {
      const tr = body.insertRow();
      for (const k of ['n', 'result', 'balance', 'date', 'time', 'sender', 'recipient']) cell(tr, r[k]);
      cell(tr, r.text, 'text');
    }
    error('');
  } catch (e) { error(e.message); }
}

async function loadAudit() {
  try {
    const data = await api('GET', '/api/audit');
    const body = $('audit').tBodies[0];
    body.replaceChildren();
    for (const r of data.rows) {
      const tr = body.insertRow();
      cell(tr, r.time); cell(tr, r.user); cell(tr, r.address); cell(tr, ACTIONS[r.action] || r.action); cell(tr, r.id || '');
    }
    error('');
  } catch (e) { error(e.message); }
}

async function loadUsers() {
  try {
    const data = await api('GET', '/api/users');
    const body = $('users').tBodies[0];
    body.replaceChildren();
    for (const u of data.rows) {
      const tr = body.insertRow();
      cell(tr, u.name);
      cell(tr, ROLE_NAMES[u.role] || u.role);
      const actions = cell(tr, '', 'actions');
      actions.append(button('改密码', async () => {
        const password = window.prompt('新密码（至少8位）');
        if (!password) return;
        try { await api('POST', '/api/users/' + encodeURIComponent(u.name) + '/change', { password }); loadUsers(); } catch (e) { error(e.message); }
      }));
      if (u.name !== me.user) {
        actions.append(button('删除', async () => {
          if (!window.confirm('确定删除用户 ' + u.name + ' 吗？')) return;
          try { await api('POST', '/api/users/' + encodeURIComponent(u.name) + '/delete'); loadUsers(); } catch (e) { error(e.message); }
        }));
      }
    }
    error('');
  } catch (e) { error(e.message); }
}

function openTab(name) {
  for (const b of document.querySelectorAll('nav button')) b.classList.toggle('active', b.dataset.tab === name);
  for (const s of document.querySelectorAll('main section')) show(s, s.id === 'tab-' + name);
  if (name === 'calls') loadCalls();
  if (name === 'stats') loadStats();
  if (name === 'sms') loadSms();
  if (name === 'audit') loadAudit();
  if (name === 'users') loadUsers();
}

document.addEventListener('DOMContentLoaded', () => {
  $('login').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('login-error').textContent = '';
    try {
      const data = await api('POST', '/api/login', { name: $('login-name').value, password: $('login-password').value });
      $('login-password').value = '';
      signedIn(data);
    } catch (e) { $('login-error').textContent = e.message; }
  });
  $('logout').addEventListener('click', async () => {
    try { await api('POST', '/api/logout'); } catch (e) { /* the session is over either way */ }
    signedOut();
  });
  $('search').addEventListener('submit', (ev) => { ev.preventDefault(); text = $('search-text').value; offset = 0; loadCalls(); });
  $('prev').addEventListener('click', () => { offset = Math.max(0, offset - PAGE); loadCalls(); });
  $('next').addEventListener('click', () => { if (offset + PAGE < count) { offset += PAGE; loadCalls(); } });
  $('fresh-show').addEventListener('click', () => { offset = 0; loadCalls(); });
  $('stats-form').addEventListener('submit', (ev) => { ev.preventDefault(); loadStats(); });
  $('user-add').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await api('POST', '/api/users', { name: $('user-name').value, role: $('user-role').value, password: $('user-password').value });
      $('user-name').value = ''; $('user-password').value = '';
      loadUsers();
    } catch (e) { error(e.message); }
  });
  for (const b of document.querySelectorAll('nav button')) b.addEventListener('click', () => openTab(b.dataset.tab));
  fetch('/api/me', { credentials: 'same-origin' })
    .then((r) => (r.ok ? r.json() : null))
    .then((data) => (data ? signedIn(data) : signedOut()))
    .catch(() => signedOut());
});
