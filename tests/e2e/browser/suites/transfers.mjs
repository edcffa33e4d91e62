// Uploads and downloads from a page of another origin: only works when the node's preflight
// answers and exposed headers are right, because the browser enforces them.

import { expect } from '../expect.mjs'

const kSize = 3 * 1024 * 1024 + 4321
const kChunk = 1024 * 1024

function patterned(size) {
  const bytes = new Uint8Array(size)
  for (let offset = 0; offset < size; offset += 65536)
    crypto.getRandomValues(bytes.subarray(offset, Math.min(size, offset + 65536)))
  return bytes
}

function same(a, b) {
  return a.length === b.length && a.every((value, index) => value === b[index])
}

export const checks = [
  ['tus-js-client uploads in chunks', async (node) => {
    const bytes = patterned(kSize)
    const offsets = []
    const url = await new Promise((resolve, reject) => {
      const upload = new tus.Upload(new Blob([bytes]), {
        endpoint: `${node.origin}/v1/spaces/private/files`,
        chunkSize: kChunk,
        headers: { Authorization: `Bearer ${node.ticket}` },
        metadata: { filename: 'browser.bin', filetype: 'application/octet-stream' },
        retryDelays: null,
        storeFingerprintForResuming: false,
        onAfterResponse(request, response) {
          if (request.getMethod() === 'PATCH') offsets.push(response.getHeader('Upload-Offset'))
        },
        onError: reject,
        onSuccess: () => resolve(upload.url),
      })
      upload.start()
    })
    expect(url.startsWith(`${node.origin}/v1/spaces/private/files/`), `Location read as ${url}`)
    expect(offsets.length === Math.ceil(kSize / kChunk), `chunks acknowledged: ${offsets}`)
    expect(Number(offsets.at(-1)) === kSize, `last Upload-Offset ${offsets.at(-1)}`)
    node.kept.upload = { id: url.slice(url.lastIndexOf('/') + 1), bytes }
    return `${offsets.length} chunks`
  }],

  ['fetch reads Location and Upload-Offset', async (node) => {
    const created = await node.call('/v1/spaces/private/files', {
      method: 'POST',
      headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': '5' },
    })
    expect(created.status === 201, `creation answered ${created.status}`)
    const location = created.headers.get('Location')
    expect(location?.startsWith('/v1/spaces/private/files/'), `Location ${location}`)
    expect(created.headers.get('Upload-Offset') === '0', 'Upload-Offset of the creation')
    const patched = await node.call(location, {
      method: 'PATCH',
      headers: {
        'Tus-Resumable': '1.0.0',
        'Content-Type': 'application/offset+octet-stream',
        'Upload-Offset': '0',
      },
      body: new TextEncoder().encode('hello'),
    })
    expect(patched.status === 204, `PATCH answered ${patched.status}`)
    expect(patched.headers.get('Upload-Offset') === '5', 'Upload-Offset of the PATCH')
    const head = await node.call(location, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } })
    expect(head.headers.get('Upload-Length') === '5', 'Upload-Length of the HEAD')
  }],

  ['downloads whole', async (node) => {
    const { id, bytes } = node.kept.upload
    const answer = await node.call(`/v1/files/${id}`)
    expect(answer.status === 200, `download answered ${answer.status}`)
    expect(answer.headers.get('Content-Length') === String(kSize), 'Content-Length')
    expect(answer.headers.get('ETag') === `"${id}-${kSize}"`, 'ETag')
    expect(same(new Uint8Array(await answer.arrayBuffer()), bytes), 'the bytes differ')
  }],

  ['downloads by range', async (node) => {
    const { id, bytes } = node.kept.upload
    const answer = await node.call(`/v1/spaces/private/content/${id}`, {
      headers: { Range: 'bytes=1000000-2999999' },
    })
    expect(answer.status === 206, `range answered ${answer.status}`)
    expect(answer.headers.get('Content-Range') === `bytes 1000000-2999999/${kSize}`, 'Content-Range')
    expect(answer.headers.get('Accept-Ranges') === 'bytes', 'Accept-Ranges')
    expect(same(new Uint8Array(await answer.arrayBuffer()), bytes.subarray(1000000, 3000000)),
      'the range differs')
  }],

  ['reads the status', async (node) => {
    const answer = await node.call('/v1/status')
    const status = await answer.json()
    expect(answer.status === 200 && status.status === 'online', JSON.stringify(status))
    expect(status.uploadCount >= 2, `uploadCount ${status.uploadCount}`)
  }],

  ['sees a 401 as a readable answer', async (node) => {
    const answer = await node.call('/v1/status', { withTicket: false })
    expect(answer.status === 401, `answered ${answer.status}`)
    const body = await answer.json()
    expect(body.error === 'Authentication required.', JSON.stringify(body))
  }],
]
