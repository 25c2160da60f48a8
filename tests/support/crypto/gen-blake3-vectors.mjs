// Writes blake3_vectors.txt: BLAKE3 outputs computed by an independent implementation, the npm package
// @noble/hashes, for the input lengths, key and context of the official BLAKE3 test vectors.
//
// Run once, outside the repository, and commit the output:
//   mkdir /tmp/blake3-gen && cd /tmp/blake3-gen && npm install @noble/hashes
//   node /path/to/tests/support/crypto/gen-blake3-vectors.mjs /tmp/blake3-gen/node_modules \
//        > /path/to/tests/support/crypto/blake3_vectors.txt
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
if (!modules) {
  console.error('usage: node gen-blake3-vectors.mjs <node_modules folder holding @noble/hashes>');
  process.exit(2);
}
const packageDir = join(modules, '@noble', 'hashes');
const { blake3 } = await import(pathToFileURL(join(packageDir, 'blake3.js')).href);
const version = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8')).version;

const key = 'whats the Elvish word for friend';
const context = 'BLAKE3 2019-12-27 16:29:52 test vectors context';
const outputLength = 131;
const lengths = [0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121, 6144, 6145,
                 7168, 7169, 8192, 8193, 16384, 31744, 102400];

const encoder = new TextEncoder();
const hex = (bytes) => Buffer.from(bytes).toString('hex');

const lines = [
  `# BLAKE3 vectors from @noble/hashes ${version}, written by gen-blake3-vectors.mjs.`,
  `# input: bytes i % 251; key: "${key}"; context: "${context}"; ${outputLength} output bytes.`,
  '# input_len hash keyed_hash derive_key',
];
for (const length of lengths) {
  const input = Uint8Array.from({ length }, (_, i) => i % 251);
  const hash = blake3(input, { dkLen: outputLength });
  const keyed = blake3(input, { dkLen: outputLength, key: encoder.encode(key) });
  const derived = blake3(input, { dkLen: outputLength, context: encoder.encode(context) });
  lines.push(`${length} ${hex(hash)} ${hex(keyed)} ${hex(derived)}`);
}
process.stdout.write(lines.join('\n') + '\n');
