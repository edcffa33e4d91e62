// Move benchmark: a file uploaded to node A is moved to node B the way a mover does it (GET from
// A with a move grant naming A as source, streamed straight into a PUT to B), and the move's rate
// is set beside the upload path's own rate for the same file, measured in the same runs. Also the
// peak resident memory of both nodes after a small move and after all the large ones. The mover
// (move_client.cpp) splices from socket to socket, as cheap as the upload client's sendfile: a
// mover in Node.js spent more CPU on the copy than either node and set the pace on a busy machine.
//
//   node bench/moves/run.mjs --build DIR --client PATH --mover PATH [--size-mib 1024]
//                            [--chunk-mib 64] [--runs 3] [--tmp DIR]

import { execFileSync } from 'node:child_process'
import { randomUUID } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import {
  MiB, control, median, peakResidentKiB, processes, rate, report, startCoordinator, startNode, stop,
  tusUpload, writeSource,
} from '../transfers/run.mjs'

function options() {
  const values = { size: 1024, chunk: 64, runs: 3, tmp: tmpdir() }
  const args = process.argv.slice(2)
  for (let i = 0; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]]
    if (name === '--build') values.build = value
    else if (name === '--client') values.client = value
    else if (name === '--mover') values.mover = value
    else if (name === '--size-mib') values.size = Number(value)
    else if (name === '--chunk-mib') values.chunk = Number(value)
    else if (name === '--runs') values.runs = Number(value)
    else if (name === '--tmp') values.tmp = value
    else throw new Error(`unknown option ${name}`)
  }
  if (!values.build || !values.client || !values.mover) {
    throw new Error('--build, --client and --mover are required')
  }
  return values
}

async function moverTicket(origin, nodeId, move) {
  const grant = {
    authorized: true, expiresAt: Math.floor(Date.now() / 1000) + 86400, isOwner: false, username: 'mover',
    storageMove: move,
  }
  return (await control(origin, '/_control/tickets', { grant, nodeId })).ticket
}

async function describe(node, id) {
  const answer = await fetch(`http://127.0.0.1:${node.port}/v1/storage/items/private`, {
    headers: { Authorization: `Bearer ${node.ticket}` },
  })
  const item = (await answer.json()).items.find((entry) => entry.id === id)
  const description = { createdAt: item.createdAt, name: item.name, owner: item.owner }
  if (item.mimeType) description.mimeType = item.mimeType
  return Buffer.from(JSON.stringify(description)).toString('base64url')
}

// GET from the source spliced into a PUT to the target; the seconds it took.
function moveFile(mover, source, target, id, sourceTicket, targetTicket, metadata) {
  const out = execFileSync(mover, [
    String(source.port), `/v1/spaces/private/content/${id}`,
    String(target.port), `/v1/storage/move/private/file/${id}`,
    `Authorization: Bearer ${sourceTicket}`,
    `Authorization: Bearer ${targetTicket}`, `x-ostrel-storage-metadata: ${metadata}`,
  ], { encoding: 'utf8' })
  return JSON.parse(out).seconds
}

async function remove(node, ticket, id) {
  const answer = await fetch(`http://127.0.0.1:${node.port}/v1/storage/move/private/file/${id}`, {
    method: 'DELETE', headers: { Authorization: `Bearer ${ticket}` },
  })
  if (answer.status !== 200) throw new Error(`removal answered ${answer.status}`)
}

async function main() {
  const opts = options()
  const work = mkdtempSync(join(opts.tmp, 'vesk-move-bench-'))
  try {
    const size = opts.size * MiB
    const source = join(work, 'source.bin')
    writeSource(source, size)
    const small = join(work, 'small.bin')
    writeSource(small, 64 * MiB)

    const origin = await startCoordinator(opts.build)
    const a = await startNode(opts.build, join(work, 'a'), { origin, nodeId: 'node-a' })
    const b = await startNode(opts.build, join(work, 'b'), { origin, nodeId: 'node-b' })
    const move = { cleanup: false, id: randomUUID(), sourceNodeId: 'node-a', targetNodeId: 'node-b' }
    const fromA = await moverTicket(origin, 'node-a', move)
    const toB = await moverTicket(origin, 'node-b', move)
    const collection = '/v1/spaces/private/files'

    const moveOnce = async (file, bytes) => {
      const uploaded = tusUpload(opts.client, a.port, collection, file, opts.chunk * MiB, [`Authorization: Bearer ${a.ticket}`])
      const id = uploaded.location.slice(uploaded.location.lastIndexOf('/') + 1)
      const seconds = moveFile(opts.mover, a, b, id, fromA, toB, await describe(a, id))
      await remove(a, fromA, id)
      await remove(b, toB, id)
      return { upload: rate(uploaded.bytes, uploaded.seconds), move: rate(bytes, seconds) }
    }

    await moveOnce(small, 64 * MiB)
    const peakSmall = [peakResidentKiB(a.node.pid), peakResidentKiB(b.node.pid)]
    const rows = { upload: [], move: [] }
    for (let run = 0; run < opts.runs; run++) {
      const measured = await moveOnce(source, size)
      rows.upload.push(measured.upload)
      rows.move.push(measured.move)
    }
    const peakLarge = [peakResidentKiB(a.node.pid), peakResidentKiB(b.node.pid)]

    console.log(`# Moves: ${opts.size} MiB file, uploads in ${opts.chunk} MiB chunks, ${opts.runs} runs`)
    report('Upload to A, then move A to B', [
      { name: 'upload (tus PATCH to A)', runs: rows.upload, median: median(rows.upload) },
      { name: 'move (GET from A spliced into PUT to B)', runs: rows.move, median: median(rows.move) },
    ])
    console.log(`\nPeak resident memory (VmHWM) of A and B: ${peakSmall.join(' and ')} KiB after a 64 MiB move, ` +
      `${peakLarge.join(' and ')} KiB after all ${opts.size} MiB moves`)
  } finally {
    for (const child of processes) stop(child)
    await new Promise((resolve) => setTimeout(resolve, 300))
    rmSync(work, { recursive: true, force: true })
  }
}

main().catch((error) => {
  for (const child of processes) stop(child)
  console.error(error.message)
  process.exit(1)
})
