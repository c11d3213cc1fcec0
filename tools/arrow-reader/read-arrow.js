#!/usr/bin/env node
// Reads Arrow IPC files with the apache-arrow package and prints, as one JSON array, a description
// of each file: schema metadata, fields (name, type, nullability, metadata), the record batches
// and every column's values with nulls.
//
//   node read-arrow.js FILE...
//
// The file must be in the IPC *file* format: leading and trailing magic, a footer whose blocks lead
// to the record batches. The file is also read a second time as the stream that follows the
// leading magic (schema message, record batches, end of stream), and both readings must agree.
//
// Besides the schema and values, the output lists the footer's version and blocks and the
// messages of the stream (version, header type, body length).
//
// Values in the output: booleans and strings as JSON booleans and strings; 64-bit integers and
// timestamps (their raw int64 count) as decimal strings; floats as JSON numbers, with "NaN",
// "Infinity", "-Infinity" and "-0" as strings; null for a null.
'use strict';

const fs = require('fs');
const arrow = require('apache-arrow');

const MAGIC = Buffer.from('ARROW1');

function fail(file, msg) {
  process.stderr.write(`read-arrow: ${file}: ${msg}\n`);
  process.exit(2);
}

function metadataObject(map) {
  const obj = {};
  for (const [k, v] of map) obj[k] = v;
  return obj;
}

function describeType(t) {
  const id = arrow.Type[t.typeId];
  const d = { id };
  switch (t.typeId) {
    case arrow.Type.Int:
      d.bitWidth = t.bitWidth;
      d.isSigned = t.isSigned;
      break;
    case arrow.Type.Float:
      d.precision = arrow.Precision[t.precision];
      break;
    case arrow.Type.Timestamp:
      d.unit = arrow.TimeUnit[t.unit];
      d.timezone = t.timezone === undefined ? null : t.timezone;
      break;
    default:
      break;
  }
  return d;
}

function int64Text(values, i) {
  // BigInt64Array in current versions; pairs of int32 in older ones.
  if (values instanceof BigInt64Array) return values[i].toString();
  const lo = BigInt(values[2 * i] >>> 0);
  const hi = BigInt.asIntN(32, BigInt(values[2 * i + 1]));
  return ((hi << 32n) | lo).toString();
}

function floatValue(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'Infinity';
  if (v === -Infinity) return '-Infinity';
  if (Object.is(v, -0)) return '-0';
  return v;
}

// One column's values: raw buffers for the 64-bit kinds, so nothing is converted on the way.
function columnValues(vector) {
  const out = [];
  for (const data of vector.data) {
    for (let i = 0; i < data.length; i++) {
      if (!data.getValid(i)) {
        out.push(null);
        continue;
      }
      switch (data.type.typeId) {
        case arrow.Type.Int:
        case arrow.Type.Timestamp:
          if (data.type.bitWidth === 64 || data.type.typeId === arrow.Type.Timestamp) {
            out.push(int64Text(data.values, data.offset + i));
          } else {
            out.push(data.values[data.offset + i]);
          }
          break;
        case arrow.Type.Float:
          out.push(floatValue(data.values[data.offset + i]));
          break;
        default:
          out.push(vector.get(out.length));
          break;
      }
    }
  }
  return out;
}

function describeBatches(reader) {
  const batches = [];
  const columns = reader.schema.fields.map(() => []);
  const nullCounts = reader.schema.fields.map(() => 0);
  for (const batch of reader) {
    batches.push({ numRows: batch.numRows });
    reader.schema.fields.forEach((_, c) => {
      const vec = batch.getChildAt(c);
      columns[c].push(...columnValues(vec));
      nullCounts[c] += vec.nullCount;
    });
  }
  return { batches, columns, nullCounts };
}

function describeSchema(schema) {
  return {
    schemaMetadata: metadataObject(schema.metadata),
    schemaMetadataKeys: [...schema.metadata.keys()],
    fields: schema.fields.map((f) => ({
      name: f.name,
      nullable: f.nullable,
      type: describeType(f.type),
      metadata: metadataObject(f.metadata),
      metadataKeys: [...f.metadata.keys()],
    })),
  };
}

function describe(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  if (bytes.length < 8 + 8 + 4 + 6) fail(file, `too short for an Arrow file (${bytes.length} bytes)`);
  if (!same(bytes.subarray(0, 6), MAGIC) || bytes[6] !== 0 || bytes[7] !== 0) fail(file, 'no leading magic');
  if (!same(bytes.subarray(bytes.length - 6), MAGIC)) fail(file, 'no trailing magic');
  const footerLength = view.getInt32(bytes.length - 10, true);
  if (footerLength <= 0 || footerLength > bytes.length - 8 - 10) fail(file, `bad footer length ${footerLength}`);

  // Reading 1: the file reader (footer, blocks).
  const reader = arrow.RecordBatchReader.from(bytes);
  reader.open();
  if (!reader.isFile()) fail(file, 'not read as an Arrow IPC file');
  const footer = reader._impl.footer;
  const blocks = [];
  for (let i = 0; i < footer.numRecordBatches; i++) {
    const b = footer.getRecordBatch(i);
    blocks.push({ offset: Number(b.offset), metaDataLength: b.metaDataLength, bodyLength: Number(b.bodyLength) });
  }
  // The messages between the leading magic and the footer, one by one (each body is skipped).
  const streamBytes = bytes.subarray(8, bytes.length - 10 - footerLength);
  const messages = [];
  const messageReader = new arrow.MessageReader(streamBytes);
  for (let msg = messageReader.readMessage(); msg; msg = messageReader.readMessage()) {
    messageReader.readMessageBody(msg.bodyLength);
    messages.push({
      version: arrow.MetadataVersion[msg.version],
      header: arrow.MessageHeader[msg.headerType],
      bodyLength: Number(msg.bodyLength),
    });
  }
  const desc = {
    size: bytes.length,
    footerLength,
    footerVersion: arrow.MetadataVersion[footer.version],
    messages,
    numDictionaries: footer.numDictionaries,
    ...describeSchema(reader.schema),
    blocks,
    ...describeBatches(reader),
  };
  desc.numRows = desc.batches.reduce((n, b) => n + b.numRows, 0);

  // Reading 2: the same messages as a stream; it must give what the footer gave.
  const stream = arrow.RecordBatchReader.from(streamBytes);
  stream.open();
  if (!stream.isStream()) fail(file, 'the messages after the magic are not an Arrow stream');
  const fromStream = { ...describeSchema(stream.schema), ...describeBatches(stream) };
  for (const key of Object.keys(fromStream)) {
    if (JSON.stringify(fromStream[key]) !== JSON.stringify(desc[key])) {
      fail(file, `footer and stream disagree on ${key}: ${JSON.stringify(desc[key])} vs ${JSON.stringify(fromStream[key])}`);
    }
  }
  return desc;
}

const files = process.argv.slice(2);
if (files.length === 0) {
  process.stderr.write('usage: node read-arrow.js FILE...\n');
  process.exit(1);
}
process.stdout.write(JSON.stringify(files.map(describe)) + '\n');
