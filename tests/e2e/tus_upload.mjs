// Uploads a file to a running node with tus-js-client, the way a client application does.
//
//   node tus_upload.mjs start  ENDPOINT TICKET FILE CHUNK_SIZE
//     creates the upload, sends chunks and aborts in the middle of the third chunk; prints
//     {"uploadUrl": ..., "acceptedBeforeAbort": ...}
//   node tus_upload.mjs resume UPLOAD_URL TICKET FILE CHUNK_SIZE
//     resumes the same upload from the offset the node reports and finishes it; prints
//     {"uploadUrl": ..., "resumedFrom": ...}
//   node tus_upload.mjs whole ENDPOINT TICKET FILE CHUNK_SIZE [RESERVATION]
//     uploads the file from start to end, presenting the public reservation when one is given;
//     prints {"uploadUrl": ...}
//
// Exits with status 1 and a message on standard error when anything goes differently.

import { createReadStream } from 'node:fs'
import { Upload } from 'tus-js-client'

const [mode, target, ticket, file, chunkSizeText, reservation] = process.argv.slice(2)
const chunkSize = Number(chunkSizeText)
if (!['start', 'resume', 'whole'].includes(mode) || !target || !ticket || !file || !(chunkSize > 0)) {
  console.error('usage: node tus_upload.mjs start|resume|whole URL TICKET FILE CHUNK_SIZE [RESERVATION]')
  process.exit(2)
}

const headers = { Authorization: `Bearer ${ticket}` }
if (reservation) headers['x-ostrel-public-reservation'] = reservation

const options = {
  chunkSize,
  headers,
  metadata: { filename: 'e2e-sample.bin', filetype: 'application/octet-stream' },
  // A failed request must fail the run, not be retried behind our back.
  retryDelays: null,
  storeFingerprintForResuming: false,
}

function start() {
  return new Promise((resolve, reject) => {
    let accepted = 0
    let aborting = false
    const upload = new Upload(createReadStream(file), {
      ...options,
      endpoint: target,
      onChunkComplete(_chunk, bytesAccepted) {
        accepted = bytesAccepted
      },
      // Progress counts the bytes of the chunk in flight: past two whole chunks, the third one is
      // on its way, and aborting now cuts its request body short.
      onProgress(bytesSent) {
        if (aborting || bytesSent <= 2 * chunkSize) return
        aborting = true
        upload.abort().then(() => resolve({ uploadUrl: upload.url, acceptedBeforeAbort: accepted }), reject)
      },
      onError: reject,
      onSuccess: () => reject(new Error('the upload finished before it could be interrupted')),
    })
    upload.start()
  })
}

function resume() {
  return new Promise((resolve, reject) => {
    let resumedFrom = null
    const upload = new Upload(createReadStream(file), {
      ...options,
      uploadUrl: target,
      onAfterResponse(request, response) {
        if (request.getMethod() === 'HEAD') resumedFrom = Number(response.getHeader('Upload-Offset'))
      },
      onError: reject,
      onSuccess: () => resolve({ uploadUrl: upload.url, resumedFrom }),
    })
    upload.start()
  })
}

function whole() {
  return new Promise((resolve, reject) => {
    const upload = new Upload(createReadStream(file), {
      ...options,
      endpoint: target,
      onError: reject,
      onSuccess: () => resolve({ uploadUrl: upload.url }),
    })
    upload.start()
  })
}

try {
  const result = await { start, resume, whole }[mode]()
  console.log(JSON.stringify(result))
} catch (error) {
  console.error(`tus upload failed: ${error}`)
  process.exit(1)
}
