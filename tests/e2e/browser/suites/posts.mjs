// Feed posts from a page of another origin: create with fetch and a ticket in Authorization, read
// back through the paged listing, delete. The node's answers are only readable by the page when
// its cross-origin headers allow the JSON request and its preflight.

import { expect } from '../expect.mjs'

const kPostsPath = '/v1/zuno/posts'

// Two posts with the times the client chose: the node keeps them, so the listing order is known.
const kPosts = [
  { createdAt: 1700000000000, body: 'first from the browser' },
  { createdAt: 1700000005000, body: 'second from the browser, with ünïcode' },
]

async function json(answer, status, what) {
  const text = await answer.text()
  expect(answer.status === status, `${what} answered ${answer.status}: ${text}`)
  return JSON.parse(text)
}

// The feed's state hash computed in the page: SHA-256 over each post's id and its createdAt as 8
// little-endian bytes, oldest first, in unpadded URL-safe base64.
async function stateHash(posts) {
  const sorted = [...posts].sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : 1))
  const parts = sorted.flatMap(({ id, createdAt }) => {
    const time = new DataView(new ArrayBuffer(8))
    time.setBigInt64(0, BigInt(createdAt), true)
    return [new TextEncoder().encode(id), new Uint8Array(time.buffer)]
  })
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await new Blob(parts).arrayBuffer()))
  return btoa(String.fromCharCode(...digest)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

function listing(node, query) {
  return node.call(`${kPostsPath}?${new URLSearchParams(query)}`).then((answer) =>
    json(answer, 200, `listing ${JSON.stringify(query)}`))
}

export const checks = [
  ['creates posts with fetch', async (node) => {
    node.kept.posts = []
    for (const { createdAt, body } of kPosts) {
      const answer = await node.call(kPostsPath, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ attachments: [], body, createdAt, author: 'someone else' }),
      })
      const { post } = await json(answer, 201, 'creation')
      expect(post.body === body && post.createdAt === createdAt, JSON.stringify(post))
      expect(post.author === node.parameters.get('user'), `author stored as ${post.author}`)
      expect(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(post.id), `id ${post.id}`)
      node.kept.posts.push(post)
    }
    return node.kept.posts.map((post) => post.id).join(', ')
  }],

  ['reads them back page by page', async (node) => {
    const [first, second] = node.kept.posts
    const page1 = await listing(node, { limit: 1 })
    expect(page1.posts.length === 1 && page1.posts[0].id === second.id, `first page ${JSON.stringify(page1)}`)
    expect(JSON.stringify(page1.posts[0]) === JSON.stringify(second), 'the listed post differs from the created one')
    expect(page1.nextCursor === '1', `nextCursor ${page1.nextCursor}`)
    const page2 = await listing(node, { limit: 1, cursor: page1.nextCursor })
    expect(page2.posts.length === 1 && page2.posts[0].id === first.id, `second page ${JSON.stringify(page2)}`)
    expect(page2.nextCursor === null, `nextCursor ${page2.nextCursor}`)
  }],

  ['filters by author in any case', async (node) => {
    const shouted = await listing(node, { author: node.parameters.get('user').toUpperCase() })
    expect(shouted.posts.length === 2, `${shouted.posts.length} posts by the author`)
    const nobody = await listing(node, { author: 'nobody' })
    expect(nobody.posts.length === 0 && nobody.nextCursor === null, JSON.stringify(nobody))
  }],

  ['deletes a post', async (node) => {
    const [first, second] = node.kept.posts
    const path = `${kPostsPath}/${second.id}`
    const deleted = await json(await node.call(path, { method: 'DELETE' }), 200, 'deletion')
    expect(deleted.ok === true, JSON.stringify(deleted))
    const left = await listing(node, {})
    expect(left.posts.length === 1 && left.posts[0].id === first.id, `left ${JSON.stringify(left)}`)
    const again = await json(await node.call(path, { method: 'DELETE' }), 404, 'second deletion')
    expect(again.error === 'Post not found.', JSON.stringify(again))
  }],

  ['reads the state of the feed', async (node) => {
    const { spaces } = await json(await node.call('/v1/zuno/state'), 200, 'state')
    expect(spaces.private.postCount === 1 && spaces.public.postCount === 0, JSON.stringify(spaces))
    const [first] = node.kept.posts
    expect(spaces.private.stateHash === await stateHash([first]), `hash ${spaces.private.stateHash}`)
    expect(spaces.public.stateHash === await stateHash([]), `empty hash ${spaces.public.stateHash}`)
  }],
]
