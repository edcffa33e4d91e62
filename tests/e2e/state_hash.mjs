// The feed state hash computed the way a client does, independently of the node:
//
//   node state_hash.mjs '[["<post id>", <createdAt>], ...]'
//
// prints SHA-256 over every id followed by its createdAt as 8 little-endian bytes, oldest first
// (ties by id), in URL-safe base64 without padding.

import { createHash } from 'node:crypto'

const posts = JSON.parse(process.argv[2])
posts.sort(([idA, timeA], [idB, timeB]) =>
  timeA !== timeB ? (timeA < timeB ? -1 : 1) : Buffer.compare(Buffer.from(idA), Buffer.from(idB)))
const hash = createHash('sha256')
for (const [id, createdAt] of posts) {
  const time = Buffer.alloc(8)
  time.writeBigInt64LE(BigInt(createdAt))
  hash.update(Buffer.from(id, 'utf8'))
  hash.update(time)
}
console.log(hash.digest('base64url'))
