// @tus/server with its file store, the reference the upload benchmark compares the node with.
//   node tus_server.mjs PORT DIRECTORY
// Prints "listening" once it accepts connections.
import { FileStore } from '@tus/file-store'
import { Server } from '@tus/server'

const [port, directory] = process.argv.slice(2)
const server = new Server({ path: '/files', datastore: new FileStore({ directory }) })
server.listen({ host: '127.0.0.1', port: Number(port) }, () => console.log('listening'))
