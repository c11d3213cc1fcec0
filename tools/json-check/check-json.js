// Independent JSON validity check used by the pkg tests: reads a file holding a JSON array of
// texts and prints one character per text, "1" when the text is one JSON value (RFC 8259) and
// "0" when it is not. Needs no npm package: the check is node's own JSON.parse.
'use strict';
const fs = require('fs');

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let out = '';
for (const text of texts) {
  try {
    JSON.parse(text);
    out += '1';
  } catch (e) {
    out += '0';
  }
}
process.stdout.write(out);
