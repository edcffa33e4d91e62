// Upload and download benchmark of a Release node, side by side with what a user could pick
// instead, in one run on one machine:
//   uploads:   the node (tus, 64 MiB chunks)  vs  dd conv=fsync  vs  @tus/server with its file store,
//              by tus_patch_client and again by plain curl (its default headers)
//   downloads: the node (whole file, 100 MiB range)  vs  nginx with sendfile serving the same file
// plus the node's peak resident memory. Every server gets the same clients: tus_patch_client and
// curl for uploads, curl for downloads. Everything runs on 127.0.0.1 and in a temporary directory that is
// removed at the end.
//
//   node bench/transfers/run.mjs --build DIR --client PATH [--size-mib 1024] [--chunk-mib 64]
//                                [--range-mib 100] [--runs 3] [--tmp DIR]

import { execFileSync, spawn } from 'node:child_process'
import { randomFillSync } from 'node:crypto'
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, writeFileSync, writeSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
export const MiB = 1 << 20

function options() {
  const values = { size: 1024, chunk: 64, range: 100, runs: 3, tmp: tmpdir() }
  const args = process.argv.slice(2)
  for (let i = 0; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]]
    if (name === '--build') values.build = value
    else if (name === '--client') values.client = value
    else if (name === '--size-mib') values.size = Number(value)
    else if (name === '--chunk-mib') values.chunk = Number(value)
    else if (name === '--range-mib') values.range = Number(value)
    else if (name === '--runs') values.runs = Number(value)
    else if (name === '--tmp') values.tmp = value
    else throw new Error(`unknown option ${name}`)
  }
  if (!values.build || !values.client) throw new Error('--build and --client are required')
  return values
}

export const processes = []

export function start(program, args, env = process.env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  child.output = ''
  child.stdout.on('data', (data) => (child.output += data))
  child.stderr.on('data', (data) => (child.output += data))
  processes.push(child)
  return child
}

// nginx's workers outlive a master killed outright, so it gets to shut down by itself.
export function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill(child.stopSignal ?? 'SIGKILL')
}

