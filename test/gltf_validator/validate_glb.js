#!/usr/bin/env node
// Validates binary glTF files with the Khronos validator and exits non-zero when any file has an
// error (or when there is nothing to validate, so a broken scene writer cannot pass unnoticed).
// Usage: node validate_glb.js <file.glb | directory>...   (directories are searched recursively)
'use strict';

const fs = require('fs');
const path = require('path');

let validator;
try {
  validator = require('gltf-validator');
} catch (err) {
  console.error('gltf-validator is not installed in ' + __dirname +
    ': run scripts/install_deps.sh (or scripts/install_node_tools.sh)');
  process.exit(2);
}

function collect(target, out) {
  const stat = fs.statSync(target);
  if (stat.isDirectory()) {
    for (const entry of fs.readdirSync(target).sort()) {
      collect(path.join(target, entry), out);
    }
  } else if (stat.isFile() && target.toLowerCase().endsWith('.glb')) {
    out.push(target);
  }
}

async function validateFile(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  // A .glb of this system is self-contained: any external reference is itself a fault.
  const report = await validator.validateBytes(bytes, {
    uri: path.basename(file),
    maxIssues: 0,
    externalResourceFunction: (uri) => Promise.reject(new Error('external resource ' + uri)),
  });
  const issues = report.issues;
  for (const msg of issues.messages) {
    if (msg.severity > 1) continue;  // errors and warnings only; infos and hints are noise here
    const kind = msg.severity === 0 ? 'ERROR' : 'WARNING';
    console.log(`  ${kind} ${msg.code} ${msg.pointer || ''}: ${msg.message}`);
  }
  console.log(`${file}: ${issues.numErrors} error(s), ${issues.numWarnings} warning(s)`);
  return issues.numErrors;
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length === 0) {
    console.error('usage: node validate_glb.js <file.glb | directory>...');
    process.exit(2);
  }
  const files = [];
  for (const arg of args) {
    if (!fs.existsSync(arg)) {
      console.error('no such file or directory: ' + arg);
      process.exit(2);
    }
    collect(arg, files);
  }
  if (files.length === 0) {
    console.error('no .glb file found in: ' + args.join(' '));
    process.exit(2);
  }
  let failed = 0;
  for (const file of files) {
    try {
      if (await validateFile(file) > 0) failed += 1;
    } catch (err) {
      console.log(`${file}: validator could not read the file: ${err}`);
      failed += 1;
    }
  }
  console.log(`${files.length} file(s) validated, ${failed} with errors`);
  process.exit(failed > 0 ? 1 : 0);
}

main();
