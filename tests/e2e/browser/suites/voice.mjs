// Two pages of another origin hold the setup of a call through the voice relay, each with its own
// user's space grant: the caller joins and sends an offer, the callee reads it with sync and
// answers, the caller reads the answer. The grants are only reported for requests naming the
// room in the context headers, so every call depends on the node allowing those headers across
// origins.

import { expect } from '../expect.mjs'

const kCaller = 'caller-peer'
const kCallee = 'callee-peer'
const kWaitMs = 15000

// The room the driver was given, as the page's query names it.
function roomOf(node) {
  return { space: node.parameters.get('space'), room: node.parameters.get('room') }
}

// The user whose grant this page holds: `users` lists them in page order.
function userOf(node) {
  return node.parameters.get('users').split(',')[Number(node.parameters.get('page'))]
}

function voicePath(node, action, query) {
  const { space, room } = roomOf(node)
  const tail = query ? `?${new URLSearchParams(query)}` : ''
  return `/v1/kesta/spaces/${encodeURIComponent(space)}/rooms/${encodeURIComponent(room)}/voice/${action}${tail}`
}

async function voice(node, action, { query, body, status = 200 } = {}) {
  const { space, room } = roomOf(node)
  const answer = await node.call(voicePath(node, action, query), {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'X-Ostrel-Kesta-Space': space,
      'X-Ostrel-Kesta-Room': room,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await answer.text()
  expect(answer.status === status, `${action} answered ${answer.status}: ${text}`)
  return JSON.parse(text)
}

// Syncs as `peerId` until `found` picks something from the view, within a bounded wait.
async function waitFor(node, peerId, found, what) {
  const deadline = Date.now() + kWaitMs
  for (;;) {
    const view = await voice(node, 'sync', { query: { peerId, after: 0 } })
    const result = found(view)
    if (result) return result
    expect(Date.now() < deadline, `no ${what} after ${kWaitMs} ms: ${JSON.stringify(view)}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

function signalFrom(view, peerId, type) {
  return view.signals.find((signal) => signal.fromPeerId === peerId && signal.signalType === type)
}

async function join(node, peerId) {
  const view = await voice(node, 'join', { body: { peerId } })
  const me = view.participants.find((participant) => participant.peerId === peerId)
  expect(me?.username === userOf(node), `participants ${JSON.stringify(view.participants)}`)
  expect(view.cursor >= 1, `cursor ${view.cursor}`)
}

async function leave(node, peerId) {
  const answer = await voice(node, 'leave', { query: { peerId } })
  expect(answer.ok === true, JSON.stringify(answer))
}

const caller = [
  ['joins the room', (node) => join(node, kCaller)],

  ['sends an offer once the callee is there', async (node) => {
    await waitFor(node, kCaller, (view) => view.participants.some((p) => p.peerId === kCallee), 'callee')
    node.kept.offer = `offer ${crypto.randomUUID()}`
    const { sequence } = await voice(node, 'signals', {
      body: { peerId: kCaller, toPeerId: kCallee, type: 'offer', payload: node.kept.offer },
      status: 202,
    })
    expect(Number.isInteger(sequence) && sequence >= 3, `offer numbered ${sequence}`)
    node.kept.offerSequence = sequence
    return `offer ${sequence}`
  }],

  ['reads the answer with sync', async (node) => {
    const answer = await waitFor(node, kCaller, (view) => signalFrom(view, kCallee, 'answer'), 'answer')
    expect(answer.payload === `answer to ${node.kept.offer}`, `payload ${answer.payload}`)
    expect(answer.toPeerId === kCaller, `addressed to ${answer.toPeerId}`)
    expect(answer.sequence > node.kept.offerSequence, `answer ${answer.sequence} after offer ${node.kept.offerSequence}`)
  }],

  ['leaves', (node) => leave(node, kCaller)],
]

const callee = [
  ['joins the room', (node) => join(node, kCallee)],

  ['cannot speak for the caller', async (node) => {
    const refused = await voice(node, 'signals', {
      body: { peerId: kCaller, toPeerId: kCallee, type: 'offer', payload: 'spoofed' },
      status: 403,
    })
    expect(refused.error === 'This space is read-only for your account.', JSON.stringify(refused))
  }],

  ['reads the offer with sync and answers', async (node) => {
    const offer = await waitFor(node, kCallee, (view) => signalFrom(view, kCaller, 'offer'), 'offer')
    expect(offer.payload.startsWith('offer ') && offer.toPeerId === kCallee, JSON.stringify(offer))
    const { sequence } = await voice(node, 'signals', {
      body: { peerId: kCallee, toPeerId: kCaller, type: 'answer', payload: `answer to ${offer.payload}` },
      status: 202,
    })
    expect(sequence > offer.sequence, `answer numbered ${sequence} after offer ${offer.sequence}`)
    node.kept.answerSequence = sequence
  }],

  ['leaves once the caller has the answer', async (node) => {
    // The caller reads the answer and leaves; the room stays until the last one goes.
    await waitFor(node, kCallee, (view) => !view.participants.some((p) => p.peerId === kCaller), 'caller leaving')
    await leave(node, kCallee)
    const empty = await voice(node, 'peek')
    expect(empty.cursor === 0 && empty.participants.length === 0 && empty.signals.length === 0,
      `room after the last leave ${JSON.stringify(empty)}`)
  }],
]

// One list of checks per page, in the order of the tickets given to the driver.
export const pages = [caller, callee]
