// Checks a plugin.json against what the host needs to load a backend data source and the files it
// names; prints "<id> <version> <executable>" or the problems found (exit status 1).
//   node scripts/check-plugin-json.js <plugin.json> <expected id>
'use strict';
const fs = require('fs'), path = require('path');
const [file, id] = process.argv.slice(2);
let p;
try { p = JSON.parse(fs.readFileSync(file, 'utf8')); } catch (e) { console.error(`invalid JSON: ${e.message}`); process.exit(1); }
const errors = [];
const str = (v) => typeof v === 'string' && v.trim() !== '';
const need = (ok, what) => { if (!ok) errors.push(what); };
need(p.id === id, `"id" must be "${id}" (the folder's name)`);
need(/^[0-9a-z]+-([0-9a-z]+-)?datasource$/.test(p.id || ''), '"id" must read <org>-<name>-datasource in lower case');
need(p.type === 'datasource', '"type" must be "datasource"');
need(str(p.name), '"name" is required');
const info = p.info || {};
need(/^\d+\.\d+\.\d+/.test(info.version || ''), '"info.version" must be a semantic version');
need(/^\d{4}-\d{2}-\d{2}$/.test(info.updated || ''), '"info.updated" must be a date YYYY-MM-DD');
need(Array.isArray(info.keywords) && info.keywords.length > 0 && info.keywords.every(str), '"info.keywords" must list words');
need(info.author && str(info.author.name), '"info.author.name" is required');
for (const size of ['small', 'large']) {
  const logo = (info.logos || {})[size];
  need(str(logo) && fs.existsSync(path.join(path.dirname(file), logo)), `"info.logos.${size}" must name a file of the plugin`);
}
need(p.dependencies && str(p.dependencies.grafanaDependency), '"dependencies.grafanaDependency" is required');
need(p.backend === true, '"backend" must be true');
need(/^[A-Za-z0-9_.-]+$/.test(p.executable || ''), '"executable" must be a file name');
if (errors.length) { for (const e of errors) console.error(`plugin.json: ${e}`); process.exit(1); }
console.log(`${p.id} ${info.version} ${p.executable}`);
