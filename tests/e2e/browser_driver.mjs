// Runs one suite of in-page checks in headless Chromium against a running node, the way a web page
// of the service reaches a node on the user's own machine.
//
//   node browser_driver.mjs SUITE NODE_ORIGIN TICKET [public]
//
// Serves browser/ (and the browser build of tus-js-client as /tus.js) from its own loopback port,
// so the page and the node are of different origins, opens browser/index.html?suite=SUITE with
// Debian's Chromium and prints the checks' results as JSON: [{"name", "ok", "detail"}]. With
// "public" the page's origin is treated as a public address and granted local network access, as
// the service's public web app is. Exits 1 when a check failed or the page did not finish.

import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const [suite, nodeOrigin, ticket, addressSpace] = process.argv.slice(2)
if (!suite || !nodeOrigin || !ticket) {
  console.error('usage: node browser_driver.mjs SUITE NODE_ORIGIN TICKET [public]')
  process.exit(2)
}
const pageTimeoutMs = Number(process.env.VESK_BROWSER_TIMEOUT_MS || 60000)

const files = {
  '/tus.js': join(here, 'node_modules/tus-js-client/dist/tus.min.js'),
}
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' }

function servePage() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://page').pathname
    const file = files[path] ?? join(here, 'browser', normalize(path).replace(/^(\.\.[/\\])+/, ''))
    try {
      const body = readFileSync(file)
      response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' })
      response.end(body)
    } catch {
      response.writeHead(404).end()
    }
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

const server = await servePage()
const pageOrigin = `http://127.0.0.1:${server.address().port}`
const userDataDir = mkdtempSync(join(tmpdir(), 'vesk-chromium-'))
const args = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
]
if (addressSpace === 'public') args.push(`--ip-address-space-overrides=${pageOrigin.slice(7)}=public`)

let exitCode = 1
let context
const consoleLines = []
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
  })
  if (addressSpace === 'public') await context.grantPermissions(['local-network-access'], { origin: pageOrigin })
  const page = context.pages()[0] ?? (await context.newPage())
  page.on('console', (message) => consoleLines.push(message.text()))
  page.on('pageerror', (error) => consoleLines.push(`page error: ${error}`))
  page.on('requestfailed', (request) => consoleLines.push(`request failed: ${request.url()} ${request.failure()?.errorText}`))
  const query = new URLSearchParams({ suite, node: nodeOrigin, ticket })
  await page.goto(`${pageOrigin}/index.html?${query}`)
  await page.waitForFunction(() => window.veskChecks?.done === true, null, { timeout: pageTimeoutMs })
  const results = await page.evaluate(() => window.veskChecks.results)
  console.log(JSON.stringify(results))
  if (results.length > 0 && results.every((result) => result.ok)) exitCode = 0
  else console.error(consoleLines.join('\n'))
} catch (error) {
  console.error(`browser run failed: ${error}\n${consoleLines.join('\n')}`)
} finally {
  await context?.close()
  server.close()
  rmSync(userDataDir, { recursive: true, force: true })
}
process.exit(exitCode)
