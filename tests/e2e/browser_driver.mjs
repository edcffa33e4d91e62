// Runs one suite of in-page checks in headless Chromium against a running node, the way a web page
// of the service reaches a node on the user's own machine.
//
//   node browser_driver.mjs SUITE NODE_ORIGIN TICKET[,TICKET...] [public] [NAME=VALUE...]
//
// Serves browser/ (and the browser build of tus-js-client as /tus.js) from its own loopback port,
// so the page and the node are of different origins, opens browser/index.html?suite=SUITE with
// Debian's Chromium, one page per ticket at once (page=0, 1, ...; the NAME=VALUE pairs are added
// to every page's query), and prints the checks' results of every page as JSON:
// [{"name", "ok", "detail"}], names prefixed by "page N: " when there are several pages. With
// "public" the page's origin is treated as a public address and granted local network access, as
// the service's public web app is. Exits 1 when a check failed or a page did not finish.

import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const [suite, nodeOrigin, ticketList, ...rest] = process.argv.slice(2)
const addressSpace = rest.includes('public') ? 'public' : 'loopback'
const pairs = rest.filter((argument) => argument.includes('=')).map((argument) => {
  const at = argument.indexOf('=')
  return [argument.slice(0, at), argument.slice(at + 1)]
})
if (!suite || !nodeOrigin || !ticketList || rest.some((argument) => argument !== 'public' && !argument.includes('='))) {
  console.error('usage: node browser_driver.mjs SUITE NODE_ORIGIN TICKET[,TICKET...] [public] [NAME=VALUE...]')
  process.exit(2)
}
const tickets = ticketList.split(',')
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
  const results = await Promise.all(tickets.map(async (ticket, index) => {
    const page = index === 0 ? (context.pages()[0] ?? (await context.newPage())) : await context.newPage()
    const prefix = tickets.length > 1 ? `page ${index}: ` : ''
    page.on('console', (message) => consoleLines.push(prefix + message.text()))
    page.on('pageerror', (error) => consoleLines.push(`${prefix}page error: ${error}`))
    page.on('requestfailed', (request) => consoleLines.push(`${prefix}request failed: ${request.url()} ${request.failure()?.errorText}`))
    const query = new URLSearchParams([['suite', suite], ['node', nodeOrigin], ['ticket', ticket], ['page', String(index)], ...pairs])
    await page.goto(`${pageOrigin}/index.html?${query}`)
    await page.waitForFunction(() => window.veskChecks?.done === true, null, { timeout: pageTimeoutMs })
    const checks = await page.evaluate(() => window.veskChecks.results)
    return checks.map((check) => ({ ...check, name: prefix + check.name }))
  })).then((lists) => lists.flat())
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
