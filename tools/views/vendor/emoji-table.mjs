// Writes the emoji shortcodes of the installed gemoji as rows of a C++
// table, sorted by name so the server can search it by halves:
//   node emoji-table.mjs NODE_MODULES OUT
import {writeFileSync} from 'node:fs'
import {pathToFileURL} from 'node:url'
import path from 'node:path'

const [modules, out] = process.argv.slice(2)
const {gemoji} = await import(pathToFileURL(path.join(modules, 'gemoji', 'index.js')).href)

const rows = []
for (const entry of gemoji)
  for (const name of entry.names)
    if (/^[a-z0-9_+-]+$/.test(name)) rows.push([name, entry.emoji])
rows.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))

const bytes = (text) =>
  [...Buffer.from(text, 'utf8')].map((b) => '\\x' + b.toString(16).padStart(2, '0')).join('')
let text = '// Generated from gemoji by emoji-table.mjs at build time; do not edit.\n'
for (const [name, emoji] of rows) text += `{"${name}", "${bytes(emoji)}"},\n`
writeFileSync(out, text)
