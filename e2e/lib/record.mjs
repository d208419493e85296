// With OMBREL_RECORD_DIR set, what the tests' clients send and receive is
// kept there as fuzz seeds, one file per distinct input in a folder per
// fuzz target (<dir>/<target>/<sha1>): real traffic for the kept corpora.
// Unset, it does nothing.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.env.OMBREL_RECORD_DIR;
// Larger inputs are no use as seeds: the corpora keep files under 64 KB.
const kMaxSeed = 64 * 1024;

export function record(target, data) {
  if (!dir) return;
  const bytes = Buffer.isBuffer(data) ? data : Buffer.from(String(data), 'latin1');
  if (bytes.length === 0 || bytes.length > kMaxSeed) return;
  const folder = path.join(dir, target);
  fs.mkdirSync(folder, { recursive: true });
  const name = crypto.createHash('sha1').update(bytes).digest('hex');
  fs.writeFileSync(path.join(folder, name), bytes);
}
