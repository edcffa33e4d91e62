// The one assertion of the in-page checks: a check fails by throwing.
export function expect(condition, message) {
  if (!condition) throw new Error(message)
}
