// Runs the checks of one suite (browser/suites/<suite>.mjs) in order and publishes their results
// as window.veskChecks = {done, results: [{name, ok, detail}]} for the driver to read.
//
// A suite exports `checks`, a list of [name, async (node) => detail] pairs, or `pages`, one such
// list per page when several pages (one per ticket) play different parts; the query's `page`
// says which. A check fails by throwing (browser/expect.mjs). `node` knows the node's origin, the
// page's ticket and query, and keeps values that later checks use.

const parameters = new URLSearchParams(location.search)
window.veskChecks = { done: false, results: [] }

const node = {
  origin: parameters.get('node'),
  ticket: parameters.get('ticket'),
  parameters,
  kept: {},
  // fetch() on the node, with the ticket unless `withTicket` is false.
  call(path, { withTicket = true, headers = {}, ...options } = {}) {
    if (withTicket) headers = { Authorization: `Bearer ${this.ticket}`, ...headers }
    return fetch(this.origin + path, { ...options, headers })
  },
}

try {
  const suite = await import(`./suites/${parameters.get('suite')}.mjs`)
  const checks = suite.pages ? suite.pages[Number(parameters.get('page'))] : suite.checks
  if (!checks) throw new Error(`the suite has no checks for page ${parameters.get('page')}`)
  for (const [name, check] of checks) {
    try {
      window.veskChecks.results.push({ name, ok: true, detail: (await check(node)) ?? '' })
    } catch (error) {
      window.veskChecks.results.push({ name, ok: false, detail: String(error) })
    }
  }
} catch (error) {
  window.veskChecks.results.push({ name: 'load the suite', ok: false, detail: String(error) })
}
window.veskChecks.done = true