export async function waitFor(child, pattern, seconds = 20) {
  const deadline = Date.now() + seconds * 1000
  while (Date.now() < deadline) {
    const match = child.output.match(pattern)
    if (match) return match
    if (child.exitCode !== null) break
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  throw new Error(`no ${pattern} from ${child.spawnfile}: ${child.output}`)
}

export function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

export async function control(origin, path, body) {
  const answer = await fetch(origin + path, { method: 'POST', body: JSON.stringify(body) })
  if (!answer.ok) throw new Error(`${path}: ${answer.status} ${await answer.text()}`)
  return answer.json()
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
export const rate = (bytes, seconds) => bytes / seconds / 1e6 // MB/s

export function writeSource(path, bytes) {
  const block = Buffer.alloc(Math.min(64 * MiB, bytes))
  randomFillSync(block)
  const fd = openSync(path, 'w')
  for (let written = 0; written < bytes; written += block.length) {
    block.writeUInt32LE(written / block.length, 0) // no two blocks alike
    writeSync(fd, block, 0, Math.min(block.length, bytes - written))
  }
  closeSync(fd)
}

function ddMeasure(source, target) {
  try {
    execFileSync('dd', [`if=${source}`, `of=${target}`, 'bs=64M', 'conv=fsync'], { stdio: 'pipe' })
  } catch (error) {
    throw new Error(`dd failed: ${error.stderr}`)
  }
}

export function timed(action) {
  const started = process.hrtime.bigint()
  action()
  return Number(process.hrtime.bigint() - started) / 1e9
}

export function tusUpload(client, port, collection, source, chunkBytes, headers = []) {
  const out = execFileSync(client, [String(port), collection, source, String(chunkBytes), ...headers], {
    encoding: 'utf8',
  })
  return JSON.parse(out)
}

// The same upload with plain curl, one process per PATCH with curl's default headers: for a body
// over 1 MiB it sends "Expect: 100-continue" and holds the body back until the server answers
// 100 Continue (or a second passes). The chunks are cut from the source beforehand; the time runs
// from the creation to the last answer.
function splitChunks(source, size, chunkBytes, directory) {
  mkdirSync(directory, { recursive: true })
  const chunks = []
  const buffer = Buffer.alloc(chunkBytes)
  const input = openSync(source, 'r')
  for (let offset = 0; offset < size; offset += chunkBytes) {
    const length = readSync(input, buffer, 0, Math.min(chunkBytes, size - offset), offset)
    const path = join(directory, `chunk-${offset}`)
    writeFileSync(path, buffer.subarray(0, length))
    chunks.push({ path, offset, length })
  }
  closeSync(input)
  return chunks
}

async function curlUpload(port, collection, chunks, headers = []) {
  const size = chunks.reduce((sum, chunk) => sum + chunk.length, 0)
  const started = process.hrtime.bigint()
  const created = await fetch(`http://127.0.0.1:${port}${collection}`, {
    method: 'POST',
    headers: Object.fromEntries([['Tus-Resumable', '1.0.0'], ['Upload-Length', String(size)],
      ...headers.map((header) => header.split(': '))]),
  })
  if (created.status !== 201) throw new Error(`curl upload: creation answered ${created.status}`)
  const base = `http://127.0.0.1:${port}`
  const url = new URL(created.headers.get('location'), base)
  for (const chunk of chunks) {
    const args = ['--silent', '--show-error', '--output', '/dev/null', '--write-out', '%{http_code}',
      '--request', 'PATCH', '--upload-file', chunk.path,
      '--header', 'Tus-Resumable: 1.0.0', '--header', 'Content-Type: application/offset+octet-stream',
      '--header', `Upload-Offset: ${chunk.offset}`]
    for (const header of headers) args.push('--header', header)
    args.push(url.href)
    const status = execFileSync('curl', args, { encoding: 'utf8' }).trim()
    if (status !== '204') throw new Error(`curl upload: PATCH at ${chunk.offset} answered ${status}`)
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9
  return { bytes: size, seconds, location: url.pathname }
}

function curlDownload(url, headers, range) {
  const args = ['--silent', '--show-error', '--output', '/dev/null', '--write-out', '%{http_code} %{size_download} %{time_total}']
  for (const header of headers) args.push('--header', header)
  if (range) args.push('--range', range)
  args.push(url)
  const [status, size, seconds] = execFileSync('curl', args, { encoding: 'utf8' }).trim().split(' ')
  return { status: Number(status), bytes: Number(size), seconds: Number(seconds) }
}

export function peakResidentKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  return Number(status.match(/VmHWM:\s+(\d+) kB/)[1])
}

export async function startCoordinator(build) {
  const coordinator = start(join(build, 'tools/dev-coordinator/dev-coordinator'), ['--account', 'owner:owner-password'])
  const [, origin] = await waitFor(coordinator, /listening on (http:\/\/\S+)/)
  return origin
}

// A signed-in node with an owner ticket; several nodes may share one coordinator (`origin`), each
// under its own `work` directory.
export async function startNode(build, work, { origin = null, nodeId = 'bench-node' } = {}) {
  origin ??= await startCoordinator(build)
  const session = await control(origin, '/_control/sessions', { username: 'owner' })
  const grant = { authorized: true, expiresAt: Math.floor(Date.now() / 1000) + 86400, isOwner: true, username: 'owner' }
  const { ticket } = await control(origin, '/_control/tickets', { grant, nodeId })

  const home = join(work, 'home')
  const dataDir = join(work, 'data')
  mkdirSync(join(home, '.config/ostrel'), { recursive: true })
  const port = await freePort()
  const quota = 64 * 1024 * MiB
  writeFileSync(
    join(home, '.config/ostrel/vesk.json'),
    JSON.stringify({
      apiOrigin: origin,
      token: session.sessionToken,
      user: session.user,
      nodeId,
      port,
      quotaBytes: quota,
      privateQuotaBytes: quota / 2,
      publicQuotaBytes: quota / 2,
      dataDir,
    }),
  )
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: home, TMPDIR: home }
  const node = start(join(build, 'ostrel-vesk'), ['run'], env)
  await waitFor(node, /Listening on/)
  return { node, port, ticket, dataDir, origin }
}

async function startTusServer(work) {
  const port = await freePort()
  const directory = join(work, 'tus-files')
  mkdirSync(directory, { recursive: true })
  const server = start('node', [join(here, 'tus_server.mjs'), String(port), directory])
  await waitFor(server, /listening/)
  return { server, port, directory }
}

async function startNginx(work, filesDirectory) {
  const prefix = join(work, 'nginx')
  mkdirSync(prefix, { recursive: true })
  const port = await freePort()
  const user = process.getuid() === 0 ? 'user root;' : ''
  writeFileSync(
    join(prefix, 'nginx.conf'),
    `daemon off; master_process on; worker_processes 1; ${user}
error_log ${prefix}/error.log; pid ${prefix}/nginx.pid;
events { worker_connections 64; }
http {
  access_log off; sendfile on; tcp_nopush on; default_type application/octet-stream;
  client_body_temp_path ${prefix}/body; proxy_temp_path ${prefix}/proxy; fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi; scgi_temp_path ${prefix}/scgi;
  server { listen 127.0.0.1:${port}; location /files/ { alias ${filesDirectory}/; } }
}
`,
  )
  const nginx = start('/usr/sbin/nginx', ['-p', prefix, '-c', join(prefix, 'nginx.conf'), '-e', join(prefix, 'error.log')])
  nginx.stopSignal = 'SIGTERM'
  const deadline = Date.now() + 10000
  while (Date.now() < deadline) {
    try {
      curlDownload(`http://127.0.0.1:${port}/files/`, [], null)
      return { nginx, port }
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
  }
  throw new Error(`nginx did not start: ${nginx.output}`)
}

export function report(title, rows) {
  console.log(`\n${title}\n`)
  console.log('| Server | Runs (MB/s) | Median MB/s | Best MB/s | Median relative to first row |')
  console.log('|---|---|---|---|---|')
  const base = rows[0].median
  for (const row of rows) {
    const runs = row.runs.map((r) => r.toFixed(0)).join(', ')
    const best = Math.max(...row.runs).toFixed(0)
    console.log(`| ${row.name} | ${runs} | ${row.median.toFixed(0)} | ${best} | ${((row.median / base) * 100).toFixed(0)} % |`)
  }
}

async function main() {
  const opts = options()
  const work = mkdtempSync(join(opts.tmp, 'vesk-transfer-bench-'))
  try {
    const size = opts.size * MiB
    const chunk = opts.chunk * MiB
    const source = join(work, 'source.bin')
    writeSource(source, size)
    // A small warm-up file: the node's peak memory after it must not grow with the big one.
    const small = join(work, 'small.bin')
    writeSource(small, 64 * MiB)

    const { node, port, ticket, dataDir } = await startNode(opts.build, work)
    const auth = [`Authorization: Bearer ${ticket}`]
    const collection = '/v1/spaces/private/files'
    const origin = `http://127.0.0.1:${port}`
    const warm = tusUpload(opts.client, port, collection, small, chunk, auth)
    curlDownload(origin + warm.location.replace(collection, '/v1/files'), auth, null)
    const peakSmall = peakResidentKiB(node.pid)

    const rows = { dd: [], node: [], tus: [], nodeCurl: [], tusCurl: [] }
    const tus = await startTusServer(work)
    const chunks = splitChunks(source, size, chunk, join(work, 'chunks'))
    const forget = async (location) =>
      fetch(origin + location, { method: 'DELETE', headers: { Authorization: `Bearer ${ticket}` } })
    const emptyTusStore = () => {
      rmSync(tus.directory, { recursive: true, force: true })
      mkdirSync(tus.directory)
    }
    let kept = null
    for (let run = 0; run < opts.runs; run++) {
      rows.dd.push(rate(size, timed(() => ddMeasure(source, join(work, 'dd.bin')))))
      rmSync(join(work, 'dd.bin'))

      const uploaded = tusUpload(opts.client, port, collection, source, chunk, auth)
      rows.node.push(rate(uploaded.bytes, uploaded.seconds))
      if (kept) await forget(kept)
      kept = uploaded.location

      const reference = tusUpload(opts.client, tus.port, '/files', source, chunk)
      rows.tus.push(rate(reference.bytes, reference.seconds))
      emptyTusStore()

      const byCurl = await curlUpload(port, collection, chunks, auth)
      rows.nodeCurl.push(rate(byCurl.bytes, byCurl.seconds))
      await forget(byCurl.location)

      const referenceByCurl = await curlUpload(tus.port, '/files', chunks)
      rows.tusCurl.push(rate(referenceByCurl.bytes, referenceByCurl.seconds))
      emptyTusStore()
    }
    stop(tus.server)
    rmSync(source)
    rmSync(join(work, 'chunks'), { recursive: true, force: true })

    const id = kept.slice(kept.lastIndexOf('/') + 1)
    const { port: nginxPort } = await startNginx(work, join(dataDir, 'private/files'))
    const nodeUrl = `${origin}/v1/files/${id}`
    const nginxUrl = `http://127.0.0.1:${nginxPort}/files/${id}.data`
    const rangeStart = Math.floor(size / 2 / MiB) * MiB - opts.range * MiB / 2
    const range = `${Math.max(rangeStart, 0)}-${Math.max(rangeStart, 0) + opts.range * MiB - 1}`
    const downloads = { nodeWhole: [], nginxWhole: [], nodeRange: [], nginxRange: [] }
    const check = (result, status, bytes) => {
      if (result.status !== status || result.bytes !== bytes) throw new Error(`unexpected download ${JSON.stringify(result)}`)
      return rate(result.bytes, result.seconds)
    }
    const rangeRate = (download) => {
      let seconds = 0
      for (let i = 0; i < 5; i++) {
        const result = download()
        check(result, 206, opts.range * MiB)
        seconds += result.seconds
      }
      return rate(5 * opts.range * MiB, seconds)
    }
    for (let run = 0; run < opts.runs; run++) {
      downloads.nodeWhole.push(check(curlDownload(nodeUrl, auth, null), 200, size))
      downloads.nginxWhole.push(check(curlDownload(nginxUrl, [], null), 200, size))
      // One range takes a tenth of a second: several in a row make a run long enough to measure.
      downloads.nodeRange.push(rangeRate(() => curlDownload(nodeUrl, auth, range)))
      downloads.nginxRange.push(rangeRate(() => curlDownload(nginxUrl, [], range)))
    }
    const peakLarge = peakResidentKiB(node.pid)

    console.log(`# Transfers: ${opts.size} MiB file, ${opts.chunk} MiB chunks, ${opts.range} MiB range (5 per run), ${opts.runs} runs each`)
    report('Upload', [
      { name: 'dd conv=fsync (disk)', runs: rows.dd, median: median(rows.dd) },
      { name: 'ostrel-vesk (tus)', runs: rows.node, median: median(rows.node) },
      { name: '@tus/server + file store', runs: rows.tus, median: median(rows.tus) },
      { name: 'ostrel-vesk, plain curl', runs: rows.nodeCurl, median: median(rows.nodeCurl) },
      { name: '@tus/server, plain curl', runs: rows.tusCurl, median: median(rows.tusCurl) },
    ])
    report('Download, whole file', [
      { name: 'nginx sendfile', runs: downloads.nginxWhole, median: median(downloads.nginxWhole) },
      { name: 'ostrel-vesk', runs: downloads.nodeWhole, median: median(downloads.nodeWhole) },
    ])
    report(`Download, ${opts.range} MiB range`, [
      { name: 'nginx sendfile', runs: downloads.nginxRange, median: median(downloads.nginxRange) },
      { name: 'ostrel-vesk', runs: downloads.nodeRange, median: median(downloads.nodeRange) },
    ])
    console.log(`\nNode peak resident memory (VmHWM): ${peakSmall} KiB after a 64 MiB upload and download, ` +
      `${peakLarge} KiB after all ${opts.size} MiB runs`)
  } finally {
    for (const child of processes) stop(child)
    await new Promise((resolve) => setTimeout(resolve, 300))
    rmSync(work, { recursive: true, force: true })
  }
}

// Run as a script; imported (by the move benchmark) it only lends its helpers.
if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((error) => {
    for (const child of processes) stop(child)
    console.error(error.message)
    process.exit(1)
  })
}
